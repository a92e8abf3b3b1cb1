// The list of byte ranges a Net-FileBlock holds: nodes of 16 entries, new entries in the
// first node, a full first node gets a fresh one in front. Nodes count against the heap.
#include <new>

#include "net/drivers.h"
#include "net/locking.h"
#include "platform/heap.h"

namespace talwyn {

namespace {

bool SameEntry(const LockEntry& a, const LockEntry& b) {
  return a.handle == b.handle && a.offset == b.offset && a.length == b.length;
}

void FreeNode(LockListNode* node) {
  node->~LockListNode();
  HeapFree(node, sizeof(LockListNode));
}

}  // namespace

bool AddLockEntry(NetRecord& net, const LockEntry& entry) {
  LockListNode* first = net.LockList;
  if (!first || first->count >= LockListNodeItems) {
    void* block = HeapAllocate(sizeof(LockListNode));
    if (!block) {
      SetEngineError(10398);
      return false;
    }
    LockListNode* node = new (block) LockListNode{};
    node->next = first;
    net.LockList = node;
    first = node;
  }
  first->items[first->count++] = entry;
  return true;
}

void RemoveLockEntry(NetRecord& net, const LockEntry& entry) {
  LockListNode* first = net.LockList;
  for (LockListNode* node = first; node; node = node->next) {
    for (int i = 0; i < node->count; ++i) {
      if (!SameEntry(node->items[i], entry)) continue;
      // The last entry of the first node fills the gap, so only the first node shrinks.
      node->items[i] = first->items[first->count - 1];
      first->items[first->count - 1] = LockEntry{};
      --first->count;
      if (first->count == 0) {
        net.LockList = first->next;
        FreeNode(first);
      }
      return;
    }
  }
}

void ReleaseLockList(NetRecord& net) {
  LockListNode* node = net.LockList;
  while (node) {
    for (int i = 0; i < node->count; ++i)
      NetUnlockRegion(node->items[i].handle, node->items[i].offset, node->items[i].length);
    LockListNode* next = node->next;
    FreeNode(node);
    node = next;
  }
  net.LockList = nullptr;
}

int LockListCount(const NetRecord& net) {
  int n = 0;
  for (const LockListNode* node = net.LockList; node; node = node->next) n += node->count;
  return n;
}

}  // namespace talwyn
