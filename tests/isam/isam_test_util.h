// Helpers shared by the engine's reliability tests: a scratch directory and whole-file
// bytes; little-endian byte builders for hand-made data and index files and whole
// hand-made Fileblocks (trees of two levels with free records and pages); comparison of
// what two Fileblocks hold; and the engine reached through a few narrow calls (a session
// with a page stack of a chosen size, private opens in or out of save mode, finds, steps
// and changes that answer true or false).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "isam/isam.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "verify/verify.h"

namespace talwyn::testing {

// A fresh directory, removed at the end. In memory (/dev/shm) where the machine has it:
// these tests commit after nearly every write and only simulate crashes, so real syncs
// would only make them slow.
struct ScratchDirectory {
  std::string path;
  ScratchDirectory() {
    std::error_code error;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, error) || ::access(base.c_str(), W_OK) != 0)
      base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "talwyn_isam_XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) std::abort();
    path = name.data();
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string FileBytes(const std::string& path) {
  std::string bytes;
  if (!verify::ReadFileBytes(path, bytes)) bytes.clear();
  return bytes;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool FilePresent(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// --- byte builders -----------------------------------------------------------------------

inline std::string Le16(int v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string Le32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}
inline int32_t ReadLe32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return static_cast<int32_t>(v);
}
inline int ReadLe16(const std::string& bytes, size_t at) {
  return static_cast<uint8_t>(bytes.at(at)) | (static_cast<uint8_t>(bytes.at(at + 1)) << 8);
}
inline void Put(std::string& bytes, size_t at, const std::string& field) {
  if (bytes.size() < at + field.size()) bytes.resize(at + field.size(), '\0');
  bytes.replace(at, field.size(), field);
}

// Page slot size of an index of this key length.
inline int32_t SlotSizeFor(int keyLen) { return 6 + 62 * (keyLen + 9); }

// One page item on disk: record number, child page, key with its length byte, padded.
inline std::string ItemBytes(int32_t record, int32_t child, const std::string& key, int keyLen) {
  std::string key_field(1 + keyLen, '\0');
  key_field[0] = static_cast<char>(key.size());
  key_field.replace(1, key.size(), key);
  return Le32(record) + Le32(child) + key_field;
}

struct FixtureItem {
  int32_t record = 0, child = 0;
  std::string key;
};

// A page as written: item count, leftmost child, the items.
inline std::string PageBytes(int32_t leftmost, const std::vector<FixtureItem>& items, int keyLen) {
  std::string page = Le16(static_cast<int>(items.size())) + Le32(leftmost);
  for (const auto& it : items) page += ItemBytes(it.record, it.child, it.key, keyLen);
  return page;
}

// The 21-byte data header.
inline std::string DataHeaderBytes(int32_t freeHead, int32_t freeCount, int32_t allocated,
                                   int32_t recordLength, int32_t indexCount, int modified) {
  return Le32(freeHead) + Le32(freeCount) + Le32(allocated) + Le32(recordLength) +
         Le32(indexCount) + std::string(1, static_cast<char>(modified));
}

// The 26-byte index header.
inline std::string IndexHeaderBytes(int32_t freeHead, int32_t freeCount, int32_t allocated,
                                    int32_t slotSize, int32_t root, bool duplicates,
                                    int32_t entryCount) {
  return Le32(freeHead) + Le32(freeCount) + Le32(allocated) + Le32(slotSize) + Le32(root) +
         std::string(1, duplicates ? '\1' : '\0') + std::string(1, '\0') + Le32(entryCount);
}

// Record text of a given length: the text, then zeros.
inline std::string RecordText(const std::string& text, int length) {
  std::string r(length, '\0');
  r.replace(0, std::min<size_t>(text.size(), length), text.substr(0, length));
  return r;
}

// --- whole hand-made Fileblocks ---------------------------------------------------------

struct FixturePage {
  int32_t number = 0, leftmost = 0;
  std::vector<FixtureItem> items;
};

struct FixtureIndex {
  int keyLen = 5;
  bool duplicates = false;
  int32_t root = 0, entryCount = 0;
  int32_t allocated = 0;              // at least the highest page used
  std::vector<FixturePage> pages;
  std::vector<int32_t> freeChain;     // free pages, head first
};

struct FixtureFileblock {
  int recordLength = 24;
  std::vector<std::string> records;   // record r at [r - 1]; a free one keeps its bytes
  std::vector<int32_t> freeRecords;   // head first; each gets the next number as its link
  std::vector<FixtureIndex> indexes;
  int modified = 0;
};

// Writes the data and index files of the fixture field by field.
inline void WriteFixture(const FixtureFileblock& fb, const std::string& dataPath,
                         const std::string& indexPath) {
  const int L = fb.recordLength;
  std::string data = DataHeaderBytes(fb.freeRecords.empty() ? -1 : fb.freeRecords[0],
                                     static_cast<int32_t>(fb.freeRecords.size()),
                                     static_cast<int32_t>(fb.records.size()), L,
                                     static_cast<int32_t>(fb.indexes.size()), fb.modified);
  data.resize(L, '\0');
  for (const auto& r : fb.records) data += RecordText(r, L);
  for (size_t i = 0; i < fb.freeRecords.size(); ++i) {
    int32_t next = i + 1 < fb.freeRecords.size() ? fb.freeRecords[i + 1] : -1;
    Put(data, static_cast<size_t>(fb.freeRecords[i]) * L, Le32(next));
  }
  WriteBytes(dataPath, data);
  if (fb.indexes.empty()) return;
  int64_t rowSize = 0;
  int32_t rows = 0;
  for (const auto& ix : fb.indexes) {
    rowSize += SlotSizeFor(ix.keyLen);
    rows = std::max(rows, ix.allocated);
  }
  std::string index(static_cast<size_t>(rowSize * (rows + 1)), '\0');
  int64_t offset = 0;
  for (const auto& ix : fb.indexes) {
    const int32_t slot = SlotSizeFor(ix.keyLen);
    Put(index, offset,
        IndexHeaderBytes(ix.freeChain.empty() ? -1 : ix.freeChain[0],
                         static_cast<int32_t>(ix.freeChain.size()), ix.allocated, slot, ix.root,
                         ix.duplicates, ix.entryCount));
    for (const auto& p : ix.pages)
      Put(index, p.number * rowSize + offset, PageBytes(p.leftmost, p.items, ix.keyLen));
    for (size_t i = 0; i < ix.freeChain.size(); ++i) {
      int32_t next = i + 1 < ix.freeChain.size() ? ix.freeChain[i + 1] : -1;
      Put(index, ix.freeChain[i] * rowSize + offset, Le32(next));
    }
    offset += slot;
  }
  WriteBytes(indexPath, index);
}

// Keys K0000, K0002, ...: even numbers, so odd ones fall between existing entries.
inline std::string EvenKey(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%04d", 2 * i);
  return text;
}
inline std::string OddKey(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%04d", 2 * i + 1);
  return text;
}

// A tree of two levels over entries EvenKey(0..) for records 1..: leaves with the given
// counts, separated by one root item each. Pages: root 1, leaves 2 onward; free pages
// after them. KeyLen 5, no duplicates.
inline FixtureFileblock TwoLevelFixture(const std::vector<int>& leafCounts, int freePages = 0,
                                        int freeRecords = 0) {
  FixtureFileblock fb;
  FixtureIndex ix;
  ix.root = 1;
  FixturePage root{1, 0, {}};
  int entry = 0;
  for (size_t leaf = 0; leaf < leafCounts.size(); ++leaf) {
    FixturePage page{static_cast<int32_t>(leaf + 2), 0, {}};
    for (int i = 0; i < leafCounts[leaf]; ++i, ++entry)
      page.items.push_back({entry + 1, 0, EvenKey(entry)});
    if (leaf == 0) root.leftmost = page.number;
    else root.items.back().child = page.number;
    ix.pages.push_back(page);
    if (leaf + 1 < leafCounts.size()) {
      root.items.push_back({entry + 1, 0, EvenKey(entry)});
      ++entry;
    }
  }
  ix.pages.insert(ix.pages.begin(), root);
  ix.entryCount = entry;
  ix.allocated = static_cast<int32_t>(leafCounts.size()) + 1 + freePages;
  for (int i = 0; i < freePages; ++i)
    ix.freeChain.push_back(static_cast<int32_t>(leafCounts.size()) + 2 + i);
  for (int e = 0; e < entry; ++e) fb.records.push_back("rec " + EvenKey(e));
  // Free records after the live ones, chained from the last.
  for (int i = 0; i < freeRecords; ++i) {
    fb.records.push_back("gone " + std::to_string(i));
    fb.freeRecords.insert(fb.freeRecords.begin(), static_cast<int32_t>(fb.records.size()));
  }
  fb.indexes.push_back(ix);
  return fb;
}

inline std::string Joined(const std::vector<std::string>& problems) {
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  return all;
}

inline VerifyOptions ClosedOptions() {
  VerifyOptions o;
  o.requireClosed = true;
  return o;
}

// What a Fileblock holds, as far as callers can tell: live records and their bytes, both
// free chains in order, every index's header fields and entries. Empty when equal.
inline std::string ContentsDiffer(const FileblockContents& a, const FileblockContents& b) {
  std::string d;
  auto field = [&](const std::string& name, int64_t x, int64_t y) {
    if (x != y) d += name + ": " + std::to_string(x) + " vs " + std::to_string(y) + "\n";
  };
  field("data free head", a.header.freeHead, b.header.freeHead);
  field("data free count", a.header.freeCount, b.header.freeCount);
  field("data allocated", a.header.allocated, b.header.allocated);
  if (a.liveRecords != b.liveRecords) d += "live records differ\n";
  if (a.records != b.records) d += "record bytes differ\n";
  if (a.freeRecords != b.freeRecords) d += "record free chain differs\n";
  if (a.indexes.size() != b.indexes.size()) return d + "index count differs\n";
  for (size_t k = 0; k < a.indexes.size(); ++k) {
    const auto &x = a.indexes[k], &y = b.indexes[k];
    std::string ix = "index " + std::to_string(k + 1) + " ";
    field(ix + "free head", x.header.freeHead, y.header.freeHead);
    field(ix + "free count", x.header.freeCount, y.header.freeCount);
    field(ix + "allocated", x.header.allocated, y.header.allocated);
    field(ix + "root", x.header.root, y.header.root);
    field(ix + "entry count", x.header.entryCount, y.header.entryCount);
    if (x.freeChain != y.freeChain) d += ix + "free page chain differs\n";
    if (x.entries != y.entries) d += ix + "entries differ\n";
  }
  return d;
}

// Reads and checks a closed or fully written Fileblock; fails the test on any problem.
inline FileblockContents SoundContents(const std::string& name,
                                       const VerifyOptions& options = {},
                                       const std::string& where = "") {
  FileblockContents c;
  auto problems = VerifyFileblockNamed(name, &c, options);
  EXPECT_EQ(Joined(problems), "") << name << (where.empty() ? "" : ", " + where);
  return c;
}

inline void CopyFileblockFiles(const std::string& from, const std::string& to) {
  for (const char* ext : {".DAT", ".IDX", ".DIA"}) {
    std::error_code ignored;
    std::filesystem::remove(to + ext, ignored);
    if (FilePresent(from + ext))
      std::filesystem::copy_file(from + ext, to + ext);
  }
}

// --- the engine, through one narrow set of calls ----------------------------------------

// A fresh engine with a Pagestack of exactly `buffers` buffers; everything back at the end.
struct EngineSession {
  static constexpr int64_t Spare = 400000;   // heap left for descriptors
  explicit EngineSession(int buffers) {
    RemoveFaultFiles();
    ResetEngineForTests();
    EngineStart();
    SetHeapBudget(Spare + int64_t{buffers} * PageBufferHeapBytes);
    int built = BuildPagestack(Spare);
    EXPECT_EQ(built, buffers) << "page stack";
  }
  ~EngineSession() {
    RemoveFaultFiles();
    while (OpenFileblocks().head) {
      Fileblock* f = OpenFileblocks().head->fileblock;
      CloseFileblock(f);
      if (f) break;
    }
    FreePagestack();
    ResetEngineForTests();
    SetHeapBudget(DefaultHeapBudget);
  }
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
};

inline int EngineStatusCode() { return EngineOk() ? 0 : EngineError(); }
inline std::string Status() {
  if (EngineOk()) return "ok";
  return "error " + std::to_string(EngineError()) + " \"" + EngineErrorText(EngineError()) +
         "\"";
}

struct IndexShape {
  int keyLen = 5;
  bool duplicates = false;
};

inline Fileblock* CreateFileblockNamed(const std::string& name, int recordLength,
                                       const std::vector<IndexShape>& shapes) {
  IndexSpecification keys{};
  for (size_t k = 0; k < shapes.size(); ++k)
    keys[k] = {static_cast<uint8_t>(shapes[k].keyLen),
               static_cast<uint8_t>(shapes[k].duplicates ? 1 : 0)};
  Fileblock* f = nullptr;
  CreateFileblock(f, name, recordLength, static_cast<int16_t>(shapes.size()), keys);
  return EngineOk() ? f : nullptr;
}

// A private open; in save mode every change is journaled in the dialog file.
inline Fileblock* OpenFileblockNamed(const std::string& name, bool saveMode = false) {
  Fileblock* f = nullptr;
  OpenFileblockByName(f, name);
  if (!EngineOk()) return nullptr;
  if (saveMode) {
    StartPrivateSaveMode(f);
    if (!EngineOk()) {
      int code = EngineError();
      CloseFileblock(f);
      SetEngineError(code);
      return nullptr;
    }
  }
  return f;
}

inline Fileblock* OpenAndRepairNamed(const std::string& name) {
  Fileblock* f = nullptr;
  OpenAndRepairFileblock(f, name);
  return EngineOk() ? f : nullptr;
}

inline bool CloseFileblockHandle(Fileblock*& f) {
  CloseFileblock(f);
  return EngineOk();
}

inline bool InsertRecordBytes(Fileblock* f, const std::string& bytes, int32_t& r) {
  InsertRecord(f, r, bytes.data());
  return EngineOk();
}
inline bool RemoveRecordNumber(Fileblock* f, int32_t r) {
  RemoveRecord(f, r);
  return EngineOk();
}
inline bool ReadRecordBytes(Fileblock* f, int32_t r, int length, std::string& bytes) {
  bytes.assign(length, '\0');
  ReadRecord(f, r, bytes.data());
  return EngineOk();
}
inline bool KeyInsertEntry(Fileblock* f, int k, int32_t r, const std::string& key) {
  KeyInsert(f, k, r, key);
  return EngineOk();
}
inline bool KeyRemoveEntry(Fileblock* f, int k, int32_t r, const std::string& key) {
  KeyRemove(f, k, r, key);
  return EngineOk();
}
inline bool KeyFindExactEntry(Fileblock* f, int k, const std::string& key, int32_t& r) {
  KeyFindExact(f, k, r, key);
  return EngineOk();
}
inline bool KeyFindAtLeastEntry(Fileblock* f, int k, std::string& key, int32_t& r) {
  KeyFindAtLeast(f, k, r, key);
  return EngineOk();
}
inline bool KeyFindAboveEntry(Fileblock* f, int k, std::string& key, int32_t& r) {
  KeyFindAbove(f, k, r, key);
  return EngineOk();
}
inline bool KeyStepForwardEntry(Fileblock* f, int k, std::string& key, int32_t& r) {
  KeyStepForward(f, k, r, key);
  return EngineOk();
}
inline bool KeyStepBackwardEntry(Fileblock* f, int k, std::string& key, int32_t& r) {
  KeyStepBackward(f, k, r, key);
  return EngineOk();
}
inline int32_t KeyCountOf(Fileblock* f, int k) { return KeyCount(f, k); }

using Entry = std::pair<std::string, int32_t>;

// Every entry of an index in order by forward steps from a rewind; false on any outcome
// other than the end (10250) or when more than `bound` steps succeed.
inline bool ScanIndex(Fileblock* f, int k, std::vector<Entry>& entries, int bound) {
  entries.clear();
  KeyRewind(f, k);
  std::string key;
  int32_t r = 0;
  for (int i = 0; i <= bound; ++i) {
    KeyStepForward(f, k, r, key);
    if (!EngineOk()) return EngineError() == 10250;
    entries.push_back({key, r});
  }
  return false;
}

// A started engine on the default heap budget, and the engine and file layer reset
// afterwards.
class StartedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFileLayer();
    ResetEngineForTests();
    SetHeapBudget(DefaultHeapBudget);
    EngineStart();
  }
  void TearDown() override {
    ResetEngineForTests();
    ResetFileLayer();
  }
};

// The same with the page stack the mail program would build (the heap budget less 20,000
// bytes).
class EngineTest : public StartedEngineTest {
 protected:
  void SetUp() override {
    StartedEngineTest::SetUp();
    ASSERT_GT(BuildPagestack(HeapFreeTotal() - 20000), 0);
  }
};

}  // namespace talwyn::testing
