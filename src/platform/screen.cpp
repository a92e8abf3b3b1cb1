// The cell screen: buffer, text window, cursor, attribute and the ordinary text output.
#include "platform/screen.h"

#include <cstring>

#include "platform/console.h"
#include "platform/console_backend.h"

namespace talwyn {
namespace {

// The cursor is kept in screen coordinates, not window ones, and the window functions convert on
// the way in and out. Cells run row by row, two bytes each: character, then attribute. The array
// has no initialiser, so BlankCells must run on each new state before it is read.
struct ScreenState {
  uint8_t cells[ScreenBytes];
  TextWindowRect window{1, 1, ScreenColumns, ScreenRows};
  int col = 1, row = 1;          // cursor, absolute
  uint8_t attr = 0x07;
  int cursorStart = 6, cursorEnd = 7;
  int videoMode = 3;
  bool videoKnown = false;
  bool snowCheck = false;
};

void BlankCells(ScreenState& s) {
  for (int i = 0; i < ScreenBytes; i += 2) {
    s.cells[i] = ' ';
    s.cells[i + 1] = 0x07;
  }
}

ScreenState& State() {
  // Never destroyed: exit procedures may still draw while statics are torn down.
  static ScreenState& state = [] () -> ScreenState& {
    ScreenState* s = new ScreenState;
    BlankCells(*s);
    return *s;
  }();
  return state;
}

bool OnScreen(int col, int row) {
  return col >= 1 && col <= ScreenColumns && row >= 1 && row <= ScreenRows;
}

// Does no range check, so callers test OnScreen first or pass window coordinates, which SetWindow
// keeps on the screen. With 80 columns, column 3 of row 2 lies at byte (80 + 2) * 2 = 164.
uint8_t* Cell(int col, int row) {
  return State().cells + ((row - 1) * ScreenColumns + (col - 1)) * 2;
}

void PutCell(int col, int row, uint8_t ch, uint8_t attr) {
  // Clipping cell by cell drops text that runs past the right edge; without it the text would
  // spill into the next row.
  if (!OnScreen(col, row)) return;
  uint8_t* cell = Cell(col, row);
  cell[0] = ch;
  cell[1] = attr;
}

void BlankRowPart(int row, int x1, int x2, uint8_t attr) {
  for (int col = x1; col <= x2; ++col) PutCell(col, row, ' ', attr);
}

// Moves the window's rows up by one; the new last row is blank in the text attribute.
void ScrollWindowUp(ScreenState& s) {
  const TextWindowRect& w = s.window;
  int width = (w.x2 - w.x1 + 1) * 2;
  // Goes from top to bottom so that each row is copied before it is overwritten. A one-row window
  // skips the loop and is only blanked.
  for (int row = w.y1; row < w.y2; ++row) {
    std::memmove(Cell(w.x1, row), Cell(w.x1, row + 1), width);
  }
  BlankRowPart(w.y2, w.x1, w.x2, s.attr);
}

void LineFeed(ScreenState& s) {
  if (s.row < s.window.y2) ++s.row;
  else ScrollWindowUp(s);
}

}  // namespace

// Points into the live cells. It stays valid across ResetScreenState, which assigns to the same
// object.
uint8_t* ScreenImage() { return State().cells; }

uint8_t CharAt(int col, int row) { return OnScreen(col, row) ? Cell(col, row)[0] : 0; }
uint8_t AttrAt(int col, int row) { return OnScreen(col, row) ? Cell(col, row)[1] : 0; }

void SetWindow(int x1, int y1, int x2, int y2) {
  // A rectangle that is reversed or off the screen is ignored, leaving window and cursor as they
  // were.
  if (x1 < 1 || y1 < 1 || x2 > ScreenColumns || y2 > ScreenRows || x1 > x2 || y1 > y2) return;
  ScreenState& s = State();
  s.window = {x1, y1, x2, y2};
  s.col = x1;
  s.row = y1;
}

TextWindowRect CurrentWindow() { return State().window; }

void GotoXY(int x, int y) {
  ScreenState& s = State();
  int col = s.window.x1 + x - 1, row = s.window.y1 + y - 1;
  if (x < 1 || y < 1 || col > s.window.x2 || row > s.window.y2) return;
  s.col = col;
  s.row = row;
}

int WhereX() { return State().col - State().window.x1 + 1; }
int WhereY() { return State().row - State().window.y1 + 1; }

uint8_t TextAttr() { return State().attr; }
void SetTextAttr(uint8_t attr) { State().attr = attr; }

void TextColor(int colour) {
  uint8_t& attr = State().attr;
  // Keeps the background and rebuilds the blink bit: any colour bit above the low four sets it,
  // otherwise it is cleared. Attribute 0x17 with colour 0x8E gives 0x9E.
  attr = static_cast<uint8_t>((attr & 0x70) | (colour & 0x0F) | ((colour & ~0x0F) ? 0x80 : 0));
}

void TextBackground(int colour) {
  uint8_t& attr = State().attr;
  // Only three bits fit, so colour 9 becomes 1; foreground and blink are kept.
  attr = static_cast<uint8_t>((attr & 0x8F) | ((colour & 0x07) << 4));
}

void WriteText(std::string_view text) {
  const ConsoleBackend& backend = CurrentBackend();
  if (!backend.TextToCells()) {
    // Outside the screen session the output is the user's own screen: bytes as they are.
    backend.RawText(text);
    return;
  }
  ScreenState& s = State();
  for (char c : text) {
    uint8_t byte = static_cast<uint8_t>(c);
    switch (byte) {
      // Carriage return moves only the column and line feed only the row, so a line end needs
      // both.
      case 13: s.col = s.window.x1; break;
      case 10: LineFeed(s); break;
      case 8: if (s.col > s.window.x1) --s.col; break;
      case 7: RingBell(); break;
      default:
        PutCell(s.col, s.row, byte, s.attr);
        // Wraps as soon as the last column is filled, so a character in the window's bottom right
        // cell scrolls at once.
        if (++s.col > s.window.x2) {
          s.col = s.window.x1;
          LineFeed(s);
        }
        break;
    }
  }
}

void WriteLineEnd() { WriteText("\r\n"); }

void ClearWindow() {
  ScreenState& s = State();
  for (int row = s.window.y1; row <= s.window.y2; ++row) {
    BlankRowPart(row, s.window.x1, s.window.x2, s.attr);
  }
  s.col = s.window.x1;
  s.row = s.window.y1;
}

void ClearToLineEnd() {
  ScreenState& s = State();
  BlankRowPart(s.row, s.col, s.window.x2, s.attr);
}

// Ignores the window, leaves the cursor alone and stores control codes as plain cells.
void WriteAt(int col, int row, uint8_t attr, std::string_view text) {
  for (char c : text) PutCell(col++, row, static_cast<uint8_t>(c), attr);
}

void FillAt(int col, int row, uint8_t attr, uint8_t ch, int count) {
  for (int i = 0; i < count; ++i) PutCell(col + i, row, ch, attr);
}

void ChangeAttrAt(int col, int row, uint8_t attr, int count) {
  for (int i = 0; i < count; ++i) {
    if (OnScreen(col + i, row)) Cell(col + i, row)[1] = attr;
  }
}

void WriteCentred(int row, std::string_view text) {
  const ScreenState& s = State();
  int a = s.window.x1, b = s.window.x2;
  int n = static_cast<int>(text.size());
  // In a window of columns 1 to 80, ten characters start at 80 / 2 - 5 + 1 = 36 and end at 45.
  // Text wider than the window starts left of it and is clipped only at the screen's edges.
  int start = (a + b - 1) / 2 - n / 2 + 1;
  WriteAt(start, s.window.y1 + row - 1, s.attr, text);
}

void SetCursorLines(int start, int end) {
  State().cursorStart = start;
  State().cursorEnd = end;
}

void CursorLines(int& start, int& end) {
  start = State().cursorStart;
  end = State().cursorEnd;
}

int VideoMode() {
  if (!State().videoKnown) DetectDisplay();
  return State().videoMode;
}

void DetectDisplay() {
  State().videoMode = CurrentBackend().DetectVideoMode();
  State().videoKnown = true;
}

void SetSnowCheck(bool on) { State().snowCheck = on; }
bool SnowCheck() { return State().snowCheck; }

void FlushScreen() { CurrentBackend().Flush(); }

void ResetScreenState() {
  ScreenState& s = State();
  // Also clears videoKnown, so the next VideoMode call detects the display again.
  s = ScreenState{};
  BlankCells(s);
}

}  // namespace talwyn
