// Sorting the entries of an index in a heap area, with sorted runs in a scratch file and a
// merge when they do not fit.
#include "rebuild/entry_sort.h"

#include <algorithm>
#include <cstring>

#include "isam/bytes.h"
#include "isam/search.h"

namespace talwyn {

namespace {

// A cursor reads at least this many entries at a time; it bounds how many runs one merge
// pass reads together.
constexpr int64_t MinCursorEntries = 16;
constexpr std::size_t MinAreaBytes = 4096;

int CompareSortEntries(const uint8_t* a, const uint8_t* b) {
  return CompareEntryBytes(a + SortEntryHeader, a[4], GetLe32(a), b + SortEntryHeader, b[4],
                           GetLe32(b), true);
}

uint8_t* EntryAt(EntrySort& s, int64_t i) {
  return s.area + static_cast<std::size_t>(i) * static_cast<std::size_t>(s.width);
}

// The held entries in order: `order` lists their positions sorted.
void SortHeld(EntrySort& s) {
  for (int64_t i = 0; i < s.held; ++i) s.order[i] = static_cast<uint32_t>(i);
  std::sort(s.order, s.order + s.held, [&s](uint32_t a, uint32_t b) {
    return CompareSortEntries(EntryAt(s, a), EntryAt(s, b)) < 0;
  });
}

// Moves the held entries into their sorted places, following each cycle of `order` once.
void PermuteHeld(EntrySort& s) {
  uint8_t spare[SortEntryHeader + 30];
  const std::size_t width = static_cast<std::size_t>(s.width);
  for (int64_t i = 0; i < s.held; ++i) {
    if (s.order[i] == i) continue;
    std::memcpy(spare, EntryAt(s, i), width);
    int64_t j = i;
    for (;;) {
      const int64_t from = s.order[j];
      s.order[j] = static_cast<uint32_t>(j);
      if (from == i) {
        std::memcpy(EntryAt(s, j), spare, width);
        break;
      }
      std::memcpy(EntryAt(s, j), EntryAt(s, from), width);
      j = from;
    }
  }
}

bool WriteToSortFile(EntrySort& s, const uint8_t* bytes, int64_t count) {
  ClearEngineStatus();
  if (!s.sortFile->made) {
    s.sortFile->file = DosAssign(s.path);
    DosCreate(s.sortFile->file);
    if (!Engine().EngineOk) return false;
    s.sortFile->made = true;
  }
  DosWriteAt(s.sortFile->file, s.fileEnd, count * s.width, bytes);
  if (!Engine().EngineOk) return false;
  s.runs.push_back({s.fileEnd, count});
  s.fileEnd += count * s.width;
  return true;
}

// The held entries, sorted, become a run of the scratch file.
bool WriteHeldRun(EntrySort& s) {
  SortHeld(s);
  PermuteHeld(s);
  if (!WriteToSortFile(s, s.area, s.held)) return false;
  s.held = 0;
  return true;
}

// ---- merging -----------------------------------------------------------------------------

const uint8_t* CursorEntry(EntrySort& s, int c) {
  SortCursor& k = s.cursors[static_cast<std::size_t>(c)];
  return k.buffer + static_cast<std::size_t>(k.at) * static_cast<std::size_t>(s.width);
}

bool Refill(EntrySort& s, SortCursor& k) {
  k.at = 0;
  k.held = std::min(k.room, k.left);
  if (k.held == 0) return true;
  ClearEngineStatus();
  DosReadAt(s.sortFile->file, k.next, k.held * s.width, k.buffer);
  if (!Engine().EngineOk) return false;
  k.next += k.held * s.width;
  k.left -= k.held;
  return true;
}

void SiftDown(EntrySort& s, std::size_t i) {
  std::vector<int>& h = s.heap;
  for (;;) {
    std::size_t least = i;
    const std::size_t l = 2 * i + 1, r = l + 1;
    if (l < h.size() && CompareSortEntries(CursorEntry(s, h[l]), CursorEntry(s, h[least])) < 0)
      least = l;
    if (r < h.size() && CompareSortEntries(CursorEntry(s, h[r]), CursorEntry(s, h[least])) < 0)
      least = r;
    if (least == i) return;
    std::swap(h[i], h[least]);
    i = least;
  }
}

// Cursors over runs [first, first + count), each with an equal share of the area after
// `reserved` bytes (an output buffer).
bool StartMerge(EntrySort& s, std::size_t first, std::size_t count, std::size_t reserved) {
  const int64_t room =
      static_cast<int64_t>((s.areaBytes - reserved) / count) / s.width;
  s.cursors.assign(count, SortCursor{});
  s.heap.clear();
  s.pending = -1;
  for (std::size_t i = 0; i < count; ++i) {
    SortCursor& k = s.cursors[i];
    const SortRun& run = s.runs[first + i];
    k.buffer = s.area + reserved + i * static_cast<std::size_t>(room) * static_cast<std::size_t>(s.width);
    k.room = room;
    k.next = run.start;
    k.left = run.count;
    if (!Refill(s, k)) return false;
    if (k.held > 0) s.heap.push_back(static_cast<int>(i));
  }
  for (std::size_t i = s.heap.size(); i-- > 0;) SiftDown(s, i);
  return true;
}

// The least entry of the merge; the cursor it came from moves on at the next call.
const uint8_t* MergeNext(EntrySort& s) {
  ClearEngineStatus();
  if (s.pending >= 0) {
    SortCursor& k = s.cursors[static_cast<std::size_t>(s.pending)];
    s.pending = -1;
    if (++k.at == k.held && !Refill(s, k)) return nullptr;
    if (k.held == 0) {
      s.heap.front() = s.heap.back();
      s.heap.pop_back();
    }
    if (!s.heap.empty()) SiftDown(s, 0);
  }
  if (s.heap.empty()) return nullptr;
  s.pending = s.heap.front();
  return CursorEntry(s, s.pending);
}

int64_t MaxFanIn(const EntrySort& s) {
  return static_cast<int64_t>(s.areaBytes) / s.width / MinCursorEntries - 1;
}

bool WriteMerged(EntrySort& s, int64_t count, int64_t& total) {
  DosWriteAt(s.sortFile->file, s.fileEnd, count * s.width, s.area);
  if (!Engine().EngineOk) return false;
  s.fileEnd += count * s.width;
  total += count;
  return true;
}

// While there are more runs than one pass reads, groups of them are merged into longer runs
// at the end of the scratch file, through an output buffer at the start of the area.
bool MergeDown(EntrySort& s) {
  const int64_t fanIn = MaxFanIn(s);
  while (static_cast<int64_t>(s.runs.size()) > fanIn) {
    std::vector<SortRun> merged;
    for (std::size_t first = 0; first < s.runs.size(); first += static_cast<std::size_t>(fanIn)) {
      const std::size_t count =
          std::min<std::size_t>(static_cast<std::size_t>(fanIn), s.runs.size() - first);
      const int64_t outRoom = static_cast<int64_t>(s.areaBytes / (count + 1)) / s.width;
      if (!StartMerge(s, first, count, static_cast<std::size_t>(outRoom * s.width))) return false;
      const int64_t start = s.fileEnd;
      int64_t total = 0, out = 0;
      for (const uint8_t* e; (e = MergeNext(s)) != nullptr;) {
        std::memcpy(EntryAt(s, out), e, static_cast<std::size_t>(s.width));
        if (++out == outRoom) {
          if (!WriteMerged(s, out, total)) return false;
          out = 0;
        }
      }
      if (!Engine().EngineOk) return false;
      if (out > 0 && !WriteMerged(s, out, total)) return false;
      merged.push_back({start, total});
    }
    s.runs = std::move(merged);
  }
  return true;
}

}  // namespace

void RemoveSortFile(SortFile& sortFile, const std::string& path) {
  const EngineState saved = Engine();
  if (sortFile.file.handle != NoHandle) DosClose(sortFile.file);
  DosFile file = DosAssign(path);
  DosErase(file);
  sortFile = SortFile{};
  Engine() = saved;
}

std::size_t MinSortArea(int) { return MinAreaBytes; }

void BeginEntrySort(EntrySort& sort, SortFile& sortFile, const std::string& path, int keyLen,
                    uint8_t* area, std::size_t areaBytes) {
  sort = EntrySort{};
  sort.sortFile = &sortFile;
  sort.path = path;
  sort.keyLen = keyLen;
  sort.width = SortEntryWidth(keyLen);
  sort.area = area;
  sort.areaBytes = areaBytes;
  // Entries from the start, their order words after them on a 4-byte boundary.
  const std::size_t per = static_cast<std::size_t>(sort.width) + sizeof(uint32_t);
  sort.capacity = static_cast<int64_t>((areaBytes - sizeof(uint32_t)) / per);
  const std::size_t orderAt =
      (static_cast<std::size_t>(sort.capacity) * static_cast<std::size_t>(sort.width) + 3) & ~std::size_t(3);
  sort.order = reinterpret_cast<uint32_t*>(area + orderAt);
}

bool AddSortEntry(EntrySort& sort, int32_t record, const uint8_t* key, int length) {
  if (sort.held == sort.capacity && !WriteHeldRun(sort)) return false;
  uint8_t* e = EntryAt(sort, sort.held++);
  PutLe32(e, record);
  e[4] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(e + SortEntryHeader, key, static_cast<std::size_t>(length));
  std::memset(e + SortEntryHeader + length, 0, static_cast<std::size_t>(sort.keyLen - length));
  sort.total++;
  return true;
}

bool RewindSortedEntries(EntrySort& sort) {
  ClearEngineStatus();
  if (!sort.gathered) {
    sort.gathered = true;
    if (sort.runs.empty()) {
      SortHeld(sort);
    } else {
      if (sort.held > 0 && !WriteHeldRun(sort)) return false;
      if (!MergeDown(sort)) return false;
    }
  }
  sort.nextHeld = 0;
  if (sort.runs.empty()) return true;
  return StartMerge(sort, 0, sort.runs.size(), 0);
}

const uint8_t* NextSortedEntry(EntrySort& sort) {
  if (!sort.runs.empty()) return MergeNext(sort);
  ClearEngineStatus();
  if (sort.nextHeld == sort.held) return nullptr;
  return EntryAt(sort, sort.order[sort.nextHeld++]);
}

}  // namespace talwyn
