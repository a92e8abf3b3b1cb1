// Filling the browser's window from the index: the first and last pages of the range, the
// entries around a given row, scrolling at either edge and the refresh that keeps an entry
// on its screen row; and reading the rows' records for the row builder.
#include <algorithm>
#include <cstring>

#include "browse/browse_internal.h"
#include "isam/isam.h"

namespace talwyn {

namespace {

// Byte-wise comparison of the first length(bound) characters of key with bound.
int ComparePrefix(const std::string& key, const std::string& bound) {
  // When the shared part is equal, a key shorter than the bound counts as below it and a longer
  // one as equal. Against the bound SMITH, SM gives -1 and SMITHSON gives 0, so a bound works as a
  // prefix.
  const size_t n = std::min(key.size(), bound.size());
  const int c = std::memcmp(key.data(), bound.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (key.size() < bound.size()) return -1;
  return 0;
}

// The record number is kept twice. ReadRows may replace row.RecordNumber with BrowseLockedRow,
// while entry keeps the number from the index, so scrolling and refreshing can still find the
// row's place.
WindowRow Entry(const std::string& key, int32_t record) {
  WindowRow w;
  w.row.Key = key.substr(0, BrowseKeyLength);
  w.row.RecordNumber = record;
  w.entry = record;
  return w;
}

// Slot 0 of rows is unused, so the new row goes in at index 1. Dropping the last slot keeps the
// size at rowCount + 1; what falls off is an empty row or the bottom entry.
void InsertAtTop(BrowseCall& b, const WindowRow& w) {
  b.rows.insert(b.rows.begin() + 1, w);
  b.rows.pop_back();
}

void AppendAtBottom(BrowseCall& b, const WindowRow& w) {
  const int filled = FilledRows(b);
  if (filled < b.rowCount) {
    b.rows[filled + 1] = w;
  } else {
    b.rows.erase(b.rows.begin() + 1);
    b.rows.push_back(w);
  }
}

// Fills rows from..rowCount stepping forward from (key, record); 0 or BrowseFailed.
int16_t FillForward(BrowseCall& b, int from, int32_t record, std::string key) {
  // Meeting the end of the range leaves the remaining rows as they were, empty after ClearRows,
  // and still gives 0: a short page is not a failure.
  for (int row = from; row <= b.rowCount; ++row) {
    const int cls = StepForward(b, record, key);
    if (cls >= 3) return BrowseFail(b);
    if (cls != 0 || !KeyInRange(b, key)) break;
    b.rows[row] = Entry(key, record);
  }
  return 0;
}

// The caller's entry again, for rebuilding the window around one of its rows.
void PointCallerAt(BrowseCall& b, const WindowRow& w) {
  *b.key = w.row.Key;
  *b.recordNumber = w.entry;
}

}  // namespace

bool KeyInRange(const BrowseCall& b, const std::string& key) {
  return ComparePrefix(key, b.low) >= 0 && ComparePrefix(key, b.high) <= 0;
}

bool KeyBelowRange(const BrowseCall& b, const std::string& key) {
  return ComparePrefix(key, b.low) < 0;
}

// Padding with the highest byte puts the search key behind the keys that begin with the high
// bound. With the bound C, a backward search from plain C would miss CA and CZ, which KeyInRange
// accepts.
std::string HighSearchKey(const BrowseCall& b) {
  std::string key = b.high;
  if (key.size() < BrowseKeyLength) key.resize(BrowseKeyLength, '\xFF');
  return key;
}

// Counts up to the first empty row, so the filled rows must be contiguous from row 1. A locked row
// (-1) counts as filled.
int FilledRows(const BrowseCall& b) {
  int filled = 0;
  while (filled < b.rowCount && b.rows[filled + 1].row.RecordNumber != BrowseEmptyRow) ++filled;
  return filled;
}

// Needs rowCount to be set; the extra slot lets rows be addressed from 1.
void ClearRows(BrowseCall& b) { b.rows.assign(b.rowCount + 1, WindowRow{}); }

int16_t FillFirstPage(BrowseCall& b) {
  ClearRows(b);
  std::string key = b.low;
  int32_t record = 0;
  const int cls = StepFindAtLeast(b, record, key);
  if (cls > 1) return BrowseFail(b);
  if (cls == 1 || !KeyInRange(b, key)) return BrowseRangeEmpty;
  b.rows[1] = Entry(key, record);
  return FillForward(b, 2, record, key);
}

// Walks backward from behind the high bound and pushes each entry in at the top, which leaves the
// rows in ascending order. A range of A, B and C gives C, then B C, then A B C in rows 1 to 3,
// with the empty rows below.
int16_t FillLastPage(BrowseCall& b) {
  ClearRows(b);
  std::string key = HighSearchKey(b);
  int32_t record = HighSearchRecord;
  int cls = StepFindEntry(b, record, key, -1);
  if (cls >= 2) return BrowseFail(b);
  if (cls == 1 || !KeyInRange(b, key)) return BrowseRangeEmpty;
  InsertAtTop(b, Entry(key, record));
  for (int filled = 1; filled < b.rowCount; ++filled) {
    cls = StepBackward(b, record, key);
    if (cls >= 3) return BrowseFail(b);
    if (cls != 0 || !KeyInRange(b, key)) break;
    InsertAtTop(b, Entry(key, record));
  }
  return 0;
}

// Puts the caller's entry, or a neighbour when it is gone, on row n, then fills upward and finally
// downward. n must lie in 1..rowCount. row is set once the rows above are known, so callers give
// it a starting value for the early returns.
int16_t FillAround(BrowseCall& b, int n, int& row) {
  ClearRows(b);
  std::string key = *b.key;
  int32_t record = *b.recordNumber;
  int cls = StepFindEntry(b, record, key, +1);
  if (cls == 1) {
    // Both ways out need a fresh start: the searches change key and record, so the caller's entry
    // is loaded again before looking backward from it.
    if (EngineError() == 10250) {
      key = *b.key;
      record = *b.recordNumber;
      cls = StepFindEntry(b, record, key, -1);
    } else {
      cls = StepForward(b, record, key);
    }
  }
  if (cls >= 2) return BrowseFail(b);
  if (cls == 1) return BrowseRangeEmpty;
  if (!KeyInRange(b, key)) {
    // The next entry lies past the range: the one before may still be inside.
    key = *b.key;
    record = *b.recordNumber;
    cls = StepFindEntry(b, record, key, -1);
    if (cls >= 2) return BrowseFail(b);
    if (cls == 1 || !KeyInRange(b, key)) return BrowseRangeEmpty;
  }

  b.rows[n] = Entry(key, record);
  int top = n;
  std::string upKey = key;
  int32_t upRecord = record;
  while (top > 1) {
    cls = StepBackward(b, upRecord, upKey);
    if (cls >= 3) return BrowseFail(b);
    if (cls != 0 || !KeyInRange(b, upKey)) break;
    b.rows[--top] = Entry(upKey, upRecord);
  }
  if (top > 1) {
    // Too few entries above: the window starts at row 1.
    const int moved = top - 1;
    // With n = 5 and two entries above, top is 3 and moved is 2: rows 3 to 5 go to 1 to 3, rows 4
    // and 5 are emptied and n becomes 3. Copying in ascending order never overwrites a row still
    // to be moved.
    for (int r = top; r <= n; ++r) b.rows[r - moved] = b.rows[r];
    for (int r = n - moved + 1; r <= n; ++r) b.rows[r] = WindowRow{};
    n -= moved;
  }
  *b.key = key;
  *b.recordNumber = record;
  row = n;
  if (n >= b.rowCount) return 0;

  // Stepping backward moved the index's position: find the entry again and go on below it.
  cls = StepFindEntry(b, record, key, +1);
  if (cls >= 3) return BrowseFail(b);
  // Without a position to go on from, the window keeps the entry and the rows above it.
  if (cls != 0) return 0;
  *b.key = key;
  *b.recordNumber = record;
  int next = n + 1;
  if (record != b.rows[n].entry || key != b.rows[n].row.Key) {
    // The entry went meanwhile; the one found in its place comes next.
    if (!KeyInRange(b, key)) return 0;
    b.rows[next++] = Entry(key, record);
    if (next > b.rowCount) return 0;
  }
  return FillForward(b, next, record, key);
}

// Goes on from the top row's entry, or from the place where it stood if it has been removed.
// inserted stays 0 when nothing earlier is in the range; the window has then been rebuilt around
// the old top row, not scrolled.
int16_t ScrollUp(BrowseCall& b, int count, int& inserted) {
  inserted = 0;
  if (b.rows[1].row.RecordNumber == BrowseEmptyRow) return BrowseRangeEmpty;
  const WindowRow top = b.rows[1];
  std::string key = top.row.Key;
  int32_t record = top.entry;
  int cls = StepFindEntry(b, record, key, 0);
  if (cls >= 2) return BrowseFail(b);
  if (cls == 0) {
    cls = StepBackward(b, record, key);
  } else {
    key = top.row.Key;
    record = top.entry;
    cls = StepFindEntry(b, record, key, -1);
  }
  if (cls >= 2) return BrowseFail(b);
  if (cls == 1 || !KeyInRange(b, key)) {
    // Nothing earlier in the range: rebuild from the top row, which may itself be gone.
    PointCallerAt(b, top);
    int row = 0;
    return FillAround(b, 1, row);
  }
  InsertAtTop(b, Entry(key, record));
  inserted = 1;
  while (inserted < count) {
    cls = StepBackward(b, record, key);
    if (cls >= 3) return BrowseFail(b);
    if (cls != 0 || !KeyInRange(b, key)) break;
    InsertAtTop(b, Entry(key, record));
    ++inserted;
  }
  return 0;
}

// The counterpart of ScrollUp, starting from the last filled row. When nothing follows, the window
// is rebuilt with that entry on the same row if enough entries precede it, and added stays 0.
int16_t ScrollDown(BrowseCall& b, int count, int& added) {
  added = 0;
  const int last = FilledRows(b);
  if (last == 0) return BrowseRangeEmpty;
  const WindowRow bottom = b.rows[last];
  std::string key = bottom.row.Key;
  int32_t record = bottom.entry;
  int cls = StepFindEntry(b, record, key, 0);
  if (cls >= 2) return BrowseFail(b);
  if (cls == 1) {
    key = bottom.row.Key;
    record = bottom.entry;
  }
  // From the entry, or from where it stood when it is gone.
  cls = StepForward(b, record, key);
  if (cls >= 2) return BrowseFail(b);
  if (cls == 1 || !KeyInRange(b, key)) {
    PointCallerAt(b, bottom);
    int row = 0;
    return FillAround(b, last, row);
  }
  AppendAtBottom(b, Entry(key, record));
  added = 1;
  while (added < count) {
    cls = StepForward(b, record, key);
    if (cls >= 3) return BrowseFail(b);
    if (cls != 0 || !KeyInRange(b, key)) break;
    AppendAtBottom(b, Entry(key, record));
    ++added;
  }
  return 0;
}

// Rebuilds the window from the caller's entry downward with that entry on row 1, then scrolls up
// as far as needed. b.current follows the entry through these steps.
int16_t FillRefresh(BrowseCall& b, bool keepRow) {
  const int remembered = b.current;
  ClearRows(b);
  std::string key = *b.key;
  int32_t record = *b.recordNumber;
  int cls = StepFindEntry(b, record, key, -1);
  if (cls >= 2) return BrowseFail(b);
  if (cls == 1 || !KeyInRange(b, key)) {
    cls = StepForward(b, record, key);
    if (cls >= 2) return BrowseFail(b);
    if (cls == 1 || !KeyInRange(b, key)) return BrowseRangeEmpty;
  }
  b.rows[1] = Entry(key, record);
  if (int16_t result = FillForward(b, 2, record, key); result != 0) return result;
  b.current = 1;
  // Near the end of the range the empty rows are filled from above. With 10 rows and 4 entries
  // found, 6 are empty; six inserted rows push the entry to row 7.
  const int empty = b.rowCount - FilledRows(b);
  if (empty > 0) {
    int scrolled = 0;
    if (int16_t result = ScrollUp(b, empty, scrolled); result != 0) return result;
    b.current = scrolled + 1;
  }
  // Brings the entry back to its former screen row: from row 1 to a remembered row 5 takes four
  // more rows above, which push four off the bottom. Fewer earlier entries leave it higher up.
  if (keepRow && b.current < remembered) {
    int scrolled = 0;
    if (int16_t result = ScrollUp(b, remembered - b.current, scrolled); result != 0) {
      return result;
    }
    b.current += scrolled;
  }
  return 0;
}

int16_t ReadRows(BrowseCall& b) {
  const int16_t result = UnderReadlock(b, [&]() -> int16_t {
    for (int r = 1; r <= b.rowCount; ++r) {
      BrowseRow& row = b.rows[r].row;
      if (row.RecordNumber == BrowseEmptyRow) continue;
      if (row.RecordNumber != BrowseLockedRow) {
        const int cls = ReadBrowseRecord(b, row.RecordNumber);
        if (cls > 2) return BrowseFail(b);
        // A record that stays locked does not stop the page. The row is marked, and the builder is
        // still called for it.
        if (cls == 2) row.RecordNumber = BrowseLockedRow;
      }
      b.build(row, static_cast<int16_t>(b.index), b.record);
      if (row.Text.size() > BrowseTextLength) row.Text.resize(BrowseTextLength);
    }
    return 0;
  });
  if (result != 0) return result;
  // Painting waits until UnderReadlock has returned, so the caller's drawing does not lengthen the
  // lock.
  PaintRows(b);
  return 0;
}

void PaintRow(BrowseCall& b, int row, bool highlighted) {
  b.paint(b.rows[row].row, static_cast<int16_t>(b.index), static_cast<int16_t>(row),
          b.firstScreenRow, highlighted, *b.shift);
}

void PaintRows(BrowseCall& b) {
  for (int r = 1; r <= b.rowCount; ++r) PaintRow(b, r, r == b.current);
}

}  // namespace talwyn
