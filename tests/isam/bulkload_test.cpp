// Records appended in blocks and indexes built bottom-up from sorted entries: the trees are
// sound by the format's rules at every entry count where their shape changes, the engine
// finds, steps through and changes them as any other, and wrong use or a failing write
// stops a load with its code.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam_test_util.h"

namespace talwyn {
namespace {

using testing::EngineSession;
using testing::Entry;
using testing::Joined;
using testing::ScratchDirectory;

constexpr int RecordLength = 24;

std::string UniqueKey(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%07d", i);
  return text;
}
// Few keys, many records each; some keys are the beginning of another ("" < "A" < "AB").
std::string SharedKey(int i) {
  static const char* keys[] = {"", "A", "AB", "ABC", "B", "Z\xFF", "\x01"};
  return keys[i % 7];
}

struct Loaded {
  ScratchDirectory dir;
  std::string name;
  Fileblock* f = nullptr;
};

// A Fileblock with n records (appended in blocks of up to 1000) and both indexes loaded:
// index 1 of UniqueKey(r), index 2 (duplicates) of SharedKey(r).
void LoadStore(Loaded& s, int n) {
  s.name = s.dir / "BULK";
  s.f = testing::CreateFileblockNamed(s.name, RecordLength, {{7, false}, {3, true}});
  ASSERT_NE(s.f, nullptr) << testing::Status();
  std::vector<char> block;
  for (int r = 1; r <= n;) {
    const int count = std::min(1000, n - r + 1);
    block.assign(std::size_t(count) * RecordLength, '\0');
    for (int i = 0; i < count; ++i) std::snprintf(&block[i * RecordLength + 4], 16, "r%d", (r + i) % 1000000);
    AppendRecords(s.f, block.data(), count);
    ASSERT_TRUE(EngineOk()) << testing::Status();
    r += count;
  }
  std::vector<Entry> shared;
  for (int r = 1; r <= n; ++r) shared.push_back({SharedKey(r), r});
  std::sort(shared.begin(), shared.end(), [](const Entry& a, const Entry& b) {
    return CompareKeys(a.first, b.first, a.second, b.second, true) < 0;
  });
  IndexLoad load;
  BeginIndexLoad(load, s.f, 1, n);
  for (int r = 1; r <= n && EngineOk(); ++r) {
    const std::string key = UniqueKey(r);
    LoadIndexEntry(load, r, reinterpret_cast<const uint8_t*>(key.data()), static_cast<int>(key.size()));
  }
  EndIndexLoad(load);
  ReleaseIndexLoad(load);
  ASSERT_TRUE(EngineOk()) << testing::Status();
  BeginIndexLoad(load, s.f, 2, n);
  for (const Entry& e : shared)
    LoadIndexEntry(load, e.second, reinterpret_cast<const uint8_t*>(e.first.data()),
                   static_cast<int>(e.first.size()));
  EndIndexLoad(load);
  ReleaseIndexLoad(load);
  ASSERT_TRUE(EngineOk()) << testing::Status();
}

int DepthFor(int n) {
  if (n == 0) return 0;
  if (n <= 62) return 1;
  if (n <= 63 * 63 - 1) return 2;
  if (n <= 63 * 63 * 63 - 1) return 3;
  return 4;
}

TEST(BulkLoadTest, TreesAreSoundAtEveryCountWhereTheShapeChanges) {
  for (int n : {0, 1, 61, 62, 63, 64, 93, 94, 125, 126, 3968, 3969, 3970, 250046, 250047}) {
    SCOPED_TRACE("entries " + std::to_string(n));
    EngineSession session(8);
    Loaded s;
    LoadStore(s, n);
    ASSERT_TRUE(testing::CloseFileblockHandle(s.f)) << testing::Status();

    FileblockContents contents;
    const std::vector<std::string> problems =
        VerifyFileblockNamed(s.name, &contents, testing::ClosedOptions());
    ASSERT_EQ(Joined(problems), "");
    ASSERT_EQ(contents.liveRecords.size(), static_cast<size_t>(n));
    for (int k = 1; k <= 2; ++k) {
      const VerifiedIndex& ix = contents.indexes.at(k - 1);
      EXPECT_EQ(ix.header.entryCount, n);
      EXPECT_EQ(ix.entries.size(), static_cast<size_t>(n));
      EXPECT_EQ(ix.depth, DepthFor(n)) << "index " << k;
      // Every page taken is in the tree: none left over, none on a free chain.
      EXPECT_EQ(ix.treePages, ix.header.allocated) << "index " << k;
      EXPECT_EQ(ix.freePages, 0);
    }
    if (n > 0) {
      EXPECT_EQ(contents.indexes[0].entries.front(), (VerifiedEntry{UniqueKey(1), 1}));
      EXPECT_EQ(contents.indexes[0].entries.back(), (VerifiedEntry{UniqueKey(n), n}));
    }
  }
}

// The engine on a loaded tree with the program's 8 buffers: finds, a whole scan, and many
// insertions and removals into its nearly full pages, checked against a model.
TEST(BulkLoadTest, LoadedTreesTakeFindsStepsAndChanges) {
  EngineSession session(8);
  Loaded s;
  const int n = 5000;
  LoadStore(s, n);
  int32_t r = 0;
  ASSERT_TRUE(testing::KeyFindExactEntry(s.f, 1, UniqueKey(4321), r)) << testing::Status();
  EXPECT_EQ(r, 4321);
  ASSERT_TRUE(testing::KeyFindExactEntry(s.f, 2, "AB", r)) << testing::Status();
  EXPECT_EQ(r, 2);   // the lowest record with the key

  std::set<std::pair<std::string, int32_t>> model;
  for (int i = 1; i <= n; ++i) model.insert({UniqueKey(i), i});
  std::vector<Entry> scanned;
  ASSERT_TRUE(testing::ScanIndex(s.f, 1, scanned, n + 1)) << testing::Status();
  ASSERT_EQ(scanned, std::vector<Entry>(model.begin(), model.end()));

  uint32_t seed = 12345;
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 5000u; };
  // Each entry taken out or put back in turn: pages underflow, merge, fill and split.
  for (int op = 0; op < 12000; ++op) {
    const int i = static_cast<int>(next()) + 1;
    const std::string key = UniqueKey(i);
    const bool present = model.count({key, i}) > 0;
    if (present) {
      ASSERT_TRUE(testing::KeyRemoveEntry(s.f, 1, i, key)) << testing::Status();
      model.erase({key, i});
    } else {
      ASSERT_TRUE(testing::KeyInsertEntry(s.f, 1, i, key)) << testing::Status();
      model.insert({key, i});
    }
  }
  ASSERT_TRUE(testing::ScanIndex(s.f, 1, scanned, n + 1)) << testing::Status();
  EXPECT_EQ(scanned, std::vector<Entry>(model.begin(), model.end()));
  ASSERT_TRUE(testing::CloseFileblockHandle(s.f)) << testing::Status();
  FileblockContents contents = testing::SoundContents(s.name, testing::ClosedOptions());
  EXPECT_EQ(contents.indexes.at(0).entries.size(), model.size());
}

TEST(BulkLoadTest, WrongUseIsRefusedWith10176) {
  struct Case {
    const char* what;
    int index;
    int announced;
    std::vector<Entry> entries;
    bool end;
  };
  const std::vector<Case> cases = {
      {"no such index", 3, 1, {}, false},
      {"out of order", 1, 2, {{"B", 1}, {"A", 2}}, false},
      {"equal keys without duplicates", 1, 2, {{"A", 1}, {"A", 2}}, false},
      {"the same entry twice with duplicates", 2, 2, {{"A", 1}, {"A", 1}}, false},
      {"a key longer than the index holds", 2, 1, {{"ABCD", 1}}, false},
      {"more entries than announced", 1, 1, {{"A", 1}, {"B", 2}}, false},
      {"fewer entries than announced", 1, 3, {{"A", 1}, {"B", 2}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSession session(8);
    Loaded s;
    s.f = testing::CreateFileblockNamed(s.dir / "W", RecordLength, {{7, false}, {3, true}});
    ASSERT_NE(s.f, nullptr);
    IndexLoad load;
    BeginIndexLoad(load, s.f, c.index, c.announced);
    for (const Entry& e : c.entries)
      LoadIndexEntry(load, e.second, reinterpret_cast<const uint8_t*>(e.first.data()),
                     static_cast<int>(e.first.size()));
    if (c.end) EndIndexLoad(load);
    EXPECT_FALSE(EngineOk());
    EXPECT_EQ(EngineError(), 10176);
    const int64_t before = HeapFreeTotal() + static_cast<int64_t>(load.bufferBytes);
    ReleaseIndexLoad(load);
    EXPECT_EQ(HeapFreeTotal(), before) << "the pages' heap comes back";
  }
  // An index that holds entries already, and a Fileblock in save mode.
  EngineSession session(8);
  ScratchDirectory dir;
  Fileblock* f = testing::CreateFileblockNamed(dir / "X", RecordLength, {{7, false}});
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(testing::KeyInsertEntry(f, 1, 1, "A"));
  IndexLoad load;
  BeginIndexLoad(load, f, 1, 1);
  EXPECT_EQ(EngineError(), 10176);
  ReleaseIndexLoad(load);
  ASSERT_TRUE(testing::CloseFileblockHandle(f));
  f = testing::CreateFileblockNamed(dir / "Y", RecordLength, {{7, false}});
  ASSERT_TRUE(testing::CloseFileblockHandle(f));
  f = testing::OpenFileblockNamed(dir / "Y", true);
  ASSERT_NE(f, nullptr) << testing::Status();
  BeginIndexLoad(load, f, 1, 1);
  EXPECT_EQ(EngineError(), 10176);
  ReleaseIndexLoad(load);
  testing::CloseFileblockHandle(f);
}

// Every write of a load failing in turn: the load stops with the write's code, gives its
// heap back, and nothing else breaks.
TEST(BulkLoadTest, AFailingWriteStopsTheLoadWithItsCode) {
  bool injected = true;
  for (int n = 1; injected; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    EngineSession session(8);
    ScratchDirectory dir;
    Fileblock* f = testing::CreateFileblockNamed(dir / "F", RecordLength, {{7, false}});
    ASSERT_NE(f, nullptr);
    const int64_t heap = HeapFreeTotal();
    FaultPlan plan;
    plan.failWriteNumber = n;
    InstallFaultFiles(plan);
    IndexLoad load;
    BeginIndexLoad(load, f, 1, 200);
    for (int i = 1; i <= 200 && EngineOk(); ++i) {
      const std::string key = UniqueKey(i);
      LoadIndexEntry(load, i, reinterpret_cast<const uint8_t*>(key.data()), 7);
    }
    EndIndexLoad(load);
    const bool ok = EngineOk();
    const int code = EngineError();
    ReleaseIndexLoad(load);
    injected = FaultInjected();
    RemoveFaultFiles();
    EXPECT_EQ(HeapFreeTotal(), heap);
    if (injected) {
      EXPECT_FALSE(ok);
      EXPECT_NE(EngineErrorText(code), "") << code;
    } else {
      EXPECT_TRUE(ok) << code;
    }
    CloseFileblock(f);
  }
}

TEST(BulkLoadTest, AppendedRecordsFollowTheLastOneOrFillTheFreeChainFirst) {
  EngineSession session(8);
  ScratchDirectory dir;
  Fileblock* f = testing::CreateFileblockNamed(dir / "A", RecordLength, {});
  ASSERT_NE(f, nullptr);
  std::string block;
  for (int i = 1; i <= 6; ++i) block += testing::RecordText(std::string(4, '\0') + "r" + std::to_string(i), RecordLength);
  int32_t r = 0;
  ASSERT_TRUE(testing::InsertRecordBytes(f, block.substr(0, RecordLength), r));
  AppendRecords(f, block.data() + RecordLength, 3);   // records 2..4
  ASSERT_TRUE(EngineOk()) << testing::Status();
  EXPECT_EQ(RecordsInUse(f), 4);
  std::string bytes;
  ASSERT_TRUE(testing::ReadRecordBytes(f, 4, RecordLength, bytes));
  EXPECT_EQ(bytes, block.substr(3 * RecordLength, RecordLength));

  // A free chain takes the first of them, as InsertRecord would.
  ASSERT_TRUE(testing::RemoveRecordNumber(f, 2));
  AppendRecords(f, block.data() + 4 * RecordLength, 2);
  ASSERT_TRUE(EngineOk()) << testing::Status();
  ASSERT_TRUE(testing::ReadRecordBytes(f, 2, RecordLength, bytes));
  EXPECT_EQ(bytes, block.substr(4 * RecordLength, RecordLength));
  ASSERT_TRUE(testing::ReadRecordBytes(f, 5, RecordLength, bytes));
  EXPECT_EQ(bytes, block.substr(5 * RecordLength, RecordLength));

  // A block whose write fails is not counted; the next one goes to the same place.
  FaultPlan plan;
  plan.failWriteNumber = 1;
  InstallFaultFiles(plan);
  AppendRecords(f, block.data(), 2);
  EXPECT_FALSE(EngineOk());
  RemoveFaultFiles();
  EXPECT_EQ(RecordsInUse(f), 5);
  AppendRecords(f, block.data(), 1);
  ASSERT_TRUE(EngineOk());
  EXPECT_EQ(RecordsInUse(f), 6);
  ASSERT_TRUE(testing::CloseFileblockHandle(f));
  FileblockContents contents = testing::SoundContents(dir / "A", testing::ClosedOptions());
  EXPECT_EQ(contents.header.allocated, 6);
  EXPECT_EQ(contents.records.at(6), block.substr(0, RecordLength));
}

}  // namespace
}  // namespace talwyn
