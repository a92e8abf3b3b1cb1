// Phase 2 of the rebuild: every index built afresh from the records of the new data file,
// one key at a time, so that the lowest-numbered record with a key is the one kept and a
// record rejected at key k is seen by no later key.
//
// The entries of every key are gathered while the copy writes the records (the key of a
// record is the key of its bytes in the new data file), sorted (entry_sort.h), and each
// index is loaded bottom-up (bulkload.h): every page written once, however small the
// Pagestack. In a key without duplicates the records after the first of each key, among
// those not rejected at an earlier key, are rejected: a pass in record order lists each in
// the message file, takes back its entries in the keys before and removes it, as one
// insertion after another would meet them, and the index is then loaded without them.
//
// Progress: a key without duplicates reports in that pass; every key reports its final
// counts once its index is complete.
//
// When the heap has no room for a work area, or the scratch file cannot be written or read
// (a full disk), the entries are inserted one by one with KeyInsert instead, from the key
// whose index is still untouched on.
#include <algorithm>
#include <cstring>

#include "platform/heap.h"
#include "rebuild/rebuild_run.h"

namespace talwyn {

namespace {

constexpr int DuplicateKeyCode = 10230;
// Heap left to everything else while the entries are sorted.
constexpr int64_t HeapSpare = 8192;

// Record r of the new data file, read ahead in blocks; nullptr (status set) on failure.
// Only the record being indexed changes during a pass (when it is removed), so what lies
// ahead in the block stays true until the pass ends.
struct ReadAhead {
  int32_t first = 0, count = 0;
};

const uint8_t* RecordForIndex(RebuildRun& run, ReadAhead& ahead, int32_t r, int32_t last) {
  const int32_t perBlock = run.block ? static_cast<int32_t>(run.blockSize / run.newSize) : 0;
  if (perBlock < 2) {
    ReadRecord(run.fileblock, r, run.newRecord);
    return Engine().EngineOk ? run.newRecord : nullptr;
  }
  if (r < ahead.first || r >= ahead.first + ahead.count) {
    ClearEngineStatus();
    const int32_t n = std::min(perBlock, last - r + 1);
    DosReadAt(run.fileblock->DataFile, int64_t(r) * run.newLength, int64_t(n) * run.newLength,
              run.block);
    if (!Engine().EngineOk) {
      ahead = {};
      return nullptr;
    }
    ahead = {r, n};
  }
  return run.block + std::size_t(r - ahead.first) * run.newSize;
}

void KeepRecord(RebuildRun& run, const uint8_t* record) {
  if (record != run.newRecord) std::memcpy(run.newRecord, record, run.newSize);
}

int KeyLenOf(const RebuildRun& run, int16_t k) { return (*run.keys)[k - 1].KeyLen; }

bool WantsEntry(const std::string& key) { return !key.empty() || Rebuild().IndexEmptyKeys; }

// Takes back the entries a rejected record (in newRecord) already has in the keys before
// keyNumber.
void RemoveEarlierEntries(RebuildRun& run, int32_t record, int16_t keyNumber) {
  std::string key;   // not run.key: the caller's key of keyNumber may still be in it
  for (int16_t j = 1; j < keyNumber; ++j) {
    KeyOf(run.buildKey, run.newRecord, j, KeyLenOf(run, j), key);
    KeyRemove(run.fileblock, j, record, key);
  }
  ClearEngineStatus();
}

// The rejected record r (in newRecord): listed, its earlier entries taken back, removed.
bool Reject(RebuildRun& run, int32_t r, const std::string& key, int16_t k) {
  if (!ListDuplicate(run, key, k)) return false;
  RemoveEarlierEntries(run, r, k);
  RemoveRecord(run.fileblock, r);
  return Engine().EngineOk;
}

// Reports every ReportEvery records and, through Last, the record seen last when it was
// not reported yet.
struct Reporter {
  int16_t key = 0;
  int32_t since = 0;
  int32_t lastRecord = 0;
};
void Count(RebuildRun& run, Reporter& p, int32_t r, int32_t added, const uint8_t* record) {
  p.lastRecord = r;
  if (++p.since < ReportEvery) return;
  p.since = 0;
  Report(p.key, r, added, record, run.newLength);
}
void Last(RebuildRun& run, Reporter& p, int32_t added, const uint8_t* record) {
  if (p.since > 0) Report(p.key, p.lastRecord, added, record, run.newLength);
  p.since = 0;
}

// ---- one entry at a time ---------------------------------------------------------------

bool InsertOneByOne(RebuildRun& run, int16_t k, int32_t count) {
  ReadAhead ahead;
  Reporter progress{k};
  int32_t added = 0;
  for (int32_t r = 1; r <= count; ++r) {
    const uint8_t* record = RecordForIndex(run, ahead, r, count);
    if (!record) return false;
    if (!IsLive(record)) continue;   // removed earlier in this phase
    KeepRecord(run, record);
    std::string& key = run.key;
    KeyOf(run.buildKey, run.newRecord, k, KeyLenOf(run, k), key);
    if (WantsEntry(key)) {
      KeyInsert(run.fileblock, k, r, key);
      if (Engine().EngineOk) {
        ++added;
      } else if (Engine().EngineError == DuplicateKeyCode) {
        if (!Reject(run, r, key, k)) return false;
      } else {
        return false;
      }
    }
    Count(run, progress, r, added, run.newRecord);
  }
  Last(run, progress, added, run.newRecord);
  return true;
}

// ---- sorted and loaded -------------------------------------------------------------------

bool IsRejected(const RebuildRun& run, int32_t r) {
  return run.anyRejected && ((run.rejected[r >> 3] >> (r & 7)) & 1);
}
void MarkRejected(RebuildRun& run, int32_t r) {
  run.rejected[r >> 3] = static_cast<uint8_t>(run.rejected[r >> 3] | (1u << (r & 7)));
  run.anyRejected = true;
}

bool SameKey(const EntrySort& sort, const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a + 1, b + 1, static_cast<std::size_t>(sort.keyWidth) + 1) == 0;
}

// A key without duplicates: every entry after the first of its key, among the records not
// rejected before, rejects its record. The count of entries the index gets.
bool FindRejected(RebuildRun& run, int16_t k, int32_t& entries) {
  if (!RewindSortedEntries(run.sort, k)) return false;
  uint8_t previous[64];
  entries = 0;
  for (const uint8_t* e; (e = NextSortedEntry(run.sort)) != nullptr;) {
    const int32_t r = SortedRecord(run.sort, e);
    if (IsRejected(run, r)) continue;
    if (entries > 0 && SameKey(run.sort, previous, e)) {
      MarkRejected(run, r);
      continue;
    }
    std::memcpy(previous, e, static_cast<std::size_t>(run.sort.width));
    ++entries;
  }
  return Engine().EngineOk;
}

// The entries of a key with duplicates: all gathered, but those of rejected records.
bool CountKept(RebuildRun& run, int16_t k, int32_t& entries) {
  entries = static_cast<int32_t>(SortedEntryCount(run.sort, k));
  if (!run.anyRejected) return true;
  if (!RewindSortedEntries(run.sort, k)) return false;
  entries = 0;
  for (const uint8_t* e; (e = NextSortedEntry(run.sort)) != nullptr;)
    entries += !IsRejected(run, SortedRecord(run.sort, e));
  return Engine().EngineOk;
}

// The records rejected at key k in record order, with the progress of the index to come;
// newRecord is left holding the last live record.
bool RejectInRecordOrder(RebuildRun& run, int16_t k, int32_t count, Reporter& progress) {
  ReadAhead ahead;
  int32_t added = 0;
  for (int32_t r = 1; r <= count; ++r) {
    const uint8_t* record = RecordForIndex(run, ahead, r, count);
    if (!record) return false;
    if (!IsLive(record)) continue;   // rejected at an earlier key
    KeepRecord(run, record);
    std::string& key = run.key;
    KeyOf(run.buildKey, run.newRecord, k, KeyLenOf(run, k), key);
    if (IsRejected(run, r)) {
      if (!Reject(run, r, key, k)) return false;
    } else if (WantsEntry(key)) {
      ++added;
    }
    Count(run, progress, r, added, run.newRecord);
  }
  return true;
}

bool LoadIndex(RebuildRun& run, int16_t k, int32_t entries) {
  IndexLoad load;
  BeginIndexLoad(load, run.fileblock, k, entries);
  if (Engine().EngineOk) RewindSortedEntries(run.sort, k);
  for (const uint8_t* e; Engine().EngineOk && (e = NextSortedEntry(run.sort)) != nullptr;) {
    const int32_t r = SortedRecord(run.sort, e);
    if (!IsRejected(run, r)) LoadIndexEntry(load, r, SortedKey(e), SortedKeyLength(run.sort, e));
  }
  if (Engine().EngineOk) EndIndexLoad(load);
  ReleaseIndexLoad(load);
  return Engine().EngineOk;
}

// The last record not rejected, for the final report of a key with duplicates.
int32_t LastUnrejected(const RebuildRun& run, int32_t count) {
  int32_t r = count;
  while (r > 0 && IsRejected(run, r)) --r;
  return r;
}

enum class Built { Done, Failed, NotSorted };

Built SortedIndex(RebuildRun& run, int16_t k, int32_t count) {
  const bool unique = !run.fileblock->Sections[k].AllowDuplicates;
  int32_t entries = 0;
  // Until the index is touched, a failing scratch file leaves the key to the slow way.
  if (!(unique ? FindRejected(run, k, entries) : CountKept(run, k, entries)))
    return Built::NotSorted;
  Reporter progress{k};
  if (unique && !RejectInRecordOrder(run, k, count, progress)) return Built::Failed;
  if (!LoadIndex(run, k, entries)) return Built::Failed;
  if (unique) {
    Last(run, progress, entries, run.newRecord);
    return Built::Done;
  }
  // A key with duplicates reports once, from its last record as the file holds it.
  const int32_t last = LastUnrejected(run, count);
  if (last > 0) {
    ReadRecord(run.fileblock, last, run.newRecord);
    if (!Engine().EngineOk) return Built::Failed;
    Report(k, last, entries, run.newRecord, run.newLength);
  }
  return Built::Done;
}

}  // namespace

void StartGathering(RebuildRun& run, int64_t records) {
  run.gathering = false;
  bool unique = false;
  int keyWidth = 0;
  int64_t loader = 0;
  const int32_t most = static_cast<int32_t>(std::min<int64_t>(records, INT32_MAX));
  for (int16_t k = 1; k <= run.keyCount; ++k) {
    unique = unique || !run.fileblock->Sections[k].AllowDuplicates;
    keyWidth = std::max(keyWidth, KeyLenOf(run, k));
    loader = std::max(loader, IndexLoadHeapBytes(run.fileblock, k, most));
  }
  if (run.keyCount == 0) return;
  if (unique) {
    run.rejectedBytes = static_cast<std::size_t>(records / 8 + 1);
    if (!HeapHas(static_cast<int64_t>(run.rejectedBytes) + loader + HeapSpare)) return;
    run.rejected = static_cast<uint8_t*>(HeapAllocate(run.rejectedBytes));
    if (!run.rejected) return;
  }
  const int64_t least = static_cast<int64_t>(MinSortArea);
  const int64_t wanted = records * run.keyCount * SortEntryAreaBytes(keyWidth) + 64;
  const int64_t bytes = std::min(HeapLargestBlock() - loader - HeapSpare, std::max(wanted, least));
  if (bytes >= least) {
    run.sortAreaBytes = static_cast<std::size_t>(bytes);
    run.sortArea = static_cast<uint8_t*>(HeapAllocate(run.sortAreaBytes));
  }
  if (!run.sortArea) {
    FreeGathering(run);
    return;
  }
  BeginEntrySort(run.sort, run.sortFile, run.sortPath, run.keyCount, keyWidth, run.sortArea,
                 run.sortAreaBytes);
  run.gathering = true;
}

void GatherKeys(RebuildRun& run, const uint8_t* record, int32_t number) {
  if (!run.gathering) return;
  for (int16_t k = 1; k <= run.keyCount; ++k) {
    std::string& key = run.key;
    KeyOf(run.buildKey, record, k, KeyLenOf(run, k), key);
    if (!WantsEntry(key)) continue;
    if (!AddSortEntry(run.sort, k, number, reinterpret_cast<const uint8_t*>(key.data()),
                      static_cast<int>(key.size()))) {
      // The copy goes on; its entries are inserted one by one afterwards.
      ClearEngineStatus();
      run.gathering = false;
      return;
    }
  }
}

void FreeGathering(RebuildRun& run) {
  if (run.sortArea) HeapFree(run.sortArea, run.sortAreaBytes);
  if (run.rejected) HeapFree(run.rejected, run.rejectedBytes);
  run.sortArea = run.rejected = nullptr;
  run.sortAreaBytes = run.rejectedBytes = 0;
  run.gathering = false;
  run.anyRejected = false;
  if (run.sortFile.made) RemoveSortFile(run.sortFile, run.sortPath);
}

bool BuildIndexes(RebuildRun& run) {
  ClearEngineStatus();
  const int32_t count = RecordsInUse(run.fileblock);
  bool sorted = run.gathering;
  if (sorted && !FinishEntrySort(run.sort)) sorted = false;
  for (int16_t k = 1; k <= run.keyCount; ++k) {
    if (sorted) {
      const Built built = SortedIndex(run, k, count);
      if (built == Built::Failed) return false;
      if (built == Built::Done) continue;
      sorted = false;
    }
    FreeGathering(run);   // its heap back: the records say the rest
    ClearEngineStatus();
    if (!InsertOneByOne(run, k, count)) return false;
  }
  return true;
}

}  // namespace talwyn
