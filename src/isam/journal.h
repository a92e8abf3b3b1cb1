// The save-mode journal in a Fileblock's dialog file: before-images of index pages and
// section headers appended before they change, forced to disk before a changed page is
// written, emptied when the change is complete, and written back (replayed) when it failed
// or the program stopped in the middle of it.
#pragma once
#include <cstdint>

#include "isam/pagestack.h"

namespace talwyn {

constexpr int16_t JournalHeaderKind = 1000;
constexpr int16_t JournalEndMarker = 2000;
constexpr int JournalHeaderRecordBytes = 34;
constexpr int32_t NoFreeChainValue = -2;
// A header record whose image carries this byte at offset 21 only gives a record or page
// its free-chain link back; the section's header fields are left alone.
constexpr uint8_t LinkOnlyMark = 0x4C;

// The pages (and -2 for the header) already journaled in one operation.
struct JournalOnceList {
  int32_t values[64] = {0};
  int count = 0;
};
void EmptyJournalOnceList(JournalOnceList& list);
// True when the value is listed already; otherwise it is added.
bool FirstTouch(JournalOnceList& list, int32_t value);

void JournalPage(PageBuffer* b);
void JournalHeader(Fileblock* f, int section, const uint8_t image[HeaderImageSize],
                   int32_t freeChainValue);
// A link-only record: the first 4 bytes of `number` of the section get `link` back.
void JournalLink(Fileblock* f, int section, int32_t number, int32_t link);
void ResetJournal(Fileblock* f);
// Whether the dialog file holds no journal: one byte, or the lock table's marker at 1.
// The status is left as it was.
bool JournalEmpty(Fileblock* f);
void ReplayJournal(Fileblock* f);
void RecoverFileblock(Fileblock* f);

// Ends a journaled operation: success (per `failed`) ResetJournal; failure
// RecoverFileblock, and a recovery that worked reports rollbackCode.
void EndJournaledOperation(Fileblock* f, bool failed, int rollbackCode);

// Save mode for a private Fileblock (tests, benchmarks, tools): opens or creates the dialog
// file beside the data file, empties its journal and sets SaveMode. CloseFileblock closes
// and erases it.
void StartPrivateSaveMode(Fileblock* f);

}  // namespace talwyn
