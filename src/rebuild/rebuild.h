// The Fileblock rebuild: a Fileblock whose index cannot be trusted is made again from its
// data records alone, in two phases.
//   1. Every live record is copied, in file order, from a save copy of the old data file
//      (extension SAV) into a new data file; deleted records are dropped.
//   2. Every index is built afresh from the new records, one key at a time. A record whose
//      key is already present in an index without duplicates is listed in the message file
//      (extension MSG) with its raw bytes and removed.
// The save copy stays until the new data file holds every record, so an interrupted
// rebuild loses nothing: the next run starts again from the save copy (phase 1) or from
// the new data file (phase 2). The outcome is left in the engine's status.
//
// Names have the form data;index;save (blanks removed); a missing part is the text it was
// to be split from, and a save part equal to the index part becomes the data part.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "isam/fileblock.h"

namespace talwyn {

// The key of a record for index keyNumber (1 to the key count); only 30 characters count.
using BuildKeyProc = void (*)(std::string& key, const uint8_t* record, int16_t keyNumber);
// Fills newRecord from oldRecord; false drops the record.
using ConvertRecordProc = bool (*)(const uint8_t* oldRecord, uint8_t* newRecord);
// keyNumber 0 during the copy; then the key being built, the record number being indexed
// as recordsRead and the entries added so far for that key as recordsWritten. Called every
// few records, with the counts as they stand once the record named is done, and for the
// last record of the copy and of each key, with the final counts once that key's index is
// complete.
using RebuildProgressProc = void (*)(int16_t keyNumber, int32_t recordsRead,
                                     int32_t recordsWritten, const uint8_t* record,
                                     int32_t recordLength);

struct RebuildState {
  RebuildProgressProc RebuildProgress = nullptr;   // none: no progress is reported
  bool IndexEmptyKeys = true;                       // off: an empty key gets no entry
  int32_t StoredRecordLength = 0;                   // what ConvertRecord copies
};
RebuildState& Rebuild();
void ResetRebuildState();

// Largest record length the rebuild handles.
constexpr int32_t MaxRebuildRecordLength = 65535;

struct RebuildNames {
  std::string data, index, save;
};
RebuildNames SplitRebuildName(std::string_view name);

// Rebuilds name with records of recordLength bytes, keeping the live ones unchanged.
// keyDescription: the pairs (key length, duplicates flag) the Fileblock was created with.
void ReconstructFileblock(std::string_view name, int32_t recordLength, int16_t keyCount,
                          const IndexSpecification& keyDescription, BuildKeyProc buildKey);

// The general form: records of oldRecordLength go through convert into records of
// newRecordLength.
void RestructureFileblock(std::string_view name, int32_t newRecordLength, int16_t keyCount,
                          const IndexSpecification& keyDescription, int32_t oldRecordLength,
                          BuildKeyProc buildKey, ConvertRecordProc convert);

// Keeps a record whose first four bytes are zero (live), copying StoredRecordLength bytes.
bool ConvertRecord(const uint8_t* oldRecord, uint8_t* newRecord);

// The mail program's progress display (light grey on black, rows 8, 10 and 12). The
// counters are sent to the terminal at each new key number and then every 50 ms.
struct ProgressDisplayState {
  bool shown = false;
  int16_t keyNumber = 0;        // of the last counters sent
  uint64_t flushedAtMs = 0;
};
ProgressDisplayState& ProgressDisplay();
void ResetProgressDisplay();
void ShowRebuildProgress(int16_t keyNumber, int32_t recordsRead, int32_t recordsWritten,
                         const uint8_t* record, int32_t recordLength);

}  // namespace talwyn
