// The 80 x 25 text screen: a PC text buffer of (character, attribute) cells, the text
// window, the cursor and the text attribute, and the ordinary text output that writes at
// the cursor and scrolls inside the window. All drawing goes to the cell buffer; the
// installed console backend (terminal or virtual, console.h) shows it.
//
// Coordinates: positions given to the "At" operations are absolute screen columns and rows
// (1-based); cursor positions (GotoXY, WhereX, WhereY) are relative to the text window.
#pragma once
#include <cstdint>
#include <string_view>

namespace talwyn {

constexpr int ScreenColumns = 80;
constexpr int ScreenRows = 25;
constexpr int ScreenBytes = ScreenColumns * ScreenRows * 2;  // 4,000

// The cell buffer itself: row by row from the top left, character then attribute.
uint8_t* ScreenImage();
uint8_t CharAt(int col, int row);
uint8_t AttrAt(int col, int row);

// Text window (absolute, 1-based, inclusive). A window whose corners are out of order or
// beyond the screen is refused and the previous one stays. Setting a window puts the cursor
// at its top left corner.
void SetWindow(int x1, int y1, int x2, int y2);
struct TextWindowRect { int x1, y1, x2, y2; };
TextWindowRect CurrentWindow();

// Cursor, relative to the window. Out-of-window positions are ignored.
void GotoXY(int x, int y);
int WhereX();
int WhereY();

// Text attribute used by the ordinary output and clears.
uint8_t TextAttr();
void SetTextAttr(uint8_t attr);
void TextColor(int colour);       // low nibble (0-15), bit 4 of the argument sets blink
void TextBackground(int colour);  // bits 4-6 (0-7)

// Ordinary text output at the cursor in the current attribute: CR moves to column 1, LF
// goes down one row (scrolling the window up at its last row, the new row blank in the
// current attribute), BS moves left one column, BEL rings the bell (7), other bytes are
// written and advance the cursor, wrapping at the window's right edge.
void WriteText(std::string_view text);
void WriteLineEnd();                       // CR LF
void ClearWindow();                        // blanks in the current attribute, cursor 1,1
void ClearToLineEnd();

// Direct writes in absolute positions; cells outside the screen are skipped.
void WriteAt(int col, int row, uint8_t attr, std::string_view text);
void FillAt(int col, int row, uint8_t attr, uint8_t ch, int count);
void ChangeAttrAt(int col, int row, uint8_t attr, int count);
// Writes text centred in the current window on its row `row` (window-relative), in the
// current text attribute: start column (a + b - 1) div 2 - n div 2 + 1.
void WriteCentred(int row, std::string_view text);

// Cursor shape as BIOS scan lines; a start line with bit 5 set (20h) hides the cursor.
void SetCursorLines(int start, int end);
void CursorLines(int& start, int& end);

// BIOS video mode: 3 colour text, 7 monochrome text (NO_COLOR), or NoTextMode when the
// output is not a terminal of at least 80 x 25.
constexpr int NoTextMode = -1;
int VideoMode();
void DetectDisplay();          // asks the backend again
void SetSnowCheck(bool on);    // kept for the display layer; no effect on Linux
bool SnowCheck();

// Sends changed cells to the backend (done before every key wait and delay).
void FlushScreen();

// Resets the screen state (cells blank 07h, whole-screen window, cursor 1,1, attr 07h).
void ResetScreenState();

}  // namespace talwyn
