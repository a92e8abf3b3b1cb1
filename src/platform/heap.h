// The heap budget: the memory decisions of the programs ("free memory", "largest free
// block", HeapHas) are made against one budget, 640 KB by default. Engine buffers, Fileblock
// descriptors and screen copies are counted against it, so the page stack keeps its size.
#pragma once
#include <cstddef>
#include <cstdint>

namespace talwyn {

constexpr int64_t DefaultHeapBudget = 640 * 1024;

void SetHeapBudget(int64_t bytes);   // resets the use to 0
int64_t HeapBudget();
int64_t HeapFreeTotal();             // budget minus bytes in use
int64_t HeapLargestBlock();          // the budget has no fragments: same as HeapFreeTotal
bool HeapReserve(int64_t bytes);     // counts bytes as used; false (nothing counted) when over
void HeapRelease(int64_t bytes);

// Zero-filled allocation counted against the budget; nullptr when it does not fit.
void* HeapAllocate(std::size_t bytes);
void HeapFree(void* block, std::size_t bytes);

}  // namespace talwyn
