// Phase 2 of the rebuild: every index built afresh from the records of the new data file,
// one key at a time, so that the lowest-numbered record with a key is the one kept and a
// record rejected at key k is seen by no later key.
//
// A key's entries are gathered in record order, sorted (entry_sort.h) and loaded into the
// empty index bottom-up (bulkload.h): each page is written once, however small the
// Pagestack. In a key without duplicates, the records after the first of each key are
// rejected: a pass in record order then lists each of them in the message file, takes back
// its entries in the keys before and removes it, in the order one insertion after another
// would meet them, before the index is loaded without them.
//
// Progress is reported in the pass that goes in record order (the gathering, or for a key
// without duplicates the rejecting pass, where the counts are known), and the last report
// of each key comes once its index is complete.
//
// When the heap cannot hold a work area, or the scratch file cannot be written (a full
// disk), the key's entries are inserted one by one with KeyInsert instead: nothing of the
// index has been written when that is decided.
#include <algorithm>
#include <cstring>

#include "platform/heap.h"
#include "rebuild/rebuild_run.h"

namespace talwyn {

namespace {

constexpr int DuplicateKeyCode = 10230;
// Heap left to everything else while a key is sorted.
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

// Takes back the entries a rejected record (in newRecord) already has in the keys before
// keyNumber.
void RemoveEarlierEntries(RebuildRun& run, int32_t record, int16_t keyNumber,
                          const IndexSpecification& keys, BuildKeyProc buildKey) {
  for (int16_t j = 1; j < keyNumber; ++j) {
    const std::string key = KeyOf(buildKey, run.newRecord, j, keys[j - 1].KeyLen);
    KeyRemove(run.fileblock, j, record, key);
  }
  ClearEngineStatus();
}

// The rejected record r (in newRecord): listed, its earlier entries taken back, removed.
bool Reject(RebuildRun& run, int32_t r, const std::string& key, int16_t k,
            const IndexSpecification& keys, BuildKeyProc buildKey) {
  if (!ListDuplicate(run, key, k)) return false;
  RemoveEarlierEntries(run, r, k, keys, buildKey);
  RemoveRecord(run.fileblock, r);
  return Engine().EngineOk;
}

bool WantsEntry(const std::string& key) { return !key.empty() || Rebuild().IndexEmptyKeys; }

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

bool InsertOneByOne(RebuildRun& run, int16_t k, const IndexSpecification& keys,
                    BuildKeyProc buildKey, int32_t count) {
  ReadAhead ahead;
  Reporter progress{k};
  int32_t added = 0;
  for (int32_t r = 1; r <= count; ++r) {
    const uint8_t* record = RecordForIndex(run, ahead, r, count);
    if (!record) return false;
    if (!IsLive(record)) continue;   // removed earlier in this phase
    KeepRecord(run, record);
    const std::string key = KeyOf(buildKey, run.newRecord, k, keys[k - 1].KeyLen);
    if (WantsEntry(key)) {
      KeyInsert(run.fileblock, k, r, key);
      if (Engine().EngineOk) {
        ++added;
      } else if (Engine().EngineError == DuplicateKeyCode) {
        if (!Reject(run, r, key, k, keys, buildKey)) return false;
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

// One key's work area and what the sort found.
struct KeyPass {
  int16_t key = 0;
  int keyLen = 0;
  bool unique = false;
  uint8_t* area = nullptr;
  std::size_t areaBytes = 0;
  uint8_t* rejected = nullptr;   // a key without duplicates: bit r for a rejected record r
  std::size_t rejectedBytes = 0;
  EntrySort sort;
  int32_t entries = 0;           // what the index gets
  Reporter progress;             // of the pass in record order that reports
};

void FreeKeyPass(KeyPass& pass) {
  if (pass.area) HeapFree(pass.area, pass.areaBytes);
  if (pass.rejected) HeapFree(pass.rejected, pass.rejectedBytes);
  pass.area = pass.rejected = nullptr;
}

bool IsRejected(const KeyPass& pass, int32_t r) {
  return (pass.rejected[r >> 3] >> (r & 7)) & 1;
}

bool SameKey(const uint8_t* a, const uint8_t* b) {
  return a[4] == b[4] && std::memcmp(a + SortEntryHeader, b + SortEntryHeader, a[4]) == 0;
}

// The heap for the key: the loader's pages and the rejected records set aside, the rest
// (up to what every record's entry takes) for sorting. False when it is too little.
bool TakeWorkArea(RebuildRun& run, KeyPass& pass, int32_t count) {
  const int64_t loader = IndexLoadHeapBytes(run.fileblock, pass.key, count);
  if (pass.unique) {
    pass.rejectedBytes = static_cast<std::size_t>(count / 8 + 1);
    if (!HeapHas(static_cast<int64_t>(pass.rejectedBytes) + loader + HeapSpare)) return false;
    pass.rejected = static_cast<uint8_t*>(HeapAllocate(pass.rejectedBytes));
    if (!pass.rejected) return false;
  }
  const int64_t least = static_cast<int64_t>(MinSortArea(pass.keyLen));
  const int64_t wanted =
      int64_t(count) * (SortEntryWidth(pass.keyLen) + int64_t(sizeof(uint32_t))) + 64;
  const int64_t bytes = std::min(HeapLargestBlock() - loader - HeapSpare,
                                 std::max(wanted, least));
  if (bytes < least) return false;
  pass.areaBytes = static_cast<std::size_t>(bytes);
  pass.area = static_cast<uint8_t*>(HeapAllocate(pass.areaBytes));
  return pass.area != nullptr;
}

enum class Gathered { Done, Failed, ScratchFailed };

// Every entry of the key, in record order. A key with duplicates keeps every entry, so its
// progress is reported here.
Gathered GatherEntries(RebuildRun& run, KeyPass& pass, BuildKeyProc buildKey, int32_t count) {
  ReadAhead ahead;
  for (int32_t r = 1; r <= count; ++r) {
    const uint8_t* record = RecordForIndex(run, ahead, r, count);
    if (!record) return Gathered::Failed;
    if (!IsLive(record)) continue;   // removed at an earlier key
    const std::string key = KeyOf(buildKey, record, pass.key, pass.keyLen);
    if (WantsEntry(key)) {
      if (!AddSortEntry(pass.sort, r, reinterpret_cast<const uint8_t*>(key.data()),
                        static_cast<int>(key.size())))
        return Gathered::ScratchFailed;
      ++pass.entries;
    }
    if (!pass.unique) Count(run, pass.progress, r, pass.entries, record);
  }
  if (!RewindSortedEntries(pass.sort)) return Gathered::ScratchFailed;
  if (!pass.unique && pass.progress.since > 0) {
    // The last report waits for the index; the record as the file holds it.
    ReadRecord(run.fileblock, pass.progress.lastRecord, run.newRecord);
    if (!Engine().EngineOk) return Gathered::Failed;
  }
  return Gathered::Done;
}

// A key without duplicates: every entry after the first of its key marks its record as
// rejected; the index gets one entry a key.
bool FindRejected(KeyPass& pass) {
  uint8_t previous[SortEntryHeader + MaxKeyLen];
  int32_t kept = 0;
  for (const uint8_t* e; (e = NextSortedEntry(pass.sort)) != nullptr;) {
    if (kept > 0 && SameKey(previous, e)) {
      const int32_t r = GetLe32(e);
      pass.rejected[r >> 3] = static_cast<uint8_t>(pass.rejected[r >> 3] | (1u << (r & 7)));
      continue;
    }
    std::memcpy(previous, e, static_cast<std::size_t>(pass.sort.width));
    ++kept;
  }
  pass.entries = kept;
  return Engine().EngineOk && RewindSortedEntries(pass.sort);
}

// The rejected records in record order, as one insertion after another would meet them,
// with the progress of the index to come; newRecord is left holding the last live record.
bool RejectInRecordOrder(RebuildRun& run, KeyPass& pass, const IndexSpecification& keys,
                         BuildKeyProc buildKey, int32_t count) {
  ReadAhead ahead;
  int32_t added = 0;
  for (int32_t r = 1; r <= count; ++r) {
    const uint8_t* record = RecordForIndex(run, ahead, r, count);
    if (!record) return false;
    if (!IsLive(record)) continue;
    KeepRecord(run, record);
    const std::string key = KeyOf(buildKey, run.newRecord, pass.key, pass.keyLen);
    if (IsRejected(pass, r)) {
      if (!Reject(run, r, key, pass.key, keys, buildKey)) return false;
    } else if (WantsEntry(key)) {
      ++added;
    }
    Count(run, pass.progress, r, added, run.newRecord);
  }
  return true;
}

bool LoadIndex(RebuildRun& run, KeyPass& pass) {
  IndexLoad load;
  BeginIndexLoad(load, run.fileblock, pass.key, pass.entries);
  uint8_t previous[SortEntryHeader + MaxKeyLen];
  bool any = false;
  for (const uint8_t* e; Engine().EngineOk && (e = NextSortedEntry(pass.sort)) != nullptr;) {
    if (pass.unique && any && SameKey(previous, e)) continue;   // a rejected record
    LoadIndexEntry(load, GetLe32(e), e + SortEntryHeader, e[4]);
    std::memcpy(previous, e, static_cast<std::size_t>(pass.sort.width));
    any = true;
  }
  if (Engine().EngineOk) EndIndexLoad(load);
  ReleaseIndexLoad(load);
  return Engine().EngineOk;
}

enum class Built { Done, Failed, NotSorted };

Built SortAndLoad(RebuildRun& run, int16_t k, const IndexSpecification& keys,
                  BuildKeyProc buildKey, int32_t count) {
  KeyPass pass;
  pass.key = k;
  pass.keyLen = run.fileblock->Sections[k].KeyLen;
  pass.unique = !run.fileblock->Sections[k].AllowDuplicates;
  pass.progress.key = k;
  if (!TakeWorkArea(run, pass, count)) {
    FreeKeyPass(pass);
    return Built::NotSorted;
  }
  BeginEntrySort(pass.sort, run.sortFile, run.sortPath, pass.keyLen, pass.area, pass.areaBytes);
  Gathered g = GatherEntries(run, pass, buildKey, count);
  if (g == Gathered::Done && pass.unique && !FindRejected(pass)) g = Gathered::ScratchFailed;
  if (g != Gathered::Done) {
    FreeKeyPass(pass);
    return g == Gathered::Failed ? Built::Failed : Built::NotSorted;
  }
  const bool ok = (!pass.unique || RejectInRecordOrder(run, pass, keys, buildKey, count)) &&
                  LoadIndex(run, pass);
  FreeKeyPass(pass);
  if (!ok) return Built::Failed;
  Last(run, pass.progress, pass.entries, run.newRecord);
  return Built::Done;
}

}  // namespace

bool BuildIndexes(RebuildRun& run, int16_t keyCount, const IndexSpecification& keys,
                  BuildKeyProc buildKey) {
  ClearEngineStatus();
  const int32_t count = RecordsInUse(run.fileblock);
  for (int16_t k = 1; k <= keyCount; ++k) {
    const Built built = SortAndLoad(run, k, keys, buildKey, count);
    if (built == Built::Failed) return false;
    if (built == Built::NotSorted) {
      if (run.sortFile.made) RemoveSortFile(run.sortFile, run.sortPath);
      ClearEngineStatus();
      if (!InsertOneByOne(run, k, keys, buildKey, count)) return false;
    }
  }
  return true;
}

}  // namespace talwyn
