// Cells to terminal escape sequences.
#include "platform/terminal_render.h"

#include <cstring>

#include "platform/cp437.h"

namespace talwyn {
namespace {

void AppendNumber(std::string& out, int value) { out += std::to_string(value); }

void MoveTo(std::string& out, int col, int row) {
  out += "\x1b[";
  AppendNumber(out, row);
  out += ';';
  AppendNumber(out, col);
  out += 'H';
}

}  // namespace

// The leading 0 resets all styles, so the result never depends on what was sent before. Attribute
// 1Eh in colour has foreground 14 and background 1, giving 90 + 3 and 40 + 4, so the sequence is
// ESC[0;93;44m.
std::string AttributeSgr(uint8_t attr, bool monochrome) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  bool blink = (attr & 0x80) != 0;
  std::string sgr = "\x1b[0";
  if (monochrome) {
    int fgLow = fg & 0x07;
    if (fg & 0x08) sgr += ";1";
    // Brightness is compared by the plain numbers of the low three bits: 70h (0 on 7) is reversed,
    // 17h (7 on 1) is not. Underline needs background 0, and 09h comes out both bold and
    // underlined.
    if (bg != 0 && fgLow <= bg) sgr += ";7";
    else if (fgLow == 1 && bg == 0) sgr += ";4";
    if (blink) sgr += ";5";
  } else {
    if (blink) sgr += ";5";
    sgr += ';';
    AppendNumber(sgr, fg < 8 ? 30 + AnsiColourOf[fg] : 90 + AnsiColourOf[fg - 8]);
    sgr += ';';
    AppendNumber(sgr, 40 + AnsiColourOf[bg]);
  }
  sgr += 'm';
  return sgr;
}

bool AttributeHidesText(uint8_t attr, bool monochrome) {
  // The mask drops only the blink bit, so 80h is hidden like 00h, while 08h still shows.
  return monochrome && (attr & 0x7F) == 0;
}

CursorView CursorViewOf(int col, int row, int startLine, int endLine) {
  CursorView view;
  view.col = col;
  view.row = row;
  view.visible = (startLine & 0x20) == 0 && startLine <= endLine;
  view.block = endLine - startLine >= 3;
  return view;
}

bool TerminalTooSmall(int columns, int rows) {
  return columns > 0 && rows > 0 && (columns < ScreenColumns || rows < ScreenRows);
}

void RenderSizeNotice(TerminalFrame& frame, std::string& out) {
  out += "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
  out += "TALWYN needs a terminal of 80 x 25.";
  MoveTo(out, 1, 2);
  out += "Make this one larger to go on.";
  // The notice has overwritten the cells that frame.sent still describes, so comparing against
  // them would leave parts of it on the screen.
  frame.valid = false;
  frame.cursorKnown = false;
}

void RenderFrame(TerminalFrame& frame, const uint8_t* cells, bool monochrome,
                 const CursorView& cursor, std::string& out) {
  std::size_t before = out.size();
  bool cellsChanged = !frame.valid || std::memcmp(frame.sent, cells, ScreenBytes) != 0;
  if (cellsChanged) {
    out += "\x1b[?25l";              // no cursor flying over the screen while it is drawn
    if (!frame.valid) out += "\x1b[0m\x1b[H\x1b[2J";
    // No attribute byte equals -1, so the first cell drawn sets its colours whatever the terminal
    // had. The value carries over from row to row, and equal neighbours share one sequence.
    int lastAttr = -1;
    for (int row = 1; row <= ScreenRows; ++row) {
      const uint8_t* line = cells + (row - 1) * ScreenColumns * 2;
      const uint8_t* old = frame.sent + (row - 1) * ScreenColumns * 2;
      // Each row is sent as one span from its first to its last changed cell, with the unchanged
      // cells between included. Changes at columns 3 and 10 move once to column 3 and send eight
      // cells.
      int first = 0, last = -1;
      for (int col = 0; col < ScreenColumns; ++col) {
        bool differs = !frame.valid || line[col * 2] != old[col * 2] ||
                       line[col * 2 + 1] != old[col * 2 + 1];
        if (!differs) continue;
        if (last < 0) first = col;
        last = col;
      }
      if (last < 0) continue;
      MoveTo(out, first + 1, row);
      for (int col = first; col <= last; ++col) {
        uint8_t ch = line[col * 2], attr = line[col * 2 + 1];
        if (attr != lastAttr) {
          out += AttributeSgr(attr, monochrome);
          lastAttr = attr;
        }
        // A hidden character is sent as a space to keep the following cells in their columns.
        AppendCp437(out, AttributeHidesText(attr, monochrome) ? ' ' : ch);
      }
    }
    std::memcpy(frame.sent, cells, ScreenBytes);
    frame.valid = true;
    frame.cursorKnown = false;       // hidden above, and moved by the drawing
  }
  // This refers to the frame's own record, so the record may be replaced only after the
  // comparisons below.
  const CursorView& was = frame.cursor;
  if (!frame.cursorKnown || was.col != cursor.col || was.row != cursor.row) {
    MoveTo(out, cursor.col, cursor.row);
  }
  if (frame.shapes && cursor.visible && (!frame.cursorKnown || was.block != cursor.block)) {
    out += cursor.block ? "\x1b[2 q" : "\x1b[4 q";
  }
  if (!frame.cursorKnown || was.visible != cursor.visible || cellsChanged) {
    out += cursor.visible ? "\x1b[?25h" : "\x1b[?25l";
  }
  if (out.size() != before) {
    frame.cursor = cursor;
    frame.cursorKnown = true;
  }
}

}  // namespace talwyn
