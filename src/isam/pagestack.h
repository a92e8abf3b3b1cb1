// The Pagestack: one process-wide ring of index page buffers shared by all open Fileblocks,
// least recently used first, with write-back of dirty pages. A lookup table beside the ring
// finds the buffer of a (Fileblock, index, page) at once, and each Fileblock lists its own
// buffers and its dirty ones, so flushes and forgets do not walk the whole ring. Also the index file's page
// layout (packing items to the index's KeyLen) and the per-Fileblock and per-index flush
// and forget operations the network layer uses when another workstation changed an index.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/datafile.h"

namespace talwyn {

constexpr int ItemWidth = 4 + 4 + 1 + MaxKeyLen;   // full-width item in memory: 39 bytes
constexpr int PageHeaderBytes = 6;                 // item count, leftmost child
constexpr int FullPageBytes = PageHeaderBytes + PageSize * ItemWidth;   // 2424
// Budget counted per buffer (items, links and flags), so 20000 bytes give 8 buffers.
constexpr int PageBufferHeapBytes = 2442;

inline int32_t SlotSizeForKeyLen(int keyLen) { return 6 + PageSize * (keyLen + 9); }
// The key length whose page slot has this size, or 0 when none has (an index header's slot
// size as read from the file: checked before any arithmetic on it).
inline int KeyLenOfSlotSize(int32_t slotSize) {
  if (slotSize < SlotSizeForKeyLen(1) || slotSize > SlotSizeForKeyLen(MaxKeyLen)) return 0;
  if ((slotSize - 6) % PageSize != 0) return 0;
  return (slotSize - 6) / PageSize - 9;
}
inline int PackedPageBytes(int count, int keyLen) { return 6 + count * (keyLen + 9); }

// One page buffer. `bytes` holds the page in the full-width layout: count (2), leftmost
// child (4), then 62 items of record (4), child (4), key length (1), key (30); packed, the
// items lie at KeyLen + 9 bytes each, as on disk. The spare tail holds a journal record's
// page number and leftmost child.
struct PageBuffer {
  uint8_t bytes[FullPageBytes + 16];
  Fileblock* owner = nullptr;
  int32_t pageNumber = 0;
  bool dirty = false;
  bool journaled = false;
  uint8_t index = 0;
  PageBuffer* previous = nullptr;
  PageBuffer* next = nullptr;
  // The owner's list of its buffers (Fileblock::CachedPages), in no particular order.
  PageBuffer* ownerPrevious = nullptr;
  PageBuffer* ownerNext = nullptr;
  // The owner's list of its dirty buffers (Fileblock::DirtyPages): a buffer is on it
  // exactly while it is dirty.
  PageBuffer* dirtyPrevious = nullptr;
  PageBuffer* dirtyNext = nullptr;
  uint64_t touched = 0;   // Pagestack clock at the last TouchPage: the ring order of owned buffers
  // Renewed (from the Pagestack's stamp clock, so never seen twice) whenever the buffer
  // takes or gives up a page, is marked dirty or is left packed. A cursor that noted the
  // stamp may use the buffer without a lookup while the stamp holds: the buffer then still
  // holds the same page of the same index, unchanged.
  uint64_t stamp = 0;
};

struct PagestackState {
  PageBuffer* head = nullptr;   // least recently used; head->previous most recently used
  int count = 0;
  int64_t pageReads = 0;        // slots read from index files (tests and benchmarks)
  int64_t pageWrites = 0;
  // Open addressing over the owned buffers, keyed by (owner, index, page number); a power
  // of two at least twice the buffer count, so a probe ends after a step or two.
  std::vector<PageBuffer*> lookup;
  uint32_t lookupMask = 0;
  uint64_t clock = 0;
  uint64_t stampClock = 0;
  std::vector<PageBuffer*> flushOrder;   // scratch of FlushFileblockPages
};
extern PagestackState ThePagestack;
inline PagestackState& Pagestack() { return ThePagestack; }
inline void RenewStamp(PageBuffer* b) { b->stamp = ++Pagestack().stampClock; }

// Page fields in the full-width layout (read on every step and descent: inline).
inline int PageItemOffset(int i) { return PageHeaderBytes + (i - 1) * ItemWidth; }
inline int PageCount(const PageBuffer* b) { return GetLe16(b->bytes); }
inline void SetPageCount(PageBuffer* b, int count) { PutLe16(b->bytes, count); }
inline int32_t PageLeftmost(const PageBuffer* b) { return GetLe32(b->bytes + 2); }
inline void SetPageLeftmost(PageBuffer* b, int32_t child) { PutLe32(b->bytes + 2, child); }
// Items 1..count.
inline int32_t ItemRecord(const PageBuffer* b, int i) {
  return GetLe32(b->bytes + PageItemOffset(i));
}
inline int32_t ItemChild(const PageBuffer* b, int i) {
  return GetLe32(b->bytes + PageItemOffset(i) + 4);
}
inline void SetItemChild(PageBuffer* b, int i, int32_t child) {
  PutLe32(b->bytes + PageItemOffset(i) + 4, child);
}
inline const uint8_t* ItemKeyBytes(const PageBuffer* b, int i, int& length) {
  const uint8_t* at = b->bytes + PageItemOffset(i) + 8;
  length = at[0];
  return at + 1;
}
std::string ItemKey(const PageBuffer* b, int i);
void SetItem(PageBuffer* b, int i, int32_t record, int32_t child, const std::string& key);
// The 39 bytes of item i.
inline uint8_t* ItemAt(PageBuffer* b, int i) { return b->bytes + PageItemOffset(i); }
// The child page that holds the keys after item i (0: the leftmost child).
inline int32_t ChildAfter(const PageBuffer* b, int i) {
  return i == 0 ? PageLeftmost(b) : ItemChild(b, i);
}

int BuildPagestack(int64_t reserve);
void FreePagestack();
PageBuffer* FetchPage(Fileblock* f, int32_t page, int index);   // nullptr on failure
PageBuffer* AllocatePage(Fileblock* f, int32_t& page, int index);
void MarkPageDirty(PageBuffer* b);
// The journaled flag: set only through this.
void MarkPageJournaled(PageBuffer* b);
// The buffer holding that page of that index, or nullptr; the ring order is not changed.
PageBuffer* CachedPage(const Fileblock* f, int32_t page, int index);
// A buffer takes a page (it must hold none) or gives its page up (owner nil, not dirty,
// not journaled). Every change of a buffer's owner, page or index goes through these.
void ClaimPage(PageBuffer* b, Fileblock* f, int32_t page, int index);
void ReleasePage(PageBuffer* b);
void DiscardPage(PageBuffer* b);
void FlushPage(PageBuffer* b, bool keepPacked);
void TouchPage(PageBuffer* b);
// What a FetchPage hit does to the ring: the buffer becomes the most recently used.
inline void TouchAsFetched(PageBuffer* b) {
  if (b != Pagestack().head->previous) TouchPage(b);
}
void SinkFreeBuffers();
// The same after freeing the one buffer b (every other free buffer lies at the old end).
void SinkFreeBuffer(PageBuffer* b);
// The journaled marks of one Fileblock's buffers only: its journal was committed, another
// Fileblock's change may still wait for its own.
void ClearJournalMarksOf(const Fileblock* f);
void FlushFileblockPages(Fileblock* f, bool drop);
void FlushFileblock(Fileblock* f, bool drop);
void ForgetFileblockPages(Fileblock* f);
void ForgetIndexPages(Fileblock* f, int index);
void PackPage(PageBuffer* b, int keyLen);
void UnpackPage(PageBuffer* b, int keyLen);

}  // namespace talwyn
