// The heap budget: one count of bytes in use against a settable total.
#include "platform/heap.h"

#include <cstdlib>

namespace talwyn {
namespace {

struct HeapState {
  int64_t budget = DefaultHeapBudget;
  int64_t used = 0;
};

HeapState& State() {
  // Never destroyed: exit procedures may still run while statics are torn down.
  static HeapState& state = *new HeapState;
  return state;
}

}  // namespace

void SetHeapBudget(int64_t bytes) {
  State().budget = bytes < 0 ? 0 : bytes;
  State().used = 0;
}

int64_t HeapBudget() { return State().budget; }
int64_t HeapFreeTotal() { return State().budget - State().used; }
int64_t HeapLargestBlock() { return HeapFreeTotal(); }

bool HeapReserve(int64_t bytes) {
  if (bytes < 0 || bytes > HeapFreeTotal()) return false;
  State().used += bytes;
  return true;
}

void HeapRelease(int64_t bytes) {
  if (bytes <= 0) return;
  // Releasing more than is in use would make memory out of nothing: stop at empty.
  State().used = bytes > State().used ? 0 : State().used - bytes;
}

void* HeapAllocate(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(INT64_MAX)) return nullptr;
  if (!HeapReserve(static_cast<int64_t>(bytes))) return nullptr;
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (!block) HeapRelease(static_cast<int64_t>(bytes));
  return block;
}

void HeapFree(void* block, std::size_t bytes) {
  if (!block) return;
  std::free(block);
  HeapRelease(static_cast<int64_t>(bytes));
}

}  // namespace talwyn
