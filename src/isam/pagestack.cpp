// The Pagestack ring, page fetch and write-back, and the page layout in a buffer.
#include "isam/pagestack.h"

#include <algorithm>
#include <cstring>

#include "isam/bytes.h"
#include "isam/fileblock.h"
#include "isam/journal.h"
#include "isam/search.h"
#include "platform/heap.h"

namespace talwyn {

constinit PagestackState ThePagestack;

std::string ItemKey(const PageBuffer* b, int i) {
  int length = 0;
  const uint8_t* key = ItemKeyBytes(b, i, length);
  return std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(length));
}
void SetItem(PageBuffer* b, int i, int32_t record, int32_t child, const std::string& key) {
  uint8_t* at = b->bytes + PageItemOffset(i);
  PutLe32(at, record);
  PutLe32(at + 4, child);
  size_t length = key.size() > MaxKeyLen ? MaxKeyLen : key.size();
  at[8] = static_cast<uint8_t>(length);
  std::memcpy(at + 9, key.data(), length);
}
namespace {

// The lookup table's home slot of a page: the owner's address, the page and the index
// mixed by one multiplication, the high bits taken.
inline uint32_t LookupHome(const Fileblock* f, int32_t page, int index) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(f)) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(page)) << 8) ^
               static_cast<uint64_t>(index);
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 40) & Pagestack().lookupMask;
}

inline bool Holds(const PageBuffer* b, const Fileblock* f, int32_t page, int index) {
  return b->owner == f && b->pageNumber == page && b->index == index;
}

void LookupInsert(PageBuffer* b) {
  PagestackState& ps = Pagestack();
  uint32_t i = LookupHome(b->owner, b->pageNumber, b->index);
  while (ps.lookup[i] != nullptr) i = (i + 1) & ps.lookupMask;
  ps.lookup[i] = b;
}

// Removal by shifting back the entries after the hole that may move into it, so probes
// never need markers of removed entries.
void LookupRemove(PageBuffer* b) {
  PagestackState& ps = Pagestack();
  const uint32_t mask = ps.lookupMask;
  uint32_t i = LookupHome(b->owner, b->pageNumber, b->index);
  while (ps.lookup[i] != b) {
    if (ps.lookup[i] == nullptr) return;   // not listed: nothing to take out
    i = (i + 1) & mask;
  }
  for (uint32_t j = (i + 1) & mask; ps.lookup[j] != nullptr; j = (j + 1) & mask) {
    PageBuffer* moved = ps.lookup[j];
    uint32_t home = LookupHome(moved->owner, moved->pageNumber, moved->index);
    if (((j - home) & mask) >= ((j - i) & mask)) {
      ps.lookup[i] = moved;
      i = j;
    }
  }
  ps.lookup[i] = nullptr;
}

// The owner's dirty list follows the dirty flag: every change of the flag goes through
// these two.
void SetDirty(PageBuffer* b) {
  if (b->dirty || !b->owner) return;
  b->dirty = true;
  Fileblock* f = b->owner;
  b->dirtyPrevious = nullptr;
  b->dirtyNext = f->DirtyPages;
  if (f->DirtyPages) f->DirtyPages->dirtyPrevious = b;
  f->DirtyPages = b;
}

void SetClean(PageBuffer* b) {
  if (!b->dirty) return;
  b->dirty = false;
  Fileblock* f = b->owner;
  if (!f) return;
  if (b->dirtyPrevious) b->dirtyPrevious->dirtyNext = b->dirtyNext;
  else if (f->DirtyPages == b) f->DirtyPages = b->dirtyNext;
  if (b->dirtyNext) b->dirtyNext->dirtyPrevious = b->dirtyPrevious;
  b->dirtyPrevious = b->dirtyNext = nullptr;
}

}  // namespace

PageBuffer* CachedPage(const Fileblock* f, int32_t page, int index) {
  PagestackState& ps = Pagestack();
  if (ps.count == 0) return nullptr;
  for (uint32_t i = LookupHome(f, page, index);; i = (i + 1) & ps.lookupMask) {
    PageBuffer* b = ps.lookup[i];
    if (b == nullptr || Holds(b, f, page, index)) return b;
  }
}

void ClaimPage(PageBuffer* b, Fileblock* f, int32_t page, int index) {
  if (b->owner) ReleasePage(b);
  b->owner = f;
  b->pageNumber = page;
  b->index = static_cast<uint8_t>(index);
  b->dirty = false;
  b->journaled = false;
  RenewStamp(b);
  LookupInsert(b);
  b->ownerPrevious = nullptr;
  b->ownerNext = f->CachedPages;
  if (f->CachedPages) f->CachedPages->ownerPrevious = b;
  f->CachedPages = b;
}

void ReleasePage(PageBuffer* b) {
  SetClean(b);
  Fileblock* f = b->owner;
  if (f) {
    LookupRemove(b);
    if (b->ownerPrevious) b->ownerPrevious->ownerNext = b->ownerNext;
    else if (f->CachedPages == b) f->CachedPages = b->ownerNext;
    if (b->ownerNext) b->ownerNext->ownerPrevious = b->ownerPrevious;
    b->ownerPrevious = b->ownerNext = nullptr;
  }
  b->owner = nullptr;
  b->dirty = false;
  b->journaled = false;
  RenewStamp(b);
}

void MarkPageJournaled(PageBuffer* b) {
  if (b->journaled) return;
  b->journaled = true;
}

int BuildPagestack(int64_t reserve) {
  ClearEngineStatus();
  PagestackState& ps = Pagestack();
  if (ps.count > 0) FreePagestack();
  PageBuffer* first = nullptr;
  PageBuffer* last = nullptr;
  int built = 0;
  while (HeapFreeTotal() >= reserve + PageBufferHeapBytes &&
         HeapLargestBlock() >= PageBufferHeapBytes && HeapReserve(PageBufferHeapBytes)) {
    auto* b = new PageBuffer{};
    std::memset(b->bytes, 0, sizeof b->bytes);
    if (!first) first = b;
    if (last) {
      last->next = b;
      b->previous = last;
    }
    last = b;
    ++built;
  }
  if (built < MaxHeight) {
    for (PageBuffer* b = first; b;) {
      PageBuffer* next = b->next;
      delete b;
      HeapRelease(PageBufferHeapBytes);
      b = next;
    }
    SetEngineError(10000);
    return 0;
  }
  last->next = first;
  first->previous = last;
  ps.head = first;
  ps.count = built;
  uint32_t slots = 16;
  while (slots < 2u * static_cast<uint32_t>(built)) slots *= 2;
  ps.lookup.assign(slots, nullptr);
  ps.lookupMask = slots - 1;
  ps.flushOrder.reserve(static_cast<size_t>(built));
  return built;
}

void FreePagestack() {
  PagestackState& ps = Pagestack();
  // Fileblocks still open keep no list of buffers, and no cursor on one, that is about to go.
  for (OpenFileblockNode* node = OpenFileblocks().head; node; node = node->next) {
    node->fileblock->CachedPages = nullptr;
    node->fileblock->DirtyPages = nullptr;
    ForgetPathBuffers(node->fileblock);
  }
  PageBuffer* b = ps.head;
  for (int i = 0; i < ps.count; ++i) {
    PageBuffer* next = b->next;
    b->owner = nullptr;
    b->dirty = false;
    delete b;
    HeapRelease(PageBufferHeapBytes);
    b = next;
  }
  ps.head = nullptr;
  ps.count = 0;
  ps.lookup.clear();
  ps.lookupMask = 0;
}

inline void TouchPageInline(PageBuffer* b) {
  PagestackState& ps = Pagestack();
  b->touched = ++ps.clock;
  PageBuffer* newest = ps.head->previous;
  if (b == newest) return;
  if (b == ps.head) {
    ps.head = b->next;
    return;
  }
  b->previous->next = b->next;
  b->next->previous = b->previous;
  newest->next = b;
  b->previous = newest;
  b->next = ps.head;
  ps.head->previous = b;
}
void TouchPage(PageBuffer* b) { TouchPageInline(b); }

void SinkFreeBuffers() {
  PagestackState& ps = Pagestack();
  PageBuffer* b = ps.head;
  int count = ps.count;
  for (int i = 0; i < count; ++i) {
    PageBuffer* next = b->next;
    if (b->owner) TouchPage(b);
    b = next;
  }
}

// SinkFreeBuffers after one buffer was freed, without visiting the others: every free
// buffer already lies at the least recently used end (each release either takes the head
// or sinks), so the freed buffer becomes the head and every owned buffer keeps its place.
// Only the order of the free buffers among themselves, which hold nothing, differs.
void SinkFreeBuffer(PageBuffer* b) {
  PagestackState& ps = Pagestack();
  if (b == ps.head) return;
  if (b == ps.head->previous) {   // the newest: the ring turns back by one
    ps.head = b;
    return;
  }
  b->previous->next = b->next;
  b->next->previous = b->previous;
  b->next = ps.head;
  b->previous = ps.head->previous;
  ps.head->previous->next = b;
  ps.head->previous = b;
  ps.head = b;
}

void ClearJournalMarksOf(const Fileblock* f) {
  for (PageBuffer* b = f->CachedPages; b; b = b->ownerNext) b->journaled = false;
}

// Both move whole full-width items (a fixed size: a few register moves, no call), so the
// bytes after an item's first KeyLen + 9 take whatever follows it, which no reader looks
// at. A packed place never lies above the item's full-width place, so packing upwards
// writes nothing into an item still to be moved, unpacking downwards reads nothing already
// moved, and no move reaches past the full-width layout.
void PackPage(PageBuffer* b, int keyLen) {
  if (keyLen >= MaxKeyLen) return;
  int count = PageCount(b);
  if (count > PageSize) count = PageSize;
  const int width = keyLen + 9;
  for (int i = 2; i <= count; ++i)
    std::memmove(b->bytes + PageHeaderBytes + (i - 1) * width, b->bytes + PageItemOffset(i),
                 ItemWidth);
}

void UnpackPage(PageBuffer* b, int keyLen) {
  if (keyLen >= MaxKeyLen) return;
  int count = PageCount(b);
  if (count > PageSize) count = PageSize;
  const int width = keyLen + 9;
  for (int i = count; i >= 2; --i)
    std::memmove(b->bytes + PageItemOffset(i), b->bytes + PageHeaderBytes + (i - 1) * width,
                 ItemWidth);
}

namespace {

// Write-ahead: commits the owner's journal when the buffer's before-image (or the free-chain
// link it replaced) is in the journal but not yet on the disk. Private and shared alike.
bool JournalReachesDiskFirst(PageBuffer* b) {
  Fileblock* f = b->owner;
  if (!(f->SaveMode && b->journaled)) return true;
  CommitChangeJournal(f);
  return Engine().EngineOk;
}

// The entry order of two items of one page buffer (as CompareEntryBytes), eight key bytes
// at a time: every read of a page compares each item with the one before it. The words
// may reach past a key into the item after it, or the buffer's spare tail, never beyond.
int CompareItemsOfPage(const uint8_t* a, const uint8_t* b, bool duplicates) {
  const int c = CompareKeyWords(a + 9, a[8], b + 9, b[8]);
  if (c != 0 || !duplicates) return c;
  const int32_t ra = GetLe32(a), rb = GetLe32(b);
  return ra == rb ? 0 : (ra < rb ? -1 : 1);
}

// A page read from the file must fit its index: item count, key lengths, children in the
// index (all zero in a leaf, none zero above), items in rising order, and a root that is
// a leaf holds every entry of the index. One pass over the items.
bool PageSound(const PageBuffer* b, const KeySection& s, bool isRoot) {
  const int count = PageCount(b);
  if (count > PageSize || (count == 0 && !isRoot)) return false;
  const int32_t leftmost = PageLeftmost(b);
  if (leftmost < 0 || leftmost > s.Allocated) return false;
  if (isRoot && leftmost == 0 && count != s.EntryCount) return false;
  const uint8_t* previous = nullptr;
  for (int i = 1; i <= count; ++i) {
    const uint8_t* item = b->bytes + PageItemOffset(i);
    const int length = item[8];
    if (length > s.KeyLen) return false;
    const int32_t child = GetLe32(item + 4);
    if (leftmost == 0 ? child != 0 : (child < 1 || child > s.Allocated)) return false;
    if (previous && CompareItemsOfPage(previous, item, s.AllowDuplicates) >= 0) return false;
    previous = item;
  }
  return true;
}

}  // namespace

void FlushPage(PageBuffer* b, bool keepPacked) {
  Fileblock* f = b->owner;
  if (!JournalReachesDiskFirst(b)) return;
  const KeySection& s = f->Sections[b->index];
  PackPage(b, s.KeyLen);
  DosWriteAt(f->IndexFile, SlotPosition(f, b->index, b->pageNumber),
             PackedPageBytes(PageCount(b), s.KeyLen), b->bytes);
  if (Engine().EngineOk) {
    SetClean(b);
    Pagestack().pageWrites++;
  }
  if (!Engine().EngineOk || !keepPacked) UnpackPage(b, s.KeyLen);
  else RenewStamp(b);   // left packed for the buffer's next page: no cursor may read it
}

namespace {

[[gnu::noinline]] PageBuffer* NoPage(int code) {
  SetEngineError(code);
  return nullptr;
}

// A miss: the least recently used buffer (written first when dirty) takes the page from the
// file, checked once there.
[[gnu::noinline]] PageBuffer* ReadPage(Fileblock* f, int32_t page, int index) {
  PagestackState& ps = Pagestack();
  const KeySection& s = f->Sections[index];
  PageBuffer* b = ps.head;
  if (b->owner && b->dirty) {
    FlushPage(b, true);
    if (!Engine().EngineOk) return nullptr;
  }
  ReleasePage(b);
  DosReadAt(f->IndexFile, SlotPosition(f, index, page), s.SlotSize, b->bytes);
  if (!Engine().EngineOk) return nullptr;
  ps.pageReads++;
  if (PageCount(b) > PageSize) return NoPage(10010);
  UnpackPage(b, s.KeyLen);
  if (!PageSound(b, s, page == s.Root)) return NoPage(10010);
  ClaimPage(b, f, page, index);
  TouchPage(b);
  return b;
}

}  // namespace

// A hit calls nothing (the lookup and the ring's move are made here), so it saves nothing.
PageBuffer* FetchPage(Fileblock* f, int32_t page, int index) {
  ClearEngineStatus();
  PagestackState& ps = Pagestack();
  if (ps.count == 0) return NoPage(10000);
  const KeySection& s = f->Sections[index];
  if (page < 1 || page > s.Allocated || page > f->RowsInFile) return NoPage(10010);
  // The most recently used buffer first: a step or a descent asks for it again and again.
  PageBuffer* b = ps.head->previous;
  if (Holds(b, f, page, index)) return b;
  for (uint32_t i = LookupHome(f, page, index);; i = (i + 1) & ps.lookupMask) {
    b = ps.lookup[i];
    if (b == nullptr) return ReadPage(f, page, index);
    if (Holds(b, f, page, index)) break;
  }
  TouchPageInline(b);
  return b;
}

PageBuffer* AllocatePage(Fileblock* f, int32_t& page, int index) {
  ClearEngineStatus();
  PagestackState& ps = Pagestack();
  if (ps.count == 0) {
    SetEngineError(10000);
    return nullptr;
  }
  PageBuffer* b = ps.head;
  if (b->owner && b->dirty) {
    FlushPage(b, true);
    if (!Engine().EngineOk) return nullptr;
  }
  ReleasePage(b);   // its contents were packed for writing: no longer a cached page
  int32_t number = 0;
  TakeFreeSlot(f, number, index);
  if (!Engine().EngineOk) return nullptr;
  page = number;
  ClaimPage(b, f, number, index);
  TouchPage(b);
  return b;
}

void MarkPageDirty(PageBuffer* b) {
  SetDirty(b);
  RenewStamp(b);
}

void DiscardPage(PageBuffer* b) {
  Fileblock* f = b->owner;
  // The free-chain link goes straight into the slot: the page's before-image must be on
  // the disk before it.
  if (!JournalReachesDiskFirst(b)) return;
  ReleaseSlot(f, b->pageNumber, b->index);
  if (!Engine().EngineOk) return;
  ReleasePage(b);
  SinkFreeBuffer(b);
}

void FlushFileblockPages(Fileblock* f, bool drop) {
  ClearEngineStatus();
  // The dirty pages go out in ring order, least recently used first, as a walk of the ring
  // would write them; the owner's dirty list only spares visiting the other buffers.
  std::vector<PageBuffer*>& dirty = Pagestack().flushOrder;
  dirty.clear();
  for (PageBuffer* b = f->DirtyPages; b; b = b->dirtyNext) dirty.push_back(b);
  std::sort(dirty.begin(), dirty.end(),
            [](const PageBuffer* a, const PageBuffer* b) { return a->touched < b->touched; });
  for (PageBuffer* b : dirty) {
    FlushPage(b, drop);
    if (!Engine().EngineOk) return;
  }
  if (!drop || !f->CachedPages) return;
  while (f->CachedPages) ReleasePage(f->CachedPages);
  SinkFreeBuffers();
}

void FlushFileblock(Fileblock* f, bool drop) {
  FlushFileblockPages(f, drop);
  if (!Engine().EngineOk) return;
  for (int k = 1; k <= f->IndexCount; ++k) {
    KeySection& s = f->Sections[k];
    if (!s.HeaderDirty) continue;
    StoreSectionHeader(f, k, 0);
    if (!Engine().EngineOk) return;
    s.HeaderDirty = false;
    s.HeaderWritten = true;
  }
}

namespace {
void Forget(Fileblock* f, int index) {
  bool any = false;
  for (PageBuffer* b = f->CachedPages; b;) {
    PageBuffer* next = b->ownerNext;
    if (index == 0 || b->index == index) {
      ReleasePage(b);
      any = true;
    }
    b = next;
  }
  if (any) SinkFreeBuffers();
}
}  // namespace

void ForgetFileblockPages(Fileblock* f) { Forget(f, 0); }
void ForgetIndexPages(Fileblock* f, int index) { Forget(f, index); }

}  // namespace talwyn
