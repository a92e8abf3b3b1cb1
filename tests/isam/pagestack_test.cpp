// The page layout of the index file and the Pagestack's ring, reuse and write-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam_test_util.h"
#include "platform/heap.h"

namespace talwyn {
namespace {

using testing::FileBytes;
using testing::ScratchDirectory;

// Checks the page cache and the index file behind it against exact numbers: slot sizes and file
// offsets, which buffer is reused next, how many pages are read, and which error a refused page
// gives. A Fileblock test first sizes the stack by telling BuildPagestack how much heap to leave,
// then creates its file in the scratch directory and fills pages through MakePages or
// AllocatePage. Ring() lists the buffers from the head, which is the oldest, round to
// head->previous, the newest. MakePages works on the fixture's f, so a test with a second
// Fileblock swaps the pointers or allocates its pages itself.
class PagestackTest : public testing::StartedEngineTest {
 protected:
  // Pages 1..n of index 1, each holding one item naming its page.
  void MakePages(int n) {
    // A new index numbers its pages from 1 up, so page 7 gets the key "P7". With more pages than
    // buffers, the first pages are evicted and written while the loop still runs.
    for (int p = 1; p <= n; ++p) {
      int32_t page = 0;
      PageBuffer* b = AllocatePage(f, page, 1);
      ASSERT_NE(b, nullptr);
      SetPageCount(b, 1);
      SetPageLeftmost(b, 0);
      SetItem(b, 1, p, 0, "P" + std::to_string(p));
      MarkPageDirty(b);
    }
    // The drop leaves none of these pages cached, so the first fetch of each one afterwards is a
    // real read from the file.
    FlushFileblock(f, true);
    ASSERT_TRUE(EngineOk());
  }
  std::vector<PageBuffer*> Ring() {
    std::vector<PageBuffer*> ring;
    PageBuffer* b = Pagestack().head;
    // The ring is circular, so the walk stops by count; next never becomes null at the end.
    for (int i = 0; i < Pagestack().count; ++i, b = b->next) ring.push_back(b);
    return ring;
  }
  ScratchDirectory dir;
  Fileblock* f = nullptr;
};

TEST_F(PagestackTest, BudgetOf20000BytesGivesEightBuffers) {
  SetHeapBudget(20000);
  EXPECT_EQ(BuildPagestack(0), 8);
  FreePagestack();
  // Eight buffers are the least the stack accepts. Eight fit into 20000 bytes, so seven would fit
  // into 19000, yet the answer is 0 and error 10000 instead of a smaller stack.
  SetHeapBudget(19000);
  EXPECT_EQ(BuildPagestack(0), 0);
  EXPECT_EQ(EngineError(), 10000);
  EXPECT_EQ(HeapFreeTotal(), 19000);   // nothing kept
}

TEST_F(PagestackTest, SlotLayoutOfTwoIndexes) {
  BuildPagestack(HeapFreeTotal() - 20000);
  CreateFileblock(f, dir / "TWO", 40, 2, MakeIndexSpecification({{10, 0}, {30, 1}}));
  ASSERT_TRUE(EngineOk());
  // A slot is the 6 header bytes plus room for 62 items of KeyLen + 9 bytes: 6 + 62 * 19 = 1184
  // for key length 10, and 6 + 62 * 39 = 2424 for 30. A row holds one slot of each index, 1184 +
  // 2424 = 3608.
  EXPECT_EQ(f->Sections[1].SlotSize, 1184);
  EXPECT_EQ(f->Sections[2].SlotSize, 2424);
  EXPECT_EQ(f->RowSize, 3608);
  EXPECT_EQ(f->Sections[2].SlotOffset, 1184);
  // Row 3 starts at 3 * 3608 = 10824, and index 2 lies 1184 bytes into it: 12008. Pages count from
  // 1, so row 0 holds no page.
  EXPECT_EQ(SlotPosition(f, 2, 3), 12008);
  // A page of 0 items is written as its 6 header bytes only.
  int32_t page = 0;
  PageBuffer* b = AllocatePage(f, page, 1);
  ASSERT_NE(b, nullptr);
  // The fill marks the whole buffer, so any byte written beyond the header would show up in the
  // file as 0xAA.
  std::memset(b->bytes, 0xAA, sizeof b->bytes);
  SetPageCount(b, 0);
  SetPageLeftmost(b, 0);
  MarkPageDirty(b);
  FlushFileblock(f, true);
  std::string index = FileBytes(dir / "TWO.IDX");
  // Rows 0 and 1 exist in full although only 6 bytes of page 1 were written; the rest of its slot
  // reads as zeros.
  ASSERT_EQ(index.size(), 2u * 3608);
  EXPECT_EQ(index.substr(3608, 6), std::string(6, '\0'));
  EXPECT_EQ(index.substr(3614, 4), std::string(4, '\0'));
}

TEST_F(PagestackTest, PackedItemsLieAtKeyLenPlusNine) {
  BuildPagestack(HeapFreeTotal() - 20000);
  CreateFileblock(f, dir / "PK", 40, 1, MakeIndexSpecification({{3, 0}}));
  int32_t page = 0;
  PageBuffer* b = AllocatePage(f, page, 1);
  SetPageCount(b, 2);
  SetPageLeftmost(b, 0);
  // Both keys differ in length from each other, and "AB" is shorter than KeyLen 3, so the second
  // item is only in its place if items are spaced by KeyLen and not by the actual key length.
  SetItem(b, 1, 7, 0, "AB");
  SetItem(b, 2, 9, 0, "XYZ");
  MarkPageDirty(b);
  FlushFileblock(f, false);
  EXPECT_EQ(ItemKey(b, 2), "XYZ");   // unpacked again while it stays cached
  std::string index = FileBytes(dir / "PK.IDX");
  int32_t at = SlotPosition(f, 1, page);
  // Two items of 3 + 9 bytes after the 6 header bytes make 6 + 2 * 12 = 30 bytes to compare.
  EXPECT_EQ(index.substr(at, 30), testing::PageBytes(0, {{7, 0, "AB"}, {9, 0, "XYZ"}}, 3));
}

TEST_F(PagestackTest, HitsEvictionAndWriteBack) {
  BuildPagestack(HeapFreeTotal() - 20000);
  ASSERT_EQ(Pagestack().count, 8);
  CreateFileblock(f, dir / "EV", 40, 1, MakeIndexSpecification({{4, 0}}));
  MakePages(9);
  int64_t reads = Pagestack().pageReads;
  // The first fetch reads the page that MakePages dropped and the second finds it cached, so the
  // counter rises by one, not two.
  FetchPage(f, 1, 1);
  FetchPage(f, 1, 1);
  EXPECT_EQ(Pagestack().pageReads - reads, 1);
  // Page 1 made dirty, then eight other pages: page 1 is evicted and written first.
  PageBuffer* one = FetchPage(f, 1, 1);
  SetItem(one, 1, 100, 0, "CHNG");
  MarkPageDirty(one);
  // Eight fetches of other pages use up all eight buffers, and page 1, by then the oldest, has to
  // give way.
  for (int p = 2; p <= 9; ++p) ASSERT_NE(FetchPage(f, p, 1), nullptr);
  for (PageBuffer* b : Ring()) EXPECT_FALSE(b->owner == f && b->pageNumber == 1);
  PageBuffer* again = FetchPage(f, 1, 1);
  ASSERT_NE(again, nullptr);
  // Page 1 was no longer cached, so "CHNG" can only come from the file; an eviction without a
  // write would bring back "P1".
  EXPECT_EQ(ItemKey(again, 1), "CHNG");
}

TEST_F(PagestackTest, TouchingTheHeadMovesTheHeadOn) {
  BuildPagestack(HeapFreeTotal() - 20000);
  std::vector<PageBuffer*> ring = Ring();
  // The oldest buffer becomes the newest just by moving the head one place on. The order is then 1
  // to 7 followed by 0.
  TouchPage(ring[0]);
  EXPECT_EQ(Pagestack().head, ring[1]);
  EXPECT_EQ(Pagestack().head->previous, ring[0]);
  // A buffer in the middle has to be unlinked and put in before the head, giving 1, 2, 3, 5, 6, 7,
  // 0, 4; its old neighbours 3 and 5 must be joined.
  TouchPage(ring[4]);
  EXPECT_EQ(Pagestack().head->previous, ring[4]);
  EXPECT_EQ(ring[3]->next, ring[5]);
}

TEST_F(PagestackTest, FlushWithDropFreesTheFileblocksBuffersToTheOldEnd) {
  BuildPagestack(HeapFreeTotal() - 20000);
  CreateFileblock(f, dir / "DR", 40, 1, MakeIndexSpecification({{4, 0}}));
  Fileblock* g = nullptr;
  CreateFileblock(g, dir / "DR2", 40, 1, MakeIndexSpecification({{4, 0}}));
  MakePages(3);
  // MakePages fills whatever f points to, so the swap sends the two pages to the other Fileblock;
  // the second swap restores the names.
  std::swap(f, g);
  MakePages(2);
  for (int p = 1; p <= 2; ++p) FetchPage(f, p, 1);
  std::swap(f, g);
  // The Fileblock to be dropped is fetched last, so its three buffers are the newest and must
  // really move to reach the old end.
  for (int p = 1; p <= 3; ++p) FetchPage(f, p, 1);
  FlushFileblock(f, true);
  std::vector<PageBuffer*> ring = Ring();
  size_t owned = 0;
  for (PageBuffer* b : ring) {
    EXPECT_NE(b->owner, f);
    if (b->owner) ++owned;
  }
  EXPECT_EQ(owned, 2u);
  // With two of eight buffers still owned, places 0 to 5 must be free and the two kept pages must
  // lie behind them.
  for (size_t i = 0; i + owned < ring.size(); ++i) EXPECT_EQ(ring[i]->owner, nullptr);
}

// A discarded page's buffer goes to the old end, to be reused first; the pages still cached
// keep their order, whether the discarded one was the newest, the oldest or between.
TEST_F(PagestackTest, ADiscardedPagesBufferIsReusedFirst) {
  for (int discarded : {1, 4, 8}) {
    SCOPED_TRACE("page " + std::to_string(discarded) + " discarded");
    BuildPagestack(HeapFreeTotal() - 20000);
    CreateFileblock(f, dir / ("DS" + std::to_string(discarded)), 40, 1,
                    MakeIndexSpecification({{4, 0}}));
    MakePages(8);
    for (int p = 1; p <= 8; ++p) ASSERT_NE(FetchPage(f, p, 1), nullptr);   // oldest first
    PageBuffer* b = FetchPage(f, discarded, 1);
    ASSERT_NE(b, nullptr);
    // The order is noted after the fetch of the page to discard, because a fetch itself reorders
    // the ring.
    std::vector<int32_t> kept;
    for (PageBuffer* r : Ring())
      if (r != b) kept.push_back(r->pageNumber);
    DiscardPage(b);
    ASSERT_TRUE(EngineOk());
    std::vector<PageBuffer*> ring = Ring();
    EXPECT_EQ(ring.front(), b);
    EXPECT_EQ(b->owner, nullptr);
    std::vector<int32_t> after;
    for (size_t i = 1; i < ring.size(); ++i) after.push_back(ring[i]->pageNumber);
    EXPECT_EQ(after, kept);
    int32_t page = 0;
    EXPECT_EQ(AllocatePage(f, page, 1), b);   // the discarded number, in the freed buffer
    EXPECT_EQ(page, discarded);
    // Each round closes its file and frees the stack, so the next one starts with a fresh ring and
    // page numbers from 1.
    CloseFileblock(f);
    FreePagestack();
  }
}

TEST_F(PagestackTest, FailedWriteKeepsThePageDirtyAndCached) {
  BuildPagestack(HeapFreeTotal() - 20000);
  CreateFileblock(f, dir / "FW", 40, 1, MakeIndexSpecification({{4, 0}}));
  MakePages(1);
  PageBuffer* b = FetchPage(f, 1, 1);
  SetItem(b, 1, 5, 0, "NEW");
  MarkPageDirty(b);
  FaultPlan plan;
  // The first write after InstallFaultFiles fails, which is the one for this page. The flush does
  // not drop, so b may still be looked at afterwards.
  plan.failWriteNumber = 1;
  InstallFaultFiles(plan);
  FlushFileblock(f, false);
  RemoveFaultFiles();
  EXPECT_FALSE(EngineOk());
  EXPECT_TRUE(b->dirty);
  EXPECT_EQ(ItemKey(b, 1), "NEW");   // not left packed
  // The page is still dirty, so this flush writes it. The drop makes the last fetch read "NEW"
  // from the file and not from the buffer.
  FlushFileblock(f, true);
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(ItemKey(FetchPage(f, 1, 1), 1), "NEW");
}

TEST_F(PagestackTest, DamagedPagesAreRefused) {
  BuildPagestack(HeapFreeTotal() - 20000);
  CreateFileblock(f, dir / "DM", 40, 1, MakeIndexSpecification({{4, 0}}));
  MakePages(2);
  struct Case {
    const char* what;
    std::string bytes;   // written over page 2
  };
  // Each case breaks one rule: a slot has room for 62 items, this index allows keys of 4 bytes,
  // only pages 1 and 2 exist, and a page with leftmost child 0 is a leaf whose items have no
  // children. The second case is cut after one item of 6 + 9 bytes behind the header, 21 bytes in
  // all.
  const Case cases[] = {
      {"count 63", testing::Le16(63)},
      {"key length above KeyLen", testing::PageBytes(0, {{1, 0, "LONGER"}}, 6).substr(0, 21)},
      {"child outside the index", testing::PageBytes(9, {{1, 1, "A"}}, 4)},
      {"leaf item with a child", testing::PageBytes(0, {{1, 2, "A"}}, 4)},
  };
  for (const Case& c : cases) {
    // The page has to leave the cache first, or the fetch would be a hit and the damaged bytes
    // would not be read.
    ForgetFileblockPages(f);
    DosWriteAt(f->IndexFile, SlotPosition(f, 1, 2), c.bytes.size(), c.bytes.data());
    EXPECT_EQ(FetchPage(f, 2, 1), nullptr) << c.what;
    EXPECT_EQ(EngineError(), 10010) << c.what;
  }
  EXPECT_EQ(FetchPage(f, 3, 1), nullptr);   // beyond Allocated
  EXPECT_EQ(EngineError(), 10010);
}

// Pages are found by owner, index and number: two Fileblocks with two indexes each hold
// pages of the same numbers, and every fetch gives the page asked for, from the cache.
TEST_F(PagestackTest, CachedPagesAreToldApartByFileblockIndexAndNumber) {
  BuildPagestack(HeapFreeTotal() - 200000);
  // The test makes 2 * 2 * 3 = 12 pages, so with 16 buffers nothing is evicted and every later
  // read would mean a failed lookup.
  ASSERT_GE(Pagestack().count, 16);
  Fileblock* g = nullptr;
  CreateFileblock(f, dir / "TA", 40, 2, MakeIndexSpecification({{4, 0}, {6, 0}}));
  CreateFileblock(g, dir / "TB", 40, 2, MakeIndexSpecification({{4, 0}, {6, 0}}));
  auto name = [](int which, int index, int page) {
    return std::string(1, static_cast<char>('A' + which)) + std::to_string(index) +
           std::to_string(page);
  };
  Fileblock* both[2] = {f, g};
  for (int which = 0; which < 2; ++which)
    for (int index = 1; index <= 2; ++index)
      for (int p = 1; p <= 3; ++p) {
        int32_t page = 0;
        PageBuffer* b = AllocatePage(both[which], page, index);
        ASSERT_NE(b, nullptr);
        // Each index of each Fileblock numbers its own pages from 1, which is what makes the
        // numbers collide. The key tells them apart: "B23" is page 3 of index 2 in the second
        // Fileblock.
        ASSERT_EQ(page, p);
        SetPageCount(b, 1);
        SetPageLeftmost(b, 0);
        SetItem(b, 1, p, 0, name(which, index, p));
        MarkPageDirty(b);
      }
  int64_t reads = Pagestack().pageReads;
  for (int round = 0; round < 2; ++round)
    for (int which = 0; which < 2; ++which)
      for (int index = 1; index <= 2; ++index)
        for (int p = 3; p >= 1; --p) {
          PageBuffer* b = FetchPage(both[which], p, index);
          ASSERT_NE(b, nullptr);
          EXPECT_EQ(ItemKey(b, 1), name(which, index, p));
        }
  EXPECT_EQ(Pagestack().pageReads, reads);
  // Forgetting one index of one Fileblock leaves every other page cached.
  FlushFileblock(g, false);
  ForgetIndexPages(g, 1);
  EXPECT_EQ(ItemKey(FetchPage(g, 2, 2), 1), name(1, 2, 2));
  EXPECT_EQ(ItemKey(FetchPage(f, 2, 1), 1), name(0, 1, 2));
  EXPECT_EQ(Pagestack().pageReads, reads);
  EXPECT_EQ(ItemKey(FetchPage(g, 2, 1), 1), name(1, 1, 2));
  EXPECT_EQ(Pagestack().pageReads, reads + 1);
  FlushFileblock(f, true);
  CloseFileblock(g);
}

// Evictions and fetches in a long mixed run read exactly the pages that a least recently
// used ring of eight would miss, and always give the page asked for.
TEST_F(PagestackTest, LongRunOfFetchesMissesExactlyAsTheRingOrderSays) {
  BuildPagestack(HeapFreeTotal() - 20000);
  ASSERT_EQ(Pagestack().count, 8);
  CreateFileblock(f, dir / "LR", 40, 1, MakeIndexSpecification({{4, 0}}));
  MakePages(20);
  // It starts empty because MakePages dropped its pages, so the first use of every page counts as
  // a miss.
  std::vector<int> recent;   // the model: most recently used last
  int64_t misses = 0;
  int64_t reads = Pagestack().pageReads;
  uint32_t seed = 12345;
  for (int step = 0; step < 3000; ++step) {
    // The multiplication wraps at 32 bits as unsigned arithmetic may. The page comes from the
    // upper half, since the low bits of such a generator repeat quickly; the first step gives
    // 54236 % 20 + 1 = page 17.
    seed = seed * 1103515245u + 12345u;
    int p = 1 + static_cast<int>((seed >> 16) % 20);
    auto at = std::find(recent.begin(), recent.end(), p);
    if (at == recent.end()) {
      ++misses;
      // The model evicts only when all eight places are taken, as the ring uses up its free
      // buffers first.
      if (recent.size() == 8) recent.erase(recent.begin());
    } else {
      recent.erase(at);
    }
    recent.push_back(p);
    PageBuffer* b = FetchPage(f, p, 1);
    ASSERT_NE(b, nullptr) << step;
    ASSERT_EQ(ItemKey(b, 1), "P" + std::to_string(p)) << step;
    if (step % 7 == 0) MarkPageDirty(b);   // written back when evicted
  }
  EXPECT_EQ(Pagestack().pageReads - reads, misses);
  FlushFileblock(f, true);
  EXPECT_TRUE(EngineOk());
}

}  // namespace
}  // namespace talwyn
