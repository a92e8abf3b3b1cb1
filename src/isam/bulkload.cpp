// Record blocks appended to a data file, and an index built bottom-up from sorted entries.
//
// The shape of a loaded tree, for n items on a level: the level has p = ceil((n + 1) / 63)
// pages; p - 1 of its items separate them and go up to the level above, the other
// n - p + 1 are spread over the p pages, the first ones taking one more. With p >= 2 each
// page gets at least 31 and at most 62; the level above has n' = p - 1 items, and one page
// (the root) ends the climb. Entries arrive in key order: each goes to the current leaf
// until that leaf has its share; the next entry then separates the leaf from the following
// one and climbs the same way, carrying the number of the page that opens after it.
#include "isam/bulkload.h"

#include <cstring>

#include "isam/bytes.h"
#include "isam/pagestack.h"
#include "isam/search.h"
#include "platform/heap.h"

namespace talwyn {

namespace {

constexpr int CannotLoad = 10176;
constexpr int NoHeapForPages = 10411;
constexpr int ItemsPerLevelStep = PageSize + 1;   // 62 items and one separator per page

// Pages of each level of a loaded tree of `entries` entries; the number of levels, or 0
// for an empty tree or one deeper than MaxHeight (-1).
int PlanLevels(int32_t entries, int32_t pages[MaxHeight]) {
  int levels = 0;
  int64_t n = entries;
  while (n > 0) {
    if (levels == MaxHeight) return -1;
    const int64_t p = (n + ItemsPerLevelStep) / ItemsPerLevelStep;   // ceil((n + 1) / 63)
    pages[levels++] = static_cast<int32_t>(p);
    if (p == 1) break;
    n = p - 1;
  }
  return levels;
}

int ItemBytes(const IndexLoad& load) { return load.keyLen + 9; }

int Share(const IndexLoadLevel& l) { return l.opened <= l.extra ? l.base + 1 : l.base; }

bool Misuse() {
  SetEngineError(CannotLoad);
  return false;
}

// A fresh page of the level: a new page number, no items, the leftmost child given.
bool OpenPage(IndexLoad& load, IndexLoadLevel& l, int32_t leftmost) {
  int32_t number = 0;
  TakeFreeSlot(load.f, number, load.index);
  if (!Engine().EngineOk) return false;
  l.number = number;
  l.count = 0;
  l.opened++;
  PutLe32(l.page + 2, leftmost);
  return true;
}

bool WritePage(IndexLoad& load, IndexLoadLevel& l) {
  PutLe16(l.page, l.count);
  DosWriteAt(load.f->IndexFile, SlotPosition(load.f, load.index, l.number),
             PackedPageBytes(l.count, load.keyLen), l.page);
  return Engine().EngineOk;
}

// The item goes into the current page of level `at`, or, when that page has its share,
// separates it from the next page of the level and climbs.
bool Place(IndexLoad& load, int at, uint8_t* item) {
  const int width = ItemBytes(load);
  for (;; ++at) {
    IndexLoadLevel& l = load.level[at];
    if (l.count < Share(l)) {
      std::memcpy(l.page + PageHeaderBytes + l.count * width, item, static_cast<size_t>(width));
      l.count++;
      return true;
    }
    if (at + 1 >= load.levels || l.opened >= l.pages) return Misuse();
    if (!WritePage(load, l)) return false;
    // The page that opens holds what follows the item; the item points at it from above.
    if (!OpenPage(load, l, GetLe32(item + 4))) return false;
    PutLe32(item + 4, l.number);
  }
}

// Whole rows for every page the load takes, at once: the zero-filled rows that TakeFreeSlot
// would append one by one. Anything past the present rows belongs to no row and goes.
// With a free chain TakeFreeSlot takes its pages and grows the file as it must.
bool GrowRows(Fileblock* f, int index, int64_t pagesNeeded) {
  const KeySection& s = f->Sections[index];
  if (s.FreeHead != NoFreeSlot) return true;
  const int64_t rows = int64_t(s.Allocated) + pagesNeeded;
  if (rows <= f->RowsInFile) return true;
  if (rows >= INT32_MAX) return Misuse();
  DosWriteAt(f->IndexFile, int64_t(f->RowsInFile + 1) * f->RowSize, 0, nullptr);
  if (Engine().EngineOk) DosWriteAt(f->IndexFile, (rows + 1) * f->RowSize, 0, nullptr);
  if (!Engine().EngineOk) return false;
  f->RowsInFile = static_cast<int32_t>(rows);
  return true;
}

}  // namespace

void AppendRecords(Fileblock* f, const void* records, int32_t count) {
  ClearEngineStatus();
  if (f == nullptr || f->Sections.empty()) {
    SetEngineError(10080);
    return;
  }
  if (count <= 0) return;
  KeySection& s = f->Sections[0];
  const int32_t length = RecordLength(f);
  const auto* bytes = static_cast<const uint8_t*>(records);
  if (f->SaveMode || s.FreeHead != NoFreeSlot) {
    for (int32_t i = 0; i < count; ++i) {
      int32_t number = 0;
      InsertRecord(f, number, bytes + int64_t(i) * length);
      if (!Engine().EngineOk) return;
    }
    return;
  }
  if (count > INT32_MAX - s.Allocated) {   // no sound file holds so many
    SetEngineError(10430);
    return;
  }
  MarkFileblockModified(f);
  if (!Engine().EngineOk) return;
  DosWriteAt(f->DataFile, SlotPosition(f, 0, s.Allocated + 1), int64_t(count) * length, bytes);
  if (!Engine().EngineOk) return;
  s.Allocated += count;
  s.HeaderDirty = true;
  s.FromFreeChain = false;
}

int64_t IndexLoadHeapBytes(const Fileblock* f, int index, int32_t entries) {
  int32_t pages[MaxHeight];
  const int levels = PlanLevels(entries, pages);
  if (levels <= 0 || index < 1 || index > f->IndexCount) return 0;
  return int64_t(levels) * f->Sections[index].SlotSize;
}

void BeginIndexLoad(IndexLoad& load, Fileblock* f, int index, int32_t entries) {
  ClearEngineStatus();
  load = IndexLoad{};
  if (!CheckIndexNumber(f, index, CannotLoad)) return;
  KeySection& s = f->Sections[index];
  int32_t pages[MaxHeight];
  const int levels = PlanLevels(entries, pages);
  if (f->SaveMode || FilesShared(f) || s.Root != 0 || s.EntryCount != 0 || entries < 0 ||
      levels < 0) {
    Misuse();
    return;
  }
  load.f = f;
  load.index = index;
  load.keyLen = s.KeyLen;
  load.duplicates = s.AllowDuplicates;
  load.entries = entries;
  load.levels = levels;
  MarkFileblockModified(f);
  if (!Engine().EngineOk) return;
  ForgetIndexPages(f, index);   // no buffer may keep an older image of a page written here
  s.PathValid = false;
  if (levels == 0) return;

  load.bufferBytes = static_cast<std::size_t>(IndexLoadHeapBytes(f, index, entries));
  load.buffers = static_cast<uint8_t*>(HeapAllocate(load.bufferBytes));
  if (!load.buffers) {
    load.bufferBytes = 0;
    SetEngineError(NoHeapForPages);
    return;
  }
  int64_t items = entries;
  int64_t allPages = 0;
  for (int at = 0; at < levels; ++at) {
    IndexLoadLevel& l = load.level[at];
    l.page = load.buffers + std::size_t(at) * static_cast<std::size_t>(s.SlotSize);
    l.pages = pages[at];
    const int64_t inPages = items - (l.pages - 1);
    l.base = static_cast<int>(inPages / l.pages);
    l.extra = static_cast<int>(inPages % l.pages);
    items = l.pages - 1;
    allPages += l.pages;
  }
  if (!GrowRows(f, index, allPages)) return;
  for (int at = 0; at < levels; ++at) {
    const int32_t below = at == 0 ? 0 : load.level[at - 1].number;
    if (!OpenPage(load, load.level[at], below)) return;
  }
}

void LoadIndexEntry(IndexLoad& load, int32_t record, const uint8_t* key, int length) {
  if (!Engine().EngineOk) return;
  if (load.loaded >= load.entries || length < 0 || length > load.keyLen) {
    Misuse();
    return;
  }
  uint8_t item[9 + MaxKeyLen] = {0};
  PutLe32(item, record);
  item[8] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(item + 9, key, static_cast<size_t>(length));
  if (load.loaded > 0 &&
      CompareEntryBytes(load.last + 9, load.last[8], GetLe32(load.last), item + 9, length, record,
                        load.duplicates) >= 0) {
    Misuse();
    return;
  }
  std::memcpy(load.last, item, sizeof item);
  load.loaded++;
  Place(load, 0, item);
}

void EndIndexLoad(IndexLoad& load) {
  if (!Engine().EngineOk) return;
  if (load.f == nullptr || load.loaded != load.entries) {
    Misuse();
    return;
  }
  for (int at = 0; at < load.levels; ++at) {
    IndexLoadLevel& l = load.level[at];
    if (l.opened != l.pages || l.count != Share(l)) {
      Misuse();
      return;
    }
    if (!WritePage(load, l)) return;
  }
  KeySection& s = load.f->Sections[load.index];
  s.Root = load.levels > 0 ? load.level[load.levels - 1].number : 0;
  s.EntryCount = load.entries;
  s.HeaderDirty = true;
  s.LeafDepth = 0;
  s.LeafRoot = 0;
}

void ReleaseIndexLoad(IndexLoad& load) {
  if (load.buffers) HeapFree(load.buffers, load.bufferBytes);
  load.buffers = nullptr;
  load.bufferBytes = 0;
}

}  // namespace talwyn
