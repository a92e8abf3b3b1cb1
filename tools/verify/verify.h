// The Fileblock verifier: walks a data file and its index file by their byte layout and
// lists every broken invariant (an empty list means the Fileblock is sound). It also gives
// the live records and every index's entries in key order, so tests can compare a
// Fileblock with what they expect without going through the engine.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "verify/layout.h"

namespace talwyn {

struct VerifiedEntry {
  std::string key;
  int32_t record = 0;
  bool operator==(const VerifiedEntry&) const = default;
};

struct VerifiedIndex {
  int keyLen = 0;
  bool allowDuplicates = false;
  verify::IndexHeader header;
  int depth = 0;                       // levels of the tree, 0 when empty
  int32_t treePages = 0, freePages = 0;
  std::vector<int32_t> freeChain;      // free pages in chain order
  std::vector<VerifiedEntry> entries;  // in key order
};

struct FileblockContents {
  verify::DataHeader header;
  std::vector<int32_t> liveRecords;          // ascending
  std::vector<int32_t> freeRecords;          // in chain order
  std::map<int32_t, std::string> records;    // the bytes of every live record
  std::vector<VerifiedIndex> indexes;        // index k at [k - 1]
};

struct VerifyOptions {
  bool requireClosed = false;   // the data header's modified flag must be 0
  int maxProblems = 50;         // the list stops there with one closing line
};

// Checks the two files; `contents` (when given) receives what could be read.
std::vector<std::string> VerifyFileblock(const std::string& dataPath,
                                         const std::string& indexPath,
                                         FileblockContents* contents = nullptr,
                                         const VerifyOptions& options = {});

// The same from a Fileblock name, split as the engine splits it; also requires that the
// dialog file, when present, holds no journal waiting for a replay.
std::vector<std::string> VerifyFileblockNamed(const std::string& name,
                                              FileblockContents* contents = nullptr,
                                              const VerifyOptions& options = {});

// Problems of a dialog file: none when it is missing, one byte long, or starts its
// lock table with the marker 2000 at offset 1.
std::vector<std::string> VerifyDialogFile(const std::string& dialogPath);

// Shortcuts for tests; an unreadable or broken Fileblock gives what could be read.
std::vector<VerifiedEntry> ListIndexEntries(const std::string& dataPath,
                                            const std::string& indexPath, int index);
std::vector<int32_t> ListLiveRecords(const std::string& dataPath);

}  // namespace talwyn
