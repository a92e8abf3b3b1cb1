// Inside the rebuild: one run's files, buffers and helpers, shared by its preparation and
// copy (rebuild.cpp) and its index pass (index_pass.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "isam/isam.h"
#include "rebuild/entry_sort.h"
#include "rebuild/rebuild.h"

namespace talwyn {

// Progress is reported after every ReportEvery records of a pass (live ones in the index
// pass) and for the last record, with the counts as they stand once that record is done.
constexpr int32_t ReportEvery = 256;

struct RebuildRun {
  RebuildNames names;
  std::string dataPath, indexPath, savePath, messagePath, dialogPath, sortPath;
  int32_t oldLength = 0, newLength = 0;
  std::size_t oldSize = 0, newSize = 0;
  uint8_t* oldRecord = nullptr;
  uint8_t* newRecord = nullptr;
  uint8_t* block = nullptr;      // read-ahead of whole records; none when the heap is short
  std::size_t blockSize = 0;
  uint8_t* outBlock = nullptr;   // the copy's records on their way to the new data file
  std::size_t outBlockSize = 0;
  Fileblock* fileblock = nullptr;
  DosFile saveFile;
  DosFile messageFile;
  bool messageOpen = false;
  DosFile dialogFile;            // holds the store's gate for the whole run
  bool dialogOurs = false;       // made or emptied by this run: deleted when it ends
  // The index entries, gathered as the records are copied (rebuild.cpp calls GatherKeys)
  // and sorted for the index pass; not gathering when the heap or the scratch file let
  // the copy down, and the index pass then inserts one entry at a time.
  int16_t keyCount = 0;
  const IndexSpecification* keys = nullptr;
  BuildKeyProc buildKey = nullptr;
  std::string key;               // the key being built
  bool gathering = false;
  EntrySort sort;
  uint8_t* sortArea = nullptr;
  std::size_t sortAreaBytes = 0;
  SortFile sortFile;
  // Keys without duplicates: bit r set for a record rejected so far (removed, or about to be).
  uint8_t* rejected = nullptr;
  std::size_t rejectedBytes = 0;
  bool anyRejected = false;
};

bool IsLive(const uint8_t* record);
// The key of a record for index keyNumber, cut to what the index holds. Into a string the
// caller keeps, so that building it allocates nothing once the string has grown.
void KeyOf(BuildKeyProc buildKey, const uint8_t* record, int16_t keyNumber, int keyLength,
           std::string& key);
void Report(int16_t keyNumber, int32_t read, int32_t written, const uint8_t* record,
            int32_t length);
// The message file entry of the record in newRecord, removed as a duplicate at keyNumber.
bool ListDuplicate(RebuildRun& run, const std::string& key, int16_t keyNumber);

// Before the copy: the work area for the entries of at most `records` records, when the
// heap has room for it (else the index pass inserts one by one).
void StartGathering(RebuildRun& run, int64_t records);
// The copy's record `number`, as it goes into the new data file.
void GatherKeys(RebuildRun& run, const uint8_t* record, int32_t number);
// The gathering's heap back, and its scratch file removed.
void FreeGathering(RebuildRun& run);

// Phase 2: every index afresh from records 1 to N of the new data file.
bool BuildIndexes(RebuildRun& run);

}  // namespace talwyn
