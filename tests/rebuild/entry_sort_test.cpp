// The rebuild's entry sort: entries of several indexes come back index by index in the
// engine's key order, whether they fit in the area, need one merge of runs from the scratch
// file, or several merge passes; a scratch file that fails is reported, never taken for the
// end of the entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "rebuild/entry_sort.h"
#include "rebuild_fixture.h"

namespace talwyn::rebuildtest {
namespace {

constexpr int KeyWidth = 7;
constexpr int Indexes = 3;

struct Model {
  int index;
  std::string key;
  int32_t record;
};

// Keys over few bytes, so that equal keys, a key that begins another, empty keys and the
// bytes 00 and FF all occur; records rise, as the copy hands them over. With a pool, the
// keys are drawn from that many (as a store's mailboxes repeat).
std::vector<Model> Entries(int count, unsigned seed, int pool = 0) {
  std::mt19937 rng(seed);
  const char bytes[] = {'\0', 'A', 'B', '\xFF'};
  auto randomKey = [&rng, &bytes]() {
    std::string key(rng() % (KeyWidth + 1), 'A');
    for (char& c : key) c = bytes[rng() % 4];
    return key;
  };
  std::vector<std::string> keys;
  for (int i = 0; i < pool; ++i) keys.push_back(randomKey());
  std::vector<Model> entries;
  for (int i = 0; i < count; ++i) {
    const int index = 1 + static_cast<int>(rng() % Indexes);
    entries.push_back({index, pool > 0 ? keys[rng() % pool] : randomKey(), i + 1});
  }
  return entries;
}

std::vector<Model> Sorted(std::vector<Model> entries, int index) {
  std::erase_if(entries, [index](const Model& m) { return m.index != index; });
  std::sort(entries.begin(), entries.end(), [](const Model& a, const Model& b) {
    return CompareKeys(a.key, b.key, a.record, b.record, true) < 0;
  });
  return entries;
}

class EntrySortTest : public RebuildTest {
 protected:
  std::string SortPath() { return name + ".SORT"; }

  // Gathers the entries in an area of `bytes` and reads every index back twice.
  void SortAndCompare(const std::vector<Model>& entries, std::size_t bytes, bool spills) {
    std::vector<uint8_t> area(bytes);
    SortFile file;
    EntrySort sort;
    BeginEntrySort(sort, file, SortPath(), Indexes, KeyWidth, area.data(), area.size());
    for (const Model& m : entries)
      ASSERT_TRUE(AddSortEntry(sort, m.index, m.record,
                               reinterpret_cast<const uint8_t*>(m.key.data()),
                               static_cast<int>(m.key.size())));
    ASSERT_TRUE(FinishEntrySort(sort)) << EngineError();
    EXPECT_EQ(file.made, spills);
    for (int index = 1; index <= Indexes; ++index) {
      const std::vector<Model> expected = Sorted(entries, index);
      EXPECT_EQ(SortedEntryCount(sort, index), static_cast<int64_t>(expected.size()));
      for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("index " + std::to_string(index) + " pass " + std::to_string(pass));
        ASSERT_TRUE(RewindSortedEntries(sort, index));
        std::size_t at = 0;
        for (const uint8_t* e; (e = NextSortedEntry(sort)) != nullptr; ++at) {
          ASSERT_LT(at, expected.size());
          const std::string key(reinterpret_cast<const char*>(SortedKey(e)),
                                static_cast<std::size_t>(SortedKeyLength(sort, e)));
          ASSERT_EQ(key, expected[at].key);
          ASSERT_EQ(SortedRecord(sort, e), expected[at].record);
        }
        ASSERT_TRUE(EngineOk()) << EngineError();
        EXPECT_EQ(at, expected.size());
      }
    }
    RemoveSortFile(file, SortPath());
    EXPECT_FALSE(Exists(SortPath()));
  }
};

TEST_F(EntrySortTest, EntriesComeBackInKeyOrderHoweverTheAreaCompares) {
  const std::vector<Model> entries = Entries(6000, 7);
  struct Case {
    const char* what;
    std::size_t bytes;
    bool spills;
  };
  for (const Case c : {Case{"all in the area", 6000 * 20, false},
                       Case{"runs merged at once", 24000, true},
                       Case{"runs merged in several passes", MinSortArea, true}}) {
    SCOPED_TRACE(c.what);
    SortAndCompare(entries, c.bytes, c.spills);
  }
  SCOPED_TRACE("no entries");
  SortAndCompare({}, MinSortArea, false);
}

// A large area groups equal keys instead of sorting every entry; too many different keys,
// or records that do not rise, are sorted whole.
TEST_F(EntrySortTest, EqualKeysAreGroupedInALargeArea) {
  const std::size_t large = 600 * 1024;
  std::vector<Model> falling = Entries(20000, 5, 40);
  for (std::size_t i = 0; i < falling.size(); ++i)
    falling[i].record = static_cast<int32_t>(falling.size() - i);
  struct Case {
    const char* what;
    std::vector<Model> entries;
    std::size_t bytes;
    bool spills;
  };
  const Case cases[] = {
      {"few keys, all in the area", Entries(20000, 3, 60), large, false},
      {"few keys, in runs", Entries(60000, 4, 60), 240 * 1024, true},
      {"more keys than the tables hold", Entries(25000, 8, 6000), large, false},
      {"records that do not rise", falling, large, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SortAndCompare(c.entries, c.bytes, c.spills);
  }
}

// The scratch file's failures: a run that cannot be written fails the gathering, a read
// that fails ends the entries with the status set.
TEST_F(EntrySortTest, AFailingScratchFileIsReported) {
  const std::vector<Model> entries = Entries(2000, 11);
  for (bool failRead : {false, true}) {
    SCOPED_TRACE(failRead ? "a read fails" : "a write fails");
    std::vector<uint8_t> area(MinSortArea);
    SortFile file;
    EntrySort sort;
    BeginEntrySort(sort, file, SortPath(), Indexes, KeyWidth, area.data(), area.size());
    FaultPlan plan;
    plan.failWriteNumber = failRead ? 0 : 3;
    plan.failReadNumber = failRead ? 5 : 0;
    InstallFaultFiles(plan);
    bool added = true;
    for (const Model& m : entries) {
      added = AddSortEntry(sort, m.index, m.record,
                           reinterpret_cast<const uint8_t*>(m.key.data()),
                           static_cast<int>(m.key.size()));
      if (!added) break;
    }
    bool readAll = added && FinishEntrySort(sort);
    for (int index = 1; readAll && index <= Indexes; ++index) {
      readAll = RewindSortedEntries(sort, index);
      while (readAll && NextSortedEntry(sort) != nullptr) {
      }
      readAll = readAll && EngineOk();
    }
    EXPECT_TRUE(FaultInjected());
    RemoveFaultFiles();
    EXPECT_FALSE(readAll);
    EXPECT_FALSE(EngineOk());
    EXPECT_EQ(added, failRead);
    RemoveSortFile(file, SortPath());
    EXPECT_FALSE(Exists(SortPath()));
  }
}

}  // namespace
}  // namespace talwyn::rebuildtest
