// The record browser: a scrolling window of 4 to 20 screen rows over the entries of one
// index of a Fileblock between a low and a high key, moved through with the command keys
// of browse/browser_keys.h until Enter, Escape or an application command ends it. The
// caller draws: a row builder makes each row's text from its record, a row painter puts a
// row on the screen. On a network every fill of the window, and every reading of its
// records, runs under one Readlock; lock conflicts are retried and never end the browse.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "browse/browser_keys.h"

namespace talwyn {

struct Fileblock;

constexpr int BrowseKeyLength = 30;
constexpr int BrowseTextLength = 128;
constexpr int BrowseMinRows = 4;
constexpr int BrowseMaxRows = 20;

// Record numbers of a row: 0 an empty row, -1 a row whose record stayed locked.
constexpr int32_t BrowseEmptyRow = 0;
constexpr int32_t BrowseLockedRow = -1;

struct BrowseRow {
  std::string Key;             // at most 30 characters
  int32_t RecordNumber = BrowseEmptyRow;
  std::string Text;            // at most 128 characters, made by the row builder
};

// Called for each non-empty row once its record is in the buffer; for a locked row
// (BrowseLockedRow) the buffer holds nothing new and the builder shows a placeholder.
using BrowseRowBuilder = void (*)(BrowseRow& row, int16_t indexNumber, uint8_t* record);
// Shows the row on screen row firstScreenRow + rowIndex - 1; called for every row of the
// window, empty ones included. horizontalShift is the caller's variable, passed through.
using BrowseRowPainter = void (*)(BrowseRow& row, int16_t indexNumber, int16_t rowIndex,
                                  int16_t firstScreenRow, bool highlighted,
                                  int16_t& horizontalShift);

// Program-wide settings (the mail program sets them at start).
struct BrowseSettingsState {
  uint16_t BrowseRetries = 50;     // attempts for each index step and lock call
  bool BrowseCheckEnds = false;    // stop at the range's first and last entries
  uint16_t BrowseScrollStep = 0;   // rows for Up/Down at the edge; 0 or too large: half
  bool BrowseReadlocks = false;    // hold a Readlock while filling and reading the window
};
BrowseSettingsState& BrowseSettings();
uint16_t& BrowseRetries();
bool& BrowseCheckEnds();
uint16_t& BrowseScrollStep();
bool& BrowseReadlocks();
void ResetBrowseSettings();

// Results of BrowseIndex.
enum BrowseResult : int16_t {
  BrowseEnded = 0,        // the user ended the browse; command is set
  BrowseRangeEmpty = 1,   // the range holds no entry
  BrowseFailed = 2,       // an engine call failed (class 3 and above); EngineError has it
};

// Browses index indexNumber of f from lowKey to highKey. A key is in the range when its
// first length(lowKey) characters are >= lowKey and its first length(highKey) characters
// are <= highKey (bytes compared unsigned).
//   currentRow   in: the row on which the starting entry (key, recordNumber) should appear,
//                or 0 to start at the top; out: the current row.
//   record       REQUIRES: room for one record of f. Receives the records read; after a
//                selection (result 0 with a select command) the selected record.
//   recordNumber, key  in: the starting entry; out: the selected entry.
//   command      out: 2 (Enter), 3 (Escape) or 28..37; unchanged when the range is empty
//                at the start.
// On return EngineOk and EngineError tell the browse's own failure (0 when none), and the
// text attribute, the cursor shape and the index's stepping permission are as before.
int16_t BrowseIndex(Fileblock* f, int16_t indexNumber, std::string_view lowKey,
                    std::string_view highKey, int16_t firstScreenRow, int16_t rowCount,
                    int16_t& currentRow, int16_t& horizontalShift, uint8_t* record,
                    int32_t& recordNumber, std::string& key, uint8_t& command,
                    BrowseRowBuilder buildRow, BrowseRowPainter paintRow);

}  // namespace talwyn
