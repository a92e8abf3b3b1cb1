// Key insertion and removal: splits, balancing, borrowing, merging, root growth and
// shrinking, duplicates, and the tree's shape after long mixed sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam_test_util.h"
#include "platform/heap.h"

namespace talwyn {
namespace {

using testing::ScratchDirectory;

// What one walk finds out about a tree. Once sound is false it stays false, so a single bad page
// anywhere shows.
struct Shape {
  int depth = 0;
  std::vector<std::vector<int>> levelCounts;   // item counts of the pages of each level
  std::vector<std::pair<std::string, int32_t>> entries;
  bool sound = true;
};

// Visits child, item, child in turn, so entries come out in tree order. It returns void and fills
// shape because GoogleTest's ASSERT macros need a void function.
void Walk(Fileblock* f, int index, int32_t page, int level, Shape& shape) {
  PageBuffer* b = FetchPage(f, page, index);
  ASSERT_NE(b, nullptr) << EngineError();
  int count = PageCount(b);
  if (static_cast<int>(shape.levelCounts.size()) <= level) shape.levelCounts.resize(level + 1);
  shape.levelCounts[level].push_back(count);
  // Copy out before descending: the buffer may be reused below.
  std::vector<std::pair<std::string, int32_t>> items;
  // A page of n items has n + 1 children: the leftmost first, then the one to the right of each
  // item. The engine counts items from 1, these vectors from 0.
  std::vector<int32_t> children{PageLeftmost(b)};
  for (int i = 1; i <= count; ++i) {
    items.emplace_back(ItemKey(b, i), ItemRecord(b, i));
    children.push_back(ItemChild(b, i));
  }
  // No leftmost child marks a leaf, and then no item may have a child either. In an inner page the
  // reverse holds: a child of 0 is a broken link.
  if (children[0] == 0) {
    shape.depth = std::max(shape.depth, level + 1);
    for (auto& it : items) shape.entries.push_back(it);
    for (int32_t c : children) shape.sound = shape.sound && c == 0;
    return;
  }
  for (int i = 0; i <= count; ++i) {
    if (children[i] == 0) shape.sound = false;
    else Walk(f, index, children[i], level + 1, shape);
    if (i < count) shape.entries.push_back(items[i]);
  }
}

Shape TreeShape(Fileblock* f, int index) {
  Shape shape;
  if (f->Sections[index].Root != 0) Walk(f, index, f->Sections[index].Root, 0, shape);
  // Starts at level 1 because the root may hold fewer than 31 items; other pages must be at least
  // half full.
  for (size_t level = 1; level < shape.levelCounts.size(); ++level)
    for (int c : shape.levelCounts[level]) shape.sound = shape.sound && c >= 31 && c <= 62;
  return shape;
}

std::string Key(int n, int width = 6) {
  // Zeros in front make text order the same as number order: 7 gives 000007, which sorts before
  // 000010. A number wider than width is not cut.
  std::string s = std::to_string(n);
  return std::string(width - std::min<int>(width, s.size()), '0') + s;
}

class BtreeTest : public testing::StartedEngineTest {
 protected:
  void SetUp() override {
    StartedEngineTest::SetUp();
    // With only eight page buffers, long sequences have to reuse them, so a PageBuffer pointer
    // can't be relied on after later engine calls.
    ASSERT_EQ(BuildPagestack(HeapFreeTotal() - 20000), 8);
  }
  void Create(int keyLen, bool duplicates) {
    CreateFileblock(f, dir / "KEYS", 32, 1,
                    MakeIndexSpecification({{static_cast<uint8_t>(keyLen), duplicates}}));
    ASSERT_TRUE(EngineOk()) << EngineError();
  }
  void Insert(int from, int to, int step = 1) {
    for (int n = from; step > 0 ? n <= to : n >= to; n += step) {
      KeyInsert(f, 1, n, Key(n));
      ASSERT_TRUE(EngineOk()) << n << " " << EngineError();
    }
  }
  ScratchDirectory dir;
  Fileblock* f = nullptr;
};

TEST_F(BtreeTest, SixtyThirdKeySplitsTheFullRootIntoTwoHalves) {
  Create(6, false);
  Insert(1, 62);
  EXPECT_EQ(TreeShape(f, 1).levelCounts, (std::vector<std::vector<int>>{{62}}));
  Insert(63, 63);
  Shape shape = TreeShape(f, 1);
  // The 63 items are shared out as 31 to the left, the middle one up into a new root and 31 to the
  // right, the least a page may hold.
  EXPECT_EQ(shape.levelCounts, (std::vector<std::vector<int>>{{1}, {31, 31}}));
  EXPECT_EQ(KeyCount(f, 1), 63);
  EXPECT_EQ(shape.entries.size(), 63u);
}

TEST_F(BtreeTest, FullLeafBalancesWithRightNeighbourInsteadOfSplitting) {
  Create(6, false);
  // Keys 0..62 step 10 give two leaves of 31 after the split: separators by value.
  for (int n = 0; n < 63; ++n) KeyInsert(f, 1, n + 1, Key(n * 10));
  // Fill the left leaf (keys < 310) to 62 with odd keys below 310.
  for (int n = 1; n < 310 && TreeShape(f, 1).levelCounts[1][0] < 62; n += 10)
    KeyInsert(f, 1, 1000 + n, Key(n));
  // Right leaf up to 40 with keys above 310.
  for (int n = 311; TreeShape(f, 1).levelCounts[1][1] < 40; n += 10) KeyInsert(f, 1, 2000 + n, Key(n));
  // The separator is 310. The left leaf has 31 keys from 0 to 300 and 31 from 1 to 301, the right
  // one 31 keys from 320 to 620 and 9 from 311 to 391.
  ASSERT_EQ(TreeShape(f, 1).levelCounts, (std::vector<std::vector<int>>{{1}, {62, 40}}));
  int32_t allocated = f->Sections[1].Allocated;
  KeyInsert(f, 1, 9999, Key(5));   // into the full left leaf
  ASSERT_TRUE(EngineOk());
  Shape shape = TreeShape(f, 1);
  // 62 + 40 items, the separator and the new key make 104. One becomes the separator, and the
  // other 103 go to the leaves as 52 and 51.
  EXPECT_EQ(shape.levelCounts, (std::vector<std::vector<int>>{{1}, {52, 51}}));
  EXPECT_EQ(f->Sections[1].Allocated, allocated);   // no page taken
  EXPECT_TRUE(std::is_sorted(shape.entries.begin(), shape.entries.end()));
}

TEST_F(BtreeTest, FullLastLeafBalancesWithLeftNeighbour) {
  Create(6, false);
  for (int n = 0; n < 63; ++n) KeyInsert(f, 1, n + 1, Key(n * 10));
  for (int n = 1; TreeShape(f, 1).levelCounts[1][0] < 61; n += 10) KeyInsert(f, 1, 1000 + n, Key(n));
  for (int n = 311; TreeShape(f, 1).levelCounts[1][1] < 62; n += 10) KeyInsert(f, 1, 2000 + n, Key(n));
  ASSERT_EQ(TreeShape(f, 1).levelCounts, (std::vector<std::vector<int>>{{1}, {61, 62}}));
  // Above the largest key, 620, so it belongs in the last leaf, which has no right neighbour. The
  // left one has a single free place, and that is enough: 61 + 62 + 2 = 125 items make one
  // separator and two full leaves.
  KeyInsert(f, 1, 7777, Key(999));
  ASSERT_TRUE(EngineOk());
  Shape shape = TreeShape(f, 1);
  EXPECT_EQ(shape.levelCounts, (std::vector<std::vector<int>>{{1}, {62, 62}}));
  EXPECT_TRUE(std::is_sorted(shape.entries.begin(), shape.entries.end()));
}

TEST_F(BtreeTest, RemovalMergesOrBorrowsByTheNeighboursCount) {
  struct Case {
    // Removing key 0 leaves the left leaf with 30, one too few. With 0 extra the right leaf has
    // nothing to spare, and 30 + 1 + 31 = 62 items, separator included, fill one page. With 3
    // extra it has 34, and the two level out at 32 each.
    int rightExtra;                     // items added to the right leaf beyond 31
    std::vector<std::vector<int>> after;
  };
  for (const Case& c : {Case{0, {{62}}}, Case{3, {{1}, {32, 32}}}}) {
    // Each case starts with a fresh engine, so the heap budget and then the page buffers are set
    // up again before a file is created.
    ResetEngineForTests();
    SetHeapBudget(DefaultHeapBudget);
    ASSERT_EQ(BuildPagestack(HeapFreeTotal() - 20000), 8);
    f = nullptr;
    CreateFileblock(f, dir / ("M" + std::to_string(c.rightExtra)), 32, 1,
                    MakeIndexSpecification({{6, 0}}));
    for (int n = 0; n < 63; ++n) KeyInsert(f, 1, n + 1, Key(n * 10));
    for (int i = 0; i < c.rightExtra; ++i) KeyInsert(f, 1, 500 + i, Key(311 + 10 * i));
    ASSERT_EQ(TreeShape(f, 1).levelCounts[1][1], 31 + c.rightExtra);
    int32_t freeBefore = f->Sections[1].FreeCount;
    // Stored with record 1 but removed with 0: without duplicates the key alone finds the entry.
    KeyRemove(f, 1, 0, Key(0));
    ASSERT_TRUE(EngineOk()) << EngineError();
    Shape shape = TreeShape(f, 1);
    EXPECT_EQ(shape.levelCounts, c.after) << c.rightExtra;
    EXPECT_TRUE(shape.sound);
    // A merge of the root's only two children frees the old root and one leaf.
    EXPECT_EQ(f->Sections[1].FreeCount - freeBefore, c.rightExtra == 0 ? 2 : 0);
  }
}

TEST_F(BtreeTest, RemovingAnInnerItemTakesItsPredecessor) {
  Create(6, false);
  for (int n = 0; n < 63; ++n) KeyInsert(f, 1, n + 1, Key(n * 10));
  // Five extra keys, 1 to 41, let the leaf give one up and still hold 35, so no merge or borrowing
  // disturbs the result.
  for (int n = 1; n <= 41; n += 10) KeyInsert(f, 1, 100 + n, Key(n));   // left leaf: 36
  PageBuffer* root = FetchPage(f, f->Sections[1].Root, 1);
  ASSERT_EQ(ItemKey(root, 1), Key(310));
  KeyRemove(f, 1, 0, Key(310));
  ASSERT_TRUE(EngineOk());
  // Fetched again, since the removal may have reused the buffer.
  root = FetchPage(f, f->Sections[1].Root, 1);
  EXPECT_EQ(ItemKey(root, 1), Key(300));
  Shape shape = TreeShape(f, 1);
  EXPECT_EQ(shape.levelCounts, (std::vector<std::vector<int>>{{1}, {35, 31}}));
  EXPECT_TRUE(std::is_sorted(shape.entries.begin(), shape.entries.end()));
}

TEST_F(BtreeTest, DuplicateAndMissingEntries) {
  struct Case {
    bool duplicates;
    int32_t secondRecord;
    int insertCode;      // inserting (AB, secondRecord) after (AB, 7)
    int32_t removeRecord;
    int removeCode;      // removing (AB, removeRecord)
  };
  // 10230 refuses an entry that exists, 10220 reports one that isn't there. With duplicates, key
  // and record together make an entry, so (AB, 9) is accepted beside (AB, 7) but a second (AB, 7)
  // is not.
  const Case cases[] = {
      {false, 9, 10230, 9, 0},     // without duplicates the record number plays no part
      {true, 9, 0, 8, 10220},      // with duplicates (AB, 8) is another entry
      {true, 7, 10230, 7, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    f = nullptr;
    CreateFileblock(f, dir / ("D" + std::to_string(n++)), 32, 1,
                    MakeIndexSpecification({{5, c.duplicates}}));
    KeyInsert(f, 1, 7, "AB");
    ASSERT_TRUE(EngineOk());
    KeyInsert(f, 1, c.secondRecord, "AB");
    EXPECT_EQ(EngineError(), c.insertCode);
    EXPECT_EQ(EngineOk(), c.insertCode == 0);
    KeyRemove(f, 1, c.removeRecord, "AB");
    EXPECT_EQ(EngineError(), c.removeCode);
    CloseFileblock(f);
  }
}

TEST_F(BtreeTest, KeyLongerThanKeyLenIsRefused) {
  Create(5, false);
  KeyInsert(f, 1, 1, "ABCDEF");
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineError(), 10125);
  EXPECT_EQ(KeyCount(f, 1), 0);
  // Exactly KeyLen characters fit, and a success clears the error left by the refused key.
  KeyInsert(f, 1, 1, "ABCDE");
  EXPECT_TRUE(EngineOk());
  // The key itself would fit; it is index 0 that is refused, as key indexes start at 1.
  KeyInsert(f, 0, 1, "A");
  EXPECT_EQ(EngineError(), 10174);
  EXPECT_EQ(EngineErrorClass(), 4);
}

// Long mixed sequences against a set, with a tree of three levels in a stack of 8.
TEST_F(BtreeTest, MixedSequencesKeepOrderShapeAndCount) {
  for (bool duplicates : {false, true}) {
    f = nullptr;
    CreateFileblock(f, dir / (duplicates ? "MIXD" : "MIX"), 32, 1,
                    MakeIndexSpecification({{static_cast<uint8_t>(duplicates ? 3 : 8), duplicates}}));
    std::mt19937 random(duplicates ? 7 : 11);
    std::set<std::pair<std::string, int32_t>> model;
    for (int i = 0; i < 6000; ++i) {
      int n = static_cast<int>(random() % 4000);
      // With 4000 values of n, n % 300 gives each key 13 or 14 possible records, and record n + 1
      // keeps the pairs distinct.
      std::string key = duplicates ? Key(n % 300, 3) : Key(n, 8);
      int32_t record = duplicates ? n + 1 : 1;
      bool present = duplicates ? model.count({key, record}) > 0
                                : std::any_of(model.begin(), model.end(),
                                              [&](auto& e) { return e.first == key; });
      // About two inserts to one removal, so the tree grows while its pages still lose items.
      if (random() % 3 != 0) {
        KeyInsert(f, 1, record, key);
        ASSERT_EQ(EngineError(), present ? 10230 : 0) << i;
        if (!present) model.insert({key, record});
      } else {
        auto it = duplicates ? model.find({key, record})
                             : std::find_if(model.begin(), model.end(),
                                            [&](auto& e) { return e.first == key; });
        KeyRemove(f, 1, record, key);
        ASSERT_EQ(EngineError(), it != model.end() ? 0 : 10220) << i;
        if (it != model.end()) model.erase(it);
      }
    }
    Shape shape = TreeShape(f, 1);
    EXPECT_TRUE(shape.sound);
    EXPECT_GE(shape.depth, 2);
    // The set sorts by key and then by record, and the tree must give duplicates in the same
    // order.
    std::vector<std::pair<std::string, int32_t>> expected(model.begin(), model.end());
    std::vector<std::pair<std::string, int32_t>> got = shape.entries;
    if (!duplicates)
      for (auto& e : expected) e.second = 1;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(KeyCount(f, 1), static_cast<int32_t>(model.size()));
    // Everything out again: the index ends empty with every page on the free chain.
    for (auto& e : expected) {
      KeyRemove(f, 1, e.second, e.first);
      ASSERT_TRUE(EngineOk());
    }
    EXPECT_EQ(f->Sections[1].Root, 0);
    // A page that was emptied but not put on the free chain would make the two differ.
    EXPECT_EQ(f->Sections[1].FreeCount, f->Sections[1].Allocated);
    CloseFileblock(f);
    ASSERT_TRUE(EngineOk());
  }
}

}  // namespace
}  // namespace talwyn
