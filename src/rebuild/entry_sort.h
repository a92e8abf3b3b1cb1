// The entries of one index for the rebuild's index pass: gathered in record order, given
// back in the index's order (key bytes unsigned, a shorter key first, then record number).
// They are sorted in a work area on the heap while they fit; beyond it each full area is
// written as a sorted run to a scratch file beside the store, and the runs are merged as
// the entries are read back (in several passes when there are more runs than the area can
// read at once).
//
// The scratch file is the data part's name with the extension SORT, which no file of a store
// can carry (a store's extensions have at most three characters). It is made at the first
// run and holds nothing anyone else reads: a crash that leaves it behind leaves nothing of
// value, and the next rebuild writes it afresh.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/dosfile.h"

namespace talwyn {

constexpr const char* SortFileExtension = "SORT";

// One per rebuild run, shared by the indexes one after the other.
struct SortFile {
  DosFile file;
  bool made = false;
};
// Closes and deletes the scratch file at path (also one an earlier run left); the engine
// status stays as it was.
void RemoveSortFile(SortFile& sortFile, const std::string& path);

// An entry as it is handed back: record number (4 bytes, little-endian), key length (1),
// then the key.
constexpr int SortEntryHeader = 5;
inline int SortEntryWidth(int keyLen) { return SortEntryHeader + keyLen; }

struct SortRun {
  int64_t start = 0;   // byte offset in the scratch file
  int64_t count = 0;   // entries
};
struct SortCursor {
  int64_t next = 0;    // byte offset of the entries not yet buffered
  int64_t left = 0;    // entries not yet buffered
  uint8_t* buffer = nullptr;
  int64_t room = 0;    // entries the buffer holds
  int64_t held = 0, at = 0;
};

struct EntrySort {
  SortFile* sortFile = nullptr;
  std::string path;
  int keyLen = 0, width = 0;
  uint8_t* area = nullptr;
  std::size_t areaBytes = 0;
  int64_t capacity = 0;   // entries the area gathers before a run is written
  uint32_t* order = nullptr;   // in the area after the entries: the sorted positions
  int64_t held = 0;       // entries now in the area
  int64_t total = 0;      // entries gathered in all
  int64_t fileEnd = 0;    // where the next run goes
  std::vector<SortRun> runs;
  bool gathered = false;
  int64_t nextHeld = 0;   // in memory: the next position in `order`
  std::vector<SortCursor> cursors;   // merging: one per run being read
  std::vector<int> heap;             // cursors by their current entry, least first
  int pending = -1;                  // the cursor whose entry was handed out last
};

// The smallest area worth sorting in for that key length; below it, a caller inserts the
// entries one by one.
std::size_t MinSortArea(int keyLen);

// The area (at least MinSortArea bytes, from the caller's heap) serves the whole sort; the
// scratch file, when needed, is path.
void BeginEntrySort(EntrySort& sort, SortFile& sortFile, const std::string& path, int keyLen,
                    uint8_t* area, std::size_t areaBytes);
// False with the status of the failing file call when a run could not be written.
bool AddSortEntry(EntrySort& sort, int32_t record, const uint8_t* key, int length);
// Ends the gathering at the first call and starts the entries from the first one, as often
// as asked. False with the status set when the scratch file failed.
bool RewindSortedEntries(EntrySort& sort);
// The next entry in order, valid until the next call; nullptr at the end (EngineOk) or when
// the scratch file failed (status set).
const uint8_t* NextSortedEntry(EntrySort& sort);

}  // namespace talwyn
