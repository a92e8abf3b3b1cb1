// The save-mode journal in a Fileblock's dialog file: before-images of index pages, section
// headers and record links appended before they change, forced to disk before what they
// protect is written, emptied when the change is complete, and written back (replayed) when
// it failed or the program stopped in the middle of it. The rules are at the top of
// journal.cpp; the change they apply to is in change.h.
#pragma once
#include <cstdint>

#include "isam/change.h"
#include "isam/pagestack.h"

namespace talwyn {

constexpr int16_t JournalHeaderKind = 1000;
constexpr int16_t JournalEndMarker = 2000;
constexpr int JournalHeaderRecordBytes = 34;
constexpr int32_t NoFreeChainValue = -2;
// A header record whose image carries this byte at offset 21 only gives a record or page
// its first 4 bytes (its free-chain link) back; the section's header fields are left alone.
constexpr uint8_t LinkOnlyMark = 0x4C;

// Appends a page record of the buffer's page and marks the buffer journaled.
void JournalPage(PageBuffer* b);
void JournalHeader(Fileblock* f, int section, const uint8_t image[HeaderImageSize],
                   int32_t freeChainValue);
// A link-only record: the first 4 bytes of `number` of the section get `link` back.
void JournalLink(Fileblock* f, int section, int32_t number, int32_t link);
// Forces the journal to disk; with seekToEnd the position is back at its end afterwards.
void CommitJournal(Fileblock* f, bool seekToEnd);
// The write-ahead commit of a change's journal: the record links still waiting are
// appended first, so the journal on the disk covers everything written after it; then the
// buffers of the Fileblock count as journaled no more.
void CommitChangeJournal(Fileblock* f);
// Cuts the journal to the gate byte; ResetJournal also forces that to disk.
void CutJournal(Fileblock* f);
void ResetJournal(Fileblock* f);
// Whether the dialog file holds no journal: one byte, or the lock table's marker at 1.
// The status is left as it was.
bool JournalEmpty(Fileblock* f);
// Checks every record, then writes back every before-image (rule 8 in journal.cpp); the
// restored files forced to disk, the journal emptied; 10180 on failure.
void RecoverFileblock(Fileblock* f);

// Save mode for a private Fileblock (tests, benchmarks, tools): opens or creates the dialog
// file beside the data file, replays a journal left in it and sets SaveMode. CloseFileblock
// closes and erases it.
void StartPrivateSaveMode(Fileblock* f);

}  // namespace talwyn
