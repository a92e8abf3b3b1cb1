// The index entries of a rebuild: gathered for every index as the records are copied, given
// back index by index in the index's order (key bytes unsigned, a shorter key first, then
// record number). They are sorted in a work area on the heap while they fit; beyond it each
// full area is written as a sorted run to a scratch file beside the store, and the runs are
// merged as the entries are read back (in several passes when there are more runs than the
// area can read at once).
//
// The scratch file is the data part's name with the extension SORT, which no file of a store
// can carry (a store's extensions have at most three characters). It is made at the first
// run and holds nothing anyone else reads: a crash that leaves it behind leaves nothing of
// value, and the next rebuild deletes it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/dosfile.h"

namespace talwyn {

constexpr const char* SortFileExtension = "SORT";

// One per rebuild run.
struct SortFile {
  DosFile file;
  bool made = false;
};
// Closes and deletes the scratch file at path (also one an earlier run left); the engine
// status stays as it was.
void RemoveSortFile(SortFile& sortFile, const std::string& path);

// An entry, laid out so that its bytes compare in the order wanted: index number (1 byte),
// the key padded with zeros to the longest key length, the key length (1), the record
// number (4, most significant byte first).
struct SortRun {
  int64_t start = 0;                  // byte offset in the scratch file
  std::vector<int64_t> perIndex;      // entries of each index, in index order
};
struct SortCursor {
  int64_t next = 0;    // byte offset of the entries not yet buffered
  int64_t left = 0;    // entries not yet buffered
  uint8_t* buffer = nullptr;
  int64_t room = 0;    // entries the buffer holds
  int64_t held = 0, at = 0;
};

struct EntrySort {
  SortFile* sortFile = nullptr;
  std::string path;
  int indexCount = 0, keyWidth = 0, width = 0;
  uint8_t* area = nullptr;
  std::size_t areaBytes = 0;
  int64_t capacity = 0;        // entries the area gathers before a run is written
  uint32_t* order = nullptr;   // in the area after the entries: the sorted positions
  // Grouping equal keys (a large area only): the group of each held entry, and the tables
  // at the end of the area.
  uint16_t* groupOf = nullptr;
  uint8_t* groupTables = nullptr;
  int64_t held = 0;            // entries now in the area
  std::vector<int64_t> perIndex;   // entries gathered of each index (index k at [k])
  int64_t fileEnd = 0;         // where the next run goes
  std::vector<SortRun> runs;
  bool finished = false;
  int64_t nextHeld = 0, endHeld = 0;   // in memory: the positions in `order` being read
  std::vector<SortCursor> cursors;     // merging: one per run being read
  std::vector<int> heap;               // cursors by their current entry, least first
  int pending = -1;                    // the cursor whose entry was handed out last
};

// The smallest area worth sorting in; below it a caller inserts the entries one by one.
constexpr std::size_t MinSortArea = 4096;
// Bytes an entry takes in the area while it is gathered.
int64_t SortEntryAreaBytes(int keyWidth);

// The area (at least MinSortArea bytes, from the caller's heap) serves the whole sort, for
// indexes 1 to indexCount with keys of at most keyWidth bytes; the scratch file, when
// needed, is path.
void BeginEntrySort(EntrySort& sort, SortFile& sortFile, const std::string& path,
                    int indexCount, int keyWidth, uint8_t* area, std::size_t areaBytes);
// The entries come in rising record order (those of several indexes for one record
// together). False with the status of the failing file call when a run could not be written.
bool AddSortEntry(EntrySort& sort, int index, int32_t record, const uint8_t* key, int length);
// Ends the gathering. False with the status set when the scratch file failed.
bool FinishEntrySort(EntrySort& sort);
int64_t SortedEntryCount(const EntrySort& sort, int index);
// Starts the entries of an index from its first one, as often as asked. False with the
// status set when the scratch file failed.
bool RewindSortedEntries(EntrySort& sort, int index);
// The next entry of that index, valid until the next call; nullptr at the end (EngineOk)
// or when the scratch file failed (status set).
const uint8_t* NextSortedEntry(EntrySort& sort);

inline int32_t SortedRecord(const EntrySort& sort, const uint8_t* entry) {
  const uint8_t* p = entry + sort.width - 4;
  return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                              (uint32_t(p[2]) << 8) | uint32_t(p[3]));
}
inline int SortedKeyLength(const EntrySort& sort, const uint8_t* entry) {
  return entry[1 + sort.keyWidth];
}
inline const uint8_t* SortedKey(const uint8_t* entry) { return entry + 1; }

}  // namespace talwyn
