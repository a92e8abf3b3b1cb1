// BrowseIndex: the start of a browse, its command loop and the selection of a row, with the
// screen and the index's stepping permission given back as they were.
#include <algorithm>

#include "browse/browse_internal.h"
#include "isam/isam.h"
#include "platform/screen.h"

namespace talwyn {

namespace {

// Shared by the whole program. The end check, scroll step and Readlock setting are copied into the
// BrowseCall when a browse starts, so changing them later does not affect a browse already
// running.
BrowseSettingsState settings;

// Browser codes of the command loop; 28..37 are the application's.
enum LoopCommand : uint8_t {
  CommandNone = 0, CommandPrintable = 1, CommandSelect = 2, CommandEscape = 3,
  CommandHome = 4, CommandEnd = 5, CommandLeft = 6, CommandRight = 7, CommandUp = 8,
  CommandDown = 9, CommandPageUp = 10, CommandPageDown = 11, CommandRefresh = 12,
  FirstApplicationCommand = 28, LastApplicationCommand = 37,
};

// Keeps the shift within int16_t: after 31999 it returns to 0.
constexpr int16_t ShiftLimit = 32000;

// Gives false when the end check is off, so Home, Up and Page Up then go to the index. Comparing
// entry, not RecordNumber, also recognises the row while its record is locked.
bool HoldsFirstEntry(const BrowseCall& b) {
  return b.checkEnds && b.rows[1].row.RecordNumber != BrowseEmptyRow &&
         b.rows[1].entry == b.firstRecord;
}

bool HoldsLastEntry(const BrowseCall& b) {
  const int last = FilledRows(b);
  return b.checkEnds && last > 0 && b.rows[last].entry == b.lastRecord;
}

// Takes the highlight off the old row but does not paint the new one; CommandLoop does that after
// the command.
void MoveCurrent(BrowseCall& b, int row) {
  if (row == b.current) return;
  PaintRow(b, b.current, false);
  b.current = row;
}

// A row that the window no longer fills cannot stay current.
void KeepCurrentOnEntry(BrowseCall& b) {
  const int filled = FilledRows(b);
  if (b.current > filled) b.current = std::max(1, filled);
  if (b.current < 1) b.current = 1;
}

// The current row is corrected first because ReadRows paints the highlight from it.
int16_t ReadWindow(BrowseCall& b) {
  KeepCurrentOnEntry(b);
  return ReadRows(b);
}

// A fill that does not return 0 ends here, before records are read or rows painted, so the screen
// still shows the old window.
template <class Fill>
int16_t FillAndRead(BrowseCall& b, Fill fill) {
  if (int16_t result = UnderReadlock(b, fill); result != 0) return result;
  return ReadWindow(b);
}

int16_t Refresh(BrowseCall& b, bool keepRow) {
  return FillAndRead(b, [&] { return FillRefresh(b, keepRow); });
}

int16_t Position(BrowseCall& b, int n) {
  return FillAndRead(b, [&]() -> int16_t {
    // Starting from n gives b.current a valid row even when FillAround returns before setting it.
    int row = n;
    const int16_t result = FillAround(b, n, row);
    b.current = row;
    return result;
  });
}

// Remembers the record numbers of the first and last entries for HoldsFirstEntry and
// HoldsLastEntry. An empty range is reported here, before the command loop, so command stays
// unchanged.
int16_t FindRangeEnds(BrowseCall& b) {
  return UnderReadlock(b, [&]() -> int16_t {
    std::string key = b.low;
    int32_t record = 0;
    int cls = StepFindAtLeast(b, record, key);
    if (cls > 1) return BrowseFail(b);
    if (cls == 1 || !KeyInRange(b, key)) return BrowseRangeEmpty;
    b.firstRecord = record;
    key = HighSearchKey(b);
    record = HighSearchRecord;
    cls = StepFindEntry(b, record, key, -1);
    if (cls > 1) return BrowseFail(b);
    if (cls == 1 || !KeyInRange(b, key)) return BrowseRangeEmpty;
    b.lastRecord = record;
    return 0;
  });
}

// Select: 0 to end the browse with the record in the buffer, -1 to go on, else a result.
int16_t Select(BrowseCall& b, uint8_t code, uint8_t& command) {
  command = code;
  const WindowRow chosen = b.rows[b.current];
  *b.recordNumber = chosen.row.RecordNumber;
  *b.key = chosen.row.Key;
  // There is no record to hand over for a locked row, so the browse goes on.
  if (chosen.row.RecordNumber == BrowseLockedRow) return -1;
  int cls = 0;
  const int16_t read = UnderReadlock(b, [&]() -> int16_t {
    // The buffer still holds whichever record was read last for the window, so the chosen one has
    // to be read again.
    cls = ReadBrowseRecord(b, chosen.row.RecordNumber);
    return cls > 2 ? BrowseFail(b) : 0;
  });
  if (read != 0) return read;
  // A record whose first four bytes are not all zero is treated as removed, even though it was
  // read without error.
  const bool inUse = b.record[0] == 0 && b.record[1] == 0 && b.record[2] == 0 && b.record[3] == 0;
  if (cls == 0 && inUse) return 0;
  // Removed meanwhile, or still locked: show the window as it is now.
  *b.recordNumber = chosen.entry;
  *b.key = chosen.row.Key;
  const int16_t result = Refresh(b, true);
  return result != 0 ? result : -1;
}

// The first pass runs with CommandNone, which changes nothing but paints the highlight and waits
// for a key. currentRow is updated before each command, so a selection returns the row it was made
// on.
int16_t CommandLoop(BrowseCall& b, int16_t& currentRow, uint8_t& command) {
  uint8_t code = CommandNone;
  for (;;) {
    currentRow = static_cast<int16_t>(b.current);
    int16_t result = 0;
    switch (code) {
      case CommandEscape:
        command = CommandEscape;
        return BrowseEnded;
      case CommandHome:
        if (HoldsFirstEntry(b)) {
          MoveCurrent(b, 1);
        } else {
          // Set before the fill, since FillAndRead paints the rows with the highlight at
          // b.current.
          b.current = 1;
          result = FillAndRead(b, [&] { return FillFirstPage(b); });
        }
        break;
      case CommandEnd:
        if (HoldsLastEntry(b)) {
          MoveCurrent(b, FilledRows(b));
        } else {
          result = UnderReadlock(b, [&] { return FillLastPage(b); });
          // The rows of the new page are counted, not those of the old window, so the
          // highlight lands on the last entry even when others were added meanwhile.
          if (result == 0) {
            b.current = FilledRows(b);
            result = ReadWindow(b);
          }
        }
        break;
      case CommandLeft:
        // Shifting repaints the texts already built; no record is read again.
        if (*b.shift > 0) {
          --*b.shift;
          PaintRows(b);
        }
        break;
      case CommandRight:
        *b.shift = static_cast<int16_t>((*b.shift + 1) % ShiftLimit);
        PaintRows(b);
        break;
      case CommandUp:
        if (b.current > 1) {
          MoveCurrent(b, b.current - 1);
        } else if (!HoldsFirstEntry(b)) {
          int inserted = 0;
          result = UnderReadlock(b, [&] { return ScrollUp(b, b.scrollStep, inserted); });
          if (result == 0) {
            // The highlight lands on the entry just above the old top row: after 5 inserted rows
            // the old top is on row 6 and the current row is 5.
            if (inserted > 0) b.current = inserted;
            result = ReadWindow(b);
          }
        }
        break;
      case CommandDown:
        if (b.current < FilledRows(b)) {
          MoveCurrent(b, b.current + 1);
        } else if (!HoldsLastEntry(b)) {
          int added = 0;
          result = UnderReadlock(b, [&] { return ScrollDown(b, b.scrollStep, added); });
          if (result == 0) {
            // The highlight lands on the first new entry: with 10 filled rows and 5 added, 10 - 5
            // + 1 = 6, just below the old bottom entry on row 5.
            if (added > 0) b.current = FilledRows(b) - added + 1;
            result = ReadWindow(b);
          }
        }
        break;
      case CommandPageUp:
        if (HoldsFirstEntry(b)) {
          MoveCurrent(b, 1);
        } else {
          int inserted = 0;
          // The highlight keeps its row number while the entries move beneath it.
          result = FillAndRead(b, [&] { return ScrollUp(b, b.rowCount, inserted); });
        }
        break;
      case CommandPageDown:
        if (HoldsLastEntry(b)) {
          MoveCurrent(b, FilledRows(b));
        } else {
          int added = 0;
          result = UnderReadlock(b, [&] { return ScrollDown(b, b.rowCount, added); });
          if (result == 0) {
            // With nothing further down, the key still has an effect: the highlight goes to the
            // last entry.
            if (added == 0) b.current = FilledRows(b);
            result = ReadWindow(b);
          }
        }
        break;
      case CommandRefresh:
        *b.key = b.rows[b.current].row.Key;
        *b.recordNumber = b.rows[b.current].entry;
        result = Refresh(b, true);
        break;
      default:
        if (code == CommandSelect ||
            (code >= FirstApplicationCommand && code <= LastApplicationCommand)) {
          result = Select(b, code, command);
          if (result == 0) return BrowseEnded;
          // A negative result means go on; left as it is, it would end the browse below.
          if (result < 0) result = 0;
        }
        break;
    }
    // This also ends the browse with BrowseRangeEmpty when a command finds that the range no
    // longer holds an entry.
    if (result != 0) return result;
    PaintRow(b, b.current, true);
    code = ReadBrowserCommand();
  }
}

int16_t RunBrowse(BrowseCall& b, int16_t givenRowCount, int16_t& currentRow,
                  uint8_t& command) {
  // The row is checked against the count as given and again after clamping. With 25 rows given and
  // row 22, this test passes, the count becomes 20, and the second test sets the row to 0.
  if (currentRow < 0 || currentRow > givenRowCount) currentRow = 0;
  if (b.key->size() > BrowseKeyLength) b.key->resize(BrowseKeyLength);
  // A starting key outside the range is moved to the nearer bound, and the wish for a particular
  // row is dropped with it.
  if (!KeyInRange(b, *b.key)) {
    *b.key = KeyBelowRange(b, *b.key) ? b.low : b.high;
    currentRow = 0;
  }
  b.rowCount = std::clamp<int>(givenRowCount, BrowseMinRows, BrowseMaxRows);
  if (currentRow > b.rowCount) currentRow = 0;
  const int step = BrowseScrollStep();
  // With 15 rows, a step of 5 is used as it is, while 0 or 16 gives 15 / 2 = 7.
  b.scrollStep = (step != 0 && step <= b.rowCount) ? step : b.rowCount / 2;
  ClearRows(b);

  b.checkEnds = BrowseCheckEnds();
  if (b.checkEnds) {
    if (int16_t result = FindRangeEnds(b); result != 0) return result;
  }
  int16_t result = 0;
  if (currentRow == 0) {
    b.current = 1;
    result = Refresh(b, false);
  } else {
    result = Position(b, currentRow);
  }
  if (result != 0) return result;
  return CommandLoop(b, currentRow, command);
}

}  // namespace

BrowseSettingsState& BrowseSettings() { return settings; }
uint16_t& BrowseRetries() { return settings.BrowseRetries; }
bool& BrowseCheckEnds() { return settings.BrowseCheckEnds; }
uint16_t& BrowseScrollStep() { return settings.BrowseScrollStep; }
bool& BrowseReadlocks() { return settings.BrowseReadlocks; }
void ResetBrowseSettings() { settings = BrowseSettingsState{}; }

int16_t BrowseIndex(Fileblock* f, int16_t indexNumber, std::string_view lowKey,
                    std::string_view highKey, int16_t firstScreenRow, int16_t rowCount,
                    int16_t& currentRow, int16_t& horizontalShift, uint8_t* record,
                    int32_t& recordNumber, std::string& key, uint8_t& command,
                    BrowseRowBuilder buildRow, BrowseRowPainter paintRow) {
  // Tested before the screen or the index is touched, so this return has nothing to restore.
  if (!IsOpenFileblock(f)) {
    ClearEngineStatus();
    SetEngineError(10080);   // "Fileblock not open"
    return BrowseFailed;
  }
  const uint8_t attr = TextAttr();
  int cursorStart = 0, cursorEnd = 0;
  CursorLines(cursorStart, cursorEnd);
  SetCursorLines(0x20, 0x00);
  bool allowed = true;
  KeySequentialAllowed(f, indexNumber, allowed);
  KeyAllowSequential(f, indexNumber);

  // The call state points at the caller's shift, key and record number, so changes reach the
  // caller at once. The bounds are copies, cut to BrowseKeyLength.
  BrowseCall b;
  b.f = f;
  b.index = indexNumber;
  b.shared = BrowseSharedFileblock(f);
  b.readlocks = b.shared && BrowseReadlocks();
  b.low = std::string(lowKey.substr(0, BrowseKeyLength));
  b.high = std::string(highKey.substr(0, BrowseKeyLength));
  b.firstScreenRow = firstScreenRow;
  b.shift = &horizontalShift;
  b.record = record;
  b.recordNumber = &recordNumber;
  b.key = &key;
  b.build = buildRow;
  b.paint = paintRow;
  const int16_t result = RunBrowse(b, rowCount, currentRow, command);

  if (allowed) {
    KeyAllowSequential(f, indexNumber);
  } else {
    KeyForbidSequential(f, indexNumber);
  }
  // Written after the stepping permission is restored, so that those engine calls cannot hide the
  // browse's own outcome. A search that merely found nothing does not remain as an error.
  Engine().EngineError = b.failCode;
  Engine().EngineOk = b.failCode == 0;
  SetCursorLines(cursorStart, cursorEnd);
  SetTextAttr(attr);
  return result;
}

}  // namespace talwyn
