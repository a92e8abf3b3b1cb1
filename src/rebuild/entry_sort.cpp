// Sorting the index entries in a heap area, with sorted runs in a scratch file and a merge
// when they do not fit.
//
// Why the entry's bytes compare in the index's order: two keys that differ before the end of
// the shorter one differ there in their padded forms too; when one is the other's beginning,
// its padding is zeros, so it comes first or the padded forms are equal and the length
// byte after them decides. Equal keys then go by record number, written high byte first.
#include "rebuild/entry_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace talwyn {

namespace {

// A cursor reads at least this many entries at a time; it bounds how many runs one merge
// pass reads together.
constexpr int64_t MinCursorEntries = 16;

// The entries' bytes in order, eight at a time.
inline uint64_t WordAt(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
}
inline bool EntryLess(const uint8_t* a, const uint8_t* b, int width) {
  int i = 0;
  for (; i + 8 <= width; i += 8) {
    const uint64_t x = WordAt(a + i), y = WordAt(b + i);
    if (x != y) return x < y;
  }
  return std::memcmp(a + i, b + i, static_cast<std::size_t>(width - i)) < 0;
}

uint8_t* EntryAt(const EntrySort& s, int64_t i) {
  return s.area + static_cast<std::size_t>(i) * static_cast<std::size_t>(s.width);
}

int32_t RecordOf(const EntrySort& s, int64_t i) { return SortedRecord(s, EntryAt(s, i)); }

// ---- grouping equal keys ------------------------------------------------------------------
// The entries of one index and key form a group, found through a hash of those bytes; they
// came in record order, so each group is in order already. The groups are sorted by their
// first entries and every entry is placed after the groups before its own: where keys
// repeat, as a store's mailboxes do, that is far fewer comparisons than sorting every entry.
// A run with more groups than the tables hold is sorted whole.
constexpr uint32_t GroupSlots = 8192;   // a power of two, twice GroupLimit
constexpr uint32_t GroupLimit = 4096;
constexpr std::size_t GroupTableBytes =
    GroupSlots * sizeof(uint16_t) + 2 * GroupLimit * sizeof(uint32_t) + GroupLimit * sizeof(uint16_t);
// Grouping pays for its tables only in an area that holds many entries.
constexpr std::size_t GroupingAreaBytes = 4 * GroupTableBytes;

uint64_t HashOf(const uint8_t* e, int n) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, e + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ e[i]) * 0x100000001B3ull;
  return h ^ (h >> 32);
}

bool GroupHeld(EntrySort& s) {
  if (!s.groupTables) return false;
  auto* slot = reinterpret_cast<uint16_t*>(s.groupTables);
  auto* first = reinterpret_cast<uint32_t*>(slot + GroupSlots);
  uint32_t* start = first + GroupLimit;
  auto* sorted = reinterpret_cast<uint16_t*>(start + GroupLimit);
  std::memset(slot, 0, GroupSlots * sizeof(uint16_t));
  const int prefix = s.width - 4;   // index, key and length: the record number aside
  uint32_t groups = 0;
  for (int64_t i = 0; i < s.held; ++i) {
    const uint8_t* e = EntryAt(s, i);
    if (i > 0 && RecordOf(s, i) < RecordOf(s, i - 1)) return false;   // not in record order
    uint32_t at = static_cast<uint32_t>(HashOf(e, prefix)) & (GroupSlots - 1);
    uint32_t g = 0;
    for (;; at = (at + 1) & (GroupSlots - 1)) {
      if (slot[at] == 0) {
        if (groups == GroupLimit) return false;
        g = groups++;
        slot[at] = static_cast<uint16_t>(g + 1);
        first[g] = static_cast<uint32_t>(i);
        start[g] = 0;
        break;
      }
      g = slot[at] - 1u;
      if (std::memcmp(EntryAt(s, first[g]), e, static_cast<std::size_t>(prefix)) == 0) break;
    }
    s.groupOf[i] = static_cast<uint16_t>(g);
    start[g]++;
  }
  for (uint32_t g = 0; g < groups; ++g) sorted[g] = static_cast<uint16_t>(g);
  std::sort(sorted, sorted + groups, [&s, first](uint16_t a, uint16_t b) {
    return EntryLess(EntryAt(s, first[a]), EntryAt(s, first[b]), s.width);
  });
  uint32_t position = 0;
  for (uint32_t j = 0; j < groups; ++j) {
    const uint32_t count = start[sorted[j]];
    start[sorted[j]] = position;
    position += count;
  }
  for (int64_t i = 0; i < s.held; ++i) s.order[start[s.groupOf[i]]++] = static_cast<uint32_t>(i);
  return true;
}

// The held entries in order: `order` lists their positions sorted.
void SortHeld(EntrySort& s) {
  if (GroupHeld(s)) return;
  for (int64_t i = 0; i < s.held; ++i) s.order[i] = static_cast<uint32_t>(i);
  const int width = s.width;
  const uint8_t* area = s.area;
  std::sort(s.order, s.order + s.held, [area, width](uint32_t a, uint32_t b) {
    return EntryLess(area + std::size_t(a) * width, area + std::size_t(b) * width, width);
  });
}

// Moves the held entries into their sorted places, following each cycle of `order` once.
void PermuteHeld(EntrySort& s) {
  uint8_t spare[64];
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

bool WriteBytes(EntrySort& s, const uint8_t* bytes, int64_t count) {
  ClearEngineStatus();
  if (!s.sortFile->made) {
    s.sortFile->file = DosAssign(s.path);
    DosCreate(s.sortFile->file);
    if (!Engine().EngineOk) return false;
    s.sortFile->made = true;
  }
  DosWriteAt(s.sortFile->file, s.fileEnd, count * s.width, bytes);
  if (!Engine().EngineOk) return false;
  s.fileEnd += count * s.width;
  return true;
}

// The held entries, sorted, become a run of the scratch file.
bool WriteHeldRun(EntrySort& s) {
  SortHeld(s);
  PermuteHeld(s);
  SortRun run{s.fileEnd, std::vector<int64_t>(static_cast<std::size_t>(s.indexCount) + 1, 0)};
  for (int64_t i = 0; i < s.held; ++i) run.perIndex[EntryAt(s, i)[0]]++;
  if (!WriteBytes(s, s.area, s.held)) return false;
  s.runs.push_back(std::move(run));
  s.held = 0;
  return true;
}

// ---- merging -----------------------------------------------------------------------------

const uint8_t* CursorEntry(const EntrySort& s, int c) {
  const SortCursor& k = s.cursors[static_cast<std::size_t>(c)];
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

bool CursorLess(const EntrySort& s, int a, int b) {
  return EntryLess(CursorEntry(s, a), CursorEntry(s, b), s.width);
}

void SiftDown(EntrySort& s, std::size_t i) {
  std::vector<int>& h = s.heap;
  for (;;) {
    std::size_t least = i;
    const std::size_t l = 2 * i + 1, r = l + 1;
    if (l < h.size() && CursorLess(s, h[l], h[least])) least = l;
    if (r < h.size() && CursorLess(s, h[r], h[least])) least = r;
    if (least == i) return;
    std::swap(h[i], h[least]);
    i = least;
  }
}

// A stretch of a run: where it starts and how many entries it holds.
struct Stretch {
  int64_t start = 0, count = 0;
};

// Cursors over the stretches, each with an equal share of the area after `reserved` bytes
// (an output buffer).
bool StartMerge(EntrySort& s, const std::vector<Stretch>& stretches, std::size_t reserved) {
  const std::size_t count = std::max<std::size_t>(stretches.size(), 1);
  const int64_t room = static_cast<int64_t>((s.areaBytes - reserved) / count) / s.width;
  s.cursors.assign(stretches.size(), SortCursor{});
  s.heap.clear();
  s.pending = -1;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    SortCursor& k = s.cursors[i];
    k.buffer = s.area + reserved +
               i * static_cast<std::size_t>(room) * static_cast<std::size_t>(s.width);
    k.room = room;
    k.next = stretches[i].start;
    k.left = stretches[i].count;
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

int64_t RunEntries(const SortRun& run) {
  int64_t n = 0;
  for (int64_t c : run.perIndex) n += c;
  return n;
}

int64_t MaxFanIn(const EntrySort& s) {
  return static_cast<int64_t>(s.areaBytes) / s.width / MinCursorEntries - 1;
}

// Writes the merged entries waiting at the start of the area.
bool WriteMerged(EntrySort& s, int64_t count) {
  DosWriteAt(s.sortFile->file, s.fileEnd, count * s.width, s.area);
  if (!Engine().EngineOk) return false;
  s.fileEnd += count * s.width;
  return true;
}

// While there are more runs than one pass reads, groups of them are merged into longer runs
// at the end of the scratch file, through an output buffer at the start of the area.
bool MergeDown(EntrySort& s) {
  const std::size_t fanIn = static_cast<std::size_t>(MaxFanIn(s));
  while (s.runs.size() > fanIn) {
    std::vector<SortRun> merged;
    for (std::size_t first = 0; first < s.runs.size(); first += fanIn) {
      const std::size_t count = std::min(fanIn, s.runs.size() - first);
      std::vector<Stretch> stretches;
      for (std::size_t i = first; i < first + count; ++i)
        stretches.push_back({s.runs[i].start, RunEntries(s.runs[i])});
      const int64_t outRoom = static_cast<int64_t>(s.areaBytes / (count + 1)) / s.width;
      if (!StartMerge(s, stretches, static_cast<std::size_t>(outRoom * s.width))) return false;
      SortRun run{s.fileEnd, std::vector<int64_t>(static_cast<std::size_t>(s.indexCount) + 1, 0)};
      int64_t out = 0;
      for (const uint8_t* e; (e = MergeNext(s)) != nullptr;) {
        run.perIndex[e[0]]++;
        std::memcpy(EntryAt(s, out), e, static_cast<std::size_t>(s.width));
        if (++out == outRoom) {
          if (!WriteMerged(s, out)) return false;
          out = 0;
        }
      }
      if (!Engine().EngineOk) return false;
      if (out > 0 && !WriteMerged(s, out)) return false;
      merged.push_back(std::move(run));
    }
    s.runs = std::move(merged);
  }
  return true;
}

int64_t EntriesBefore(const std::vector<int64_t>& perIndex, int index) {
  int64_t n = 0;
  for (int j = 0; j < index; ++j) n += perIndex[static_cast<std::size_t>(j)];
  return n;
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

int64_t SortEntryAreaBytes(int keyWidth) { return keyWidth + 6 + int64_t(sizeof(uint32_t)); }

void BeginEntrySort(EntrySort& sort, SortFile& sortFile, const std::string& path,
                    int indexCount, int keyWidth, uint8_t* area, std::size_t areaBytes) {
  sort = EntrySort{};
  sort.sortFile = &sortFile;
  sort.path = path;
  sort.indexCount = indexCount;
  sort.keyWidth = keyWidth;
  sort.width = keyWidth + 6;
  sort.area = area;
  sort.areaBytes = areaBytes;
  sort.perIndex.assign(static_cast<std::size_t>(indexCount) + 1, 0);
  // Entries from the start, their order words after them on a 4-byte boundary; in a large
  // area then their group numbers and, at the end, the group tables.
  const bool grouping = areaBytes >= GroupingAreaBytes;
  const std::size_t perEntry = static_cast<std::size_t>(SortEntryAreaBytes(keyWidth)) +
                               (grouping ? sizeof(uint16_t) : 0);
  const std::size_t room = areaBytes - sizeof(uint32_t) - (grouping ? GroupTableBytes + 8 : 0);
  sort.capacity = static_cast<int64_t>(room / perEntry);
  const std::size_t orderAt =
      (static_cast<std::size_t>(sort.capacity) * static_cast<std::size_t>(sort.width) + 3) &
      ~std::size_t(3);
  sort.order = reinterpret_cast<uint32_t*>(area + orderAt);
  if (grouping) {
    const std::size_t groupOfAt = orderAt + static_cast<std::size_t>(sort.capacity) * sizeof(uint32_t);
    sort.groupOf = reinterpret_cast<uint16_t*>(area + groupOfAt);
    const std::size_t tablesAt =
        (groupOfAt + static_cast<std::size_t>(sort.capacity) * sizeof(uint16_t) + 7) & ~std::size_t(7);
    sort.groupTables = area + tablesAt;
  }
}

bool AddSortEntry(EntrySort& sort, int index, int32_t record, const uint8_t* key, int length) {
  if (sort.held == sort.capacity && !WriteHeldRun(sort)) return false;
  uint8_t* e = EntryAt(sort, sort.held++);
  e[0] = static_cast<uint8_t>(index);
  if (length > 0) std::memcpy(e + 1, key, static_cast<std::size_t>(length));
  std::memset(e + 1 + length, 0, static_cast<std::size_t>(sort.keyWidth - length));
  uint8_t* tail = e + 1 + sort.keyWidth;
  tail[0] = static_cast<uint8_t>(length);
  const auto r = static_cast<uint32_t>(record);
  tail[1] = static_cast<uint8_t>(r >> 24);
  tail[2] = static_cast<uint8_t>(r >> 16);
  tail[3] = static_cast<uint8_t>(r >> 8);
  tail[4] = static_cast<uint8_t>(r);
  sort.perIndex[static_cast<std::size_t>(index)]++;
  return true;
}

bool FinishEntrySort(EntrySort& sort) {
  ClearEngineStatus();
  if (sort.finished) return true;
  sort.finished = true;
  if (sort.runs.empty()) {
    SortHeld(sort);
    return true;
  }
  if (sort.held > 0 && !WriteHeldRun(sort)) return false;
  return MergeDown(sort);
}

int64_t SortedEntryCount(const EntrySort& sort, int index) {
  return sort.perIndex[static_cast<std::size_t>(index)];
}

bool RewindSortedEntries(EntrySort& sort, int index) {
  if (!FinishEntrySort(sort)) return false;
  if (sort.runs.empty()) {
    // Sorted by index first: the index's entries lie together.
    sort.nextHeld = EntriesBefore(sort.perIndex, index);
    sort.endHeld = sort.nextHeld + sort.perIndex[static_cast<std::size_t>(index)];
    return true;
  }
  std::vector<Stretch> stretches;
  for (const SortRun& run : sort.runs) {
    const int64_t before = EntriesBefore(run.perIndex, index);
    stretches.push_back({run.start + before * sort.width,
                         run.perIndex[static_cast<std::size_t>(index)]});
  }
  return StartMerge(sort, stretches, 0);
}

const uint8_t* NextSortedEntry(EntrySort& sort) {
  if (!sort.runs.empty()) return MergeNext(sort);
  ClearEngineStatus();
  if (sort.nextHeld == sort.endHeld) return nullptr;
  return EntryAt(sort, sort.order[sort.nextHeld++]);
}

}  // namespace talwyn
