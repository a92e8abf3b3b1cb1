// Drawing the cell screen on a terminal: PC attributes as ANSI colours (or monochrome
// styles), the CP437 characters as UTF-8, and the escape sequences that bring a terminal
// from what it was last sent to the current cells. Pure functions: no terminal needed.
#pragma once
#include <cstdint>
#include <string>

#include "platform/screen.h"

namespace talwyn {

// ANSI colour number (0-7) of a PC colour (0-7): the PC orders blue, green, red as bits
// 0, 1, 2; ANSI as red, green, blue.
inline constexpr int AnsiColourOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The select-graphic-rendition sequence for an attribute, starting from a reset. Colour:
// foreground 0-7 normal, 8-15 bright, background 0-7, bit 7 blink. Monochrome (the PC's
// mode 7 rules, roughly): intensity is bold, bit 7 blink, a background brighter than the
// foreground is reverse video, foreground 1 on black is underlined.
std::string AttributeSgr(uint8_t attr, bool monochrome);
// True when monochrome shows the cell as a blank (black on black).
bool AttributeHidesText(uint8_t attr, bool monochrome);

struct CursorView {
  int col = 1, row = 1;     // absolute, 1-based
  bool visible = true;
  bool block = false;       // a big cursor
};
CursorView CursorViewOf(int col, int row, int startLine, int endLine);

// What the terminal was last sent. An invalid frame is repainted whole (start, resize).
struct TerminalFrame {
  uint8_t sent[ScreenBytes] = {};
  bool valid = false;
  CursorView cursor;
  bool cursorKnown = false;
  bool shapes = true;       // the terminal takes cursor shape sequences (not the linux console)
};

// True when a terminal of that size cannot show the 80 x 25 screen (0 means unknown).
bool TerminalTooSmall(int columns, int rows);
// Appends to out what the terminal shows while it is too small: the screen cleared, a short
// notice at its top left and no cursor. The frame must be drawn whole afterwards.
void RenderSizeNotice(TerminalFrame& frame, std::string& out);

// Appends to out what brings the terminal from frame to cells and cursor, and records it
// in frame. Nothing is appended when nothing changed.
void RenderFrame(TerminalFrame& frame, const uint8_t* cells, bool monochrome,
                 const CursorView& cursor, std::string& out);

}  // namespace talwyn
