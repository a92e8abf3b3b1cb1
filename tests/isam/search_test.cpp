// Key order, the find family and the steps, on small and multi-level indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam_test_util.h"
#include "platform/heap.h"

namespace talwyn {
namespace {

using testing::ScratchDirectory;

// Pins down the order of keys and what each find and step returns, including its error code at the
// ends, on an empty index and in a damaged tree. Create makes a fresh one-index Fileblock and
// inserts the entries in the order given. Key and record number are passed in and overwritten with
// the entry found, so the tests set them again before a search, and a step continues from what the
// call before it left.
class SearchTest : public testing::EngineTest {
 protected:
  void Create(int keyLen, bool duplicates,
              const std::vector<std::pair<std::string, int32_t>>& entries) {
    f = nullptr;
    // The counter gives each call its own file name, so a test may create more than one index.
    CreateFileblock(f, dir / ("S" + std::to_string(++created)), 30, 1,
                    MakeIndexSpecification({{static_cast<uint8_t>(keyLen), duplicates}}));
    ASSERT_TRUE(EngineOk());
    for (auto& [key, record] : entries) {
      KeyInsert(f, 1, record, key);
      ASSERT_TRUE(EngineOk()) << key;
    }
  }
  ScratchDirectory dir;
  Fileblock* f = nullptr;
  int created = 0;
};

TEST(KeyOrder, BytesThenLengthThenRecordNumbers) {
  EXPECT_EQ(CompareKeys("AB", "ABC", 0, 0, false), -1);
  EXPECT_EQ(CompareKeys("ABC", "AC", 0, 0, false), -1);
  EXPECT_EQ(CompareKeys("AB", "AB", 7, 9, false), 0);
  // Record numbers decide only where duplicates are allowed and only between equal keys: the next
  // line has 9 against 1, yet the shorter key still comes first.
  EXPECT_EQ(CompareKeys("AB", "AB", 7, 9, true), -1);
  EXPECT_EQ(CompareKeys("AB", "ABC", 9, 1, true), -1);
  EXPECT_EQ(CompareKeys("\xFF", "a", 0, 0, false), 1);   // unsigned bytes
}

TEST_F(SearchTest, FindFamilyOnADuplicateIndex) {
  Create(5, true, {{"AB", 9}, {"AB", 7}, {"ABC", 1}, {"AC", 4}});
  int32_t r = 0;
  KeyFindExact(f, 1, r, "AB");
  EXPECT_TRUE(EngineOk());
  // The index order is (AB,7), (AB,9), (ABC,1), (AC,4), so the lowest record number is found
  // although 9 was inserted first.
  EXPECT_EQ(r, 7);
  KeyFindExact(f, 1, r, "AA");
  EXPECT_EQ(EngineError(), 10200);
  std::string key;
  KeyStepForward(f, 1, r, key);   // the position stands at (AB, 7)
  EXPECT_EQ(key, "AB");
  EXPECT_EQ(r, 9);
  key = "ABA";
  KeyFindAtLeast(f, 1, r, key);
  EXPECT_EQ(key, "ABC");
  EXPECT_EQ(r, 1);
  key = "AB";
  KeyFindAbove(f, 1, r, key);
  // Above means a greater key, not the next entry: both AB entries are skipped.
  EXPECT_EQ(key, "ABC");
  key = "AB";
  // (AB,8) lies between two entries. Direction 0 accepts only the entry itself, 1 goes on to
  // record 9 and -1 goes back to record 7.
  r = 8;
  KeyFindEntry(f, 1, r, key, 0);
  EXPECT_EQ(EngineError(), 10270);
  key = "AB";
  r = 8;
  KeyFindEntry(f, 1, r, key, 1);
  EXPECT_EQ(r, 9);
  key = "AB";
  r = 8;
  KeyFindEntry(f, 1, r, key, -1);
  EXPECT_EQ(r, 7);
  key = "AB";
  r = 7;
  KeyFindEntry(f, 1, r, key, -1);   // exact entry found
  EXPECT_EQ(r, 7);
}

TEST_F(SearchTest, FindAboveAtFullKeyLength) {
  struct Case {
    std::string key, found;
    int code;
  };
  // Keys of two bytes already fill the key length, so the search cannot rely on a longer key to
  // get past them. "B" leaves one byte free and must still find "B\x01".
  Create(2, false, {{"AB", 1}, {"AC", 2}, {"B", 3}, {"B\x01", 4}});
  for (const Case& c : {Case{"AB", "AC", 0}, Case{"A\xFF", "B", 0}, Case{"B", "B\x01", 0},
                        Case{"\xFF\xFF", "", 10240}, Case{"B\x01", "", 10240}}) {
    std::string key = c.key;
    int32_t r = 0;
    KeyFindAbove(f, 1, r, key);
    EXPECT_EQ(EngineError(), c.code) << c.key;
    if (c.code == 0) {
      EXPECT_EQ(key, c.found) << c.key;
    }
  }
}

TEST_F(SearchTest, EmptyIndexOutcomes) {
  Create(5, true, {});
  int32_t r = 0;
  std::string key = "A";
  KeyFindExact(f, 1, r, "A");
  EXPECT_EQ(EngineError(), 10200);
  KeyFindAtLeast(f, 1, r, key);
  EXPECT_EQ(EngineError(), 10210);
  key = "A";
  KeyFindAbove(f, 1, r, key);
  EXPECT_EQ(EngineError(), 10240);
  key = "A";
  KeyFindEntry(f, 1, r, key, 0);
  EXPECT_EQ(EngineError(), 10270);
  KeyFindEntry(f, 1, r, key, -1);
  EXPECT_EQ(EngineError(), 10260);
  KeyRewind(f, 1);
  KeyStepForward(f, 1, r, key);
  EXPECT_EQ(EngineError(), 10250);
  // Indexes count from 1 and this Fileblock has one, so both 0 and 2 are refused.
  KeyAllowSequential(f, 0);
  EXPECT_EQ(EngineError(), 10390);
  bool allowed = false;
  KeySequentialAllowed(f, 2, allowed);
  EXPECT_EQ(EngineError(), 10396);
}

TEST_F(SearchTest, StepsWalkAThreeLevelTreeBothWaysAndWrapAround) {
  std::vector<std::pair<std::string, int32_t>> entries;
  for (int i = 0; i < 5000; ++i) {
    // 7 and 5000 have no common factor, so each number from 100000 to 104999 comes up once, but
    // scattered; i = 715 gives 5005 % 5000, the key "100005". Six digits throughout make byte
    // order and number order the same.
    std::string k = std::to_string(100000 + i * 7 % 5000);
    entries.push_back({k, i + 1});
  }
  Create(6, false, entries);
  std::vector<std::string> forward, backward;
  int32_t r = 0;
  std::string key;
  KeyRewind(f, 1);
  for (KeyStepForward(f, 1, r, key); EngineOk(); KeyStepForward(f, 1, r, key))
    forward.push_back(key);
  EXPECT_EQ(EngineError(), 10250);
  KeyStepForward(f, 1, r, key);   // after the end: the first entry again
  EXPECT_EQ(key, "100000");
  KeyRewind(f, 1);
  // After a rewind a step backward starts at the last entry, just as a step forward starts at the
  // first.
  for (KeyStepBackward(f, 1, r, key); EngineOk(); KeyStepBackward(f, 1, r, key))
    backward.push_back(key);
  EXPECT_EQ(EngineError(), 10260);
  ASSERT_EQ(forward.size(), 5000u);
  EXPECT_TRUE(std::is_sorted(forward.begin(), forward.end()));
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, forward);
}

TEST_F(SearchTest, StepsAfterChangesRelocateFromTheCallersEntry) {
  Create(5, false, {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}});
  int32_t r = 0;
  KeyFindExact(f, 1, r, "B");
  KeyInsert(f, 1, 5, "BB");   // invalidates the path
  std::string key = "B";
  KeyStepForward(f, 1, r, key);
  EXPECT_EQ(key, "BB");
  // Without duplicates the key alone names the entry, so record number 0 will do.
  KeyRemove(f, 1, 0, "BB");   // the remembered entry goes
  KeyStepBackward(f, 1, r, key);
  EXPECT_EQ(key, "B");
  KeyForbidSequential(f, 1);
  // The insert comes between forbidding and stepping: with sequential use forbidden, the steps
  // give an error and do not look for their place again.
  KeyInsert(f, 1, 6, "E");
  KeyStepForward(f, 1, r, key);
  EXPECT_EQ(EngineError(), 10255);
  KeyStepBackward(f, 1, r, key);
  EXPECT_EQ(EngineError(), 10265);
}

TEST_F(SearchTest, ALoopInADamagedTreeEndsWith10010) {
  Create(5, false, {});
  // 62 entries fill one page; the 63rd splits it, so the root has children to follow.
  for (int i = 0; i < 63; ++i) KeyInsert(f, 1, i + 1, std::to_string(10 + i));
  // The root's leftmost child points back at the root.
  PageBuffer* root = FetchPage(f, f->Sections[1].Root, 1);
  // The change stays in the cached page, as the page is not marked dirty.
  SetPageLeftmost(root, f->Sections[1].Root);
  int32_t r = 0;
  // "0" sorts below "10", the lowest key, so the search follows the leftmost child and comes back
  // to the root. The step after a rewind goes down the same way.
  KeyFindExact(f, 1, r, "0");
  EXPECT_EQ(EngineError(), 10010);
  std::string key;
  KeyRewind(f, 1);
  KeyStepForward(f, 1, r, key);
  EXPECT_EQ(EngineError(), 10010);
}

}  // namespace
}  // namespace talwyn
