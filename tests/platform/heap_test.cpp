// The heap budget: reservations within the budget, refusals that count nothing, releases
// that never make memory out of nothing, and counted allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/heap.h"

namespace talwyn {
namespace {

// Checks the heap budget as a running count: a test sets a budget, reserves, allocates or
// releases, and compares the free total afterwards. The budget outlives a test, so the fixture
// puts the default back after each one. A refused request has to leave the count as it was.
class HeapTest : public ::testing::Test {
 protected:
  void TearDown() override { SetHeapBudget(DefaultHeapBudget); }
};

TEST_F(HeapTest, DefaultIs640K) {
  SetHeapBudget(DefaultHeapBudget);
  EXPECT_EQ(HeapBudget(), 655360);
  EXPECT_EQ(HeapFreeTotal(), 655360);
  EXPECT_EQ(HeapLargestBlock(), 655360);
}

TEST_F(HeapTest, ReserveAndRelease) {
  SetHeapBudget(10000);
  struct Step { char op; int64_t bytes; bool ok; int64_t freeAfter; };
  // The rows run in order on one budget, each starting from what the row before left. With 6000
  // free, 6001 is refused and 6000 fits exactly; later 3000 free plus a release of 99999 stops at
  // 10000.
  const Step steps[] = {
      {'r', 4000, true, 6000},  {'r', 6001, false, 6000}, {'r', 6000, true, 0},
      {'r', 1, false, 0},       {'r', 0, true, 0},        {'f', 3000, true, 3000},
      {'r', -5, false, 3000},   {'f', -5, true, 3000},    {'f', 99999, true, 10000},
  };
  for (const Step& s : steps) {
    if (s.op == 'r') EXPECT_EQ(HeapReserve(s.bytes), s.ok) << s.bytes;
    else HeapRelease(s.bytes);
    EXPECT_EQ(HeapFreeTotal(), s.freeAfter) << s.op << s.bytes;
    EXPECT_EQ(HeapLargestBlock(), s.freeAfter);
  }
  HeapReserve(500);
  SetHeapBudget(2000);                        // a new budget starts unused
  EXPECT_EQ(HeapFreeTotal(), 2000);
}

TEST_F(HeapTest, AllocationsAreCountedAndZeroed) {
  SetHeapBudget(5000);
  auto* block = static_cast<unsigned char*>(HeapAllocate(4000));
  ASSERT_NE(block, nullptr);
  unsigned char zeros[4000] = {};
  EXPECT_EQ(std::memcmp(block, zeros, sizeof zeros), 0);
  EXPECT_EQ(HeapFreeTotal(), 1000);
  EXPECT_EQ(HeapAllocate(1001), nullptr);
  EXPECT_EQ(HeapFreeTotal(), 1000);
  HeapFree(block, 4000);
  EXPECT_EQ(HeapFreeTotal(), 5000);
  HeapFree(nullptr, 4000);                    // nothing to give back
  EXPECT_EQ(HeapFreeTotal(), 5000);
  // A request for no bytes still gives a pointer, so null keeps meaning a refusal.
  void* empty = HeapAllocate(0);
  EXPECT_NE(empty, nullptr);
  HeapFree(empty, 0);
}

}  // namespace
}  // namespace talwyn
