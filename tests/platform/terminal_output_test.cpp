// What the terminal is sent: CP437 characters as UTF-8, PC attributes as ANSI colours and
// monochrome styles, and only the changed cells of each flush.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/cp437.h"
#include "platform/terminal_render.h"

namespace talwyn {
namespace {

std::string Utf8Of(uint8_t byte) {
  std::string out;
  AppendCp437(out, byte);
  return out;
}

// Bytes below 0x20 come out as their PC glyphs, not as control codes: 0x0D is a note and 0x1B an
// arrow, so cell contents cannot move the cursor or start an escape sequence.
TEST(Cp437, CharactersAsUtf8) {
  struct Case { uint8_t byte; const char* utf8; };
  const Case cases[] = {
      {0x00, " "},            {0x01, "\u263A"},        {0x07, "\u2022"},
      {0x0D, "\u266A"},       {0x1B, "\u2190"},        {0x1F, "\u25BC"},
      {'A', "A"},             {0x7F, "\u2302"},        {0x80, "\u00C7"},
      {0x82, "\u00E9"},       {0x9C, "\u00A3"},        {0xB0, "\u2591"},
      {0xB3, "\u2502"},       {0xB8, "\u2555"},        {0xBE, "\u255B"},
      {0xC4, "\u2500"},       {0xCD, "\u2550"},        {0xD4, "\u2558"},
      {0xD5, "\u2552"},       {0xDB, "\u2588"},        {0xE1, "\u00DF"},
      {0xFB, "\u221A"},       {0xFE, "\u25A0"},        {0xFF, "\u00A0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8Of(c.byte), c.utf8) << int(c.byte);
}

TEST(Cp437, EveryByteHasItsOwnCharacterAndTypedOnesComeBack) {
  // The reverse lookup can return one byte for a character, so the round trip needs the upper 128
  // characters to differ. The inner loop stops below byte, which compares each pair once.
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    EXPECT_EQ(Cp437FromUnicode(Cp437Unicode[byte]), byte) << byte;
    for (int other = 0x80; other < byte; ++other) {
      EXPECT_NE(Cp437Unicode[byte], Cp437Unicode[other]) << byte << " " << other;
    }
  }
  EXPECT_EQ(Cp437FromUnicode(U'a'), -1);          // ASCII is never looked up
  EXPECT_EQ(Cp437FromUnicode(U'\u20AC'), -1);     // the euro sign has no PC byte
}

TEST(Utf8, EncodingLengths) {
  struct Case { char32_t code; const char* utf8; };
  // The values sit at the edges of the encoded lengths: 0x7F is the last one-byte code, 0x80 to
  // 0x7FF take two bytes, 0x800 to 0xFFFF three, and higher codes four.
  const Case cases[] = {{U'\x7F', "\x7F"}, {U'\u0080', "\xC2\x80"}, {U'\u07FF', "\xDF\xBF"},
                        {U'\u0800', "\xE0\xA0\x80"}, {U'\uFFFF', "\xEF\xBF\xBF"},
                        {U'\U0001F600', "\xF0\x9F\x98\x80"}};
  for (const Case& c : cases) {
    std::string out;
    AppendUtf8(out, c.code);
    EXPECT_EQ(out, c.utf8);
  }
}

// PC colours have blue in bit 0 and red in bit 2; ANSI has them the other way round. For 0x4E,
// background 4 becomes 1, giving 41, and foreground 6 becomes 3, which with the bright bit gives
// 93. Bit 0x80 adds the blink code 5.
TEST(Attributes, ColourInPcOrder) {
  struct Case { uint8_t attr; const char* sgr; };
  const Case cases[] = {
      {0x07, "\x1b[0;37;40m"}, {0x1F, "\x1b[0;97;44m"}, {0x70, "\x1b[0;30;47m"},
      {0x71, "\x1b[0;34;47m"}, {0x4E, "\x1b[0;93;41m"}, {0x36, "\x1b[0;33;46m"},
      {0x63, "\x1b[0;36;43m"}, {0x25, "\x1b[0;35;42m"}, {0x08, "\x1b[0;90;40m"},
      {0x8C, "\x1b[0;5;91;40m"}, {0xF0, "\x1b[0;5;30;47m"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttributeSgr(c.attr, false), c.sgr) << int(c.attr);
}

TEST(Attributes, Monochrome) {
  struct Case { uint8_t attr; const char* sgr; bool hidden; };
  // Colours reduce to styles: foreground 1 is underlined, 0x70 is reversed and the bright bit is
  // bold. A coloured background such as that of 0x1F does not reverse. Text is hidden for 0x00 and
  // also for 0x80, where only blink is added.
  const Case cases[] = {
      {0x07, "\x1b[0m", false},     {0x0F, "\x1b[0;1m", false},   {0x70, "\x1b[0;7m", false},
      {0x01, "\x1b[0;4m", false},   {0x09, "\x1b[0;1;4m", false}, {0x87, "\x1b[0;5m", false},
      {0x1F, "\x1b[0;1m", false},   {0x78, "\x1b[0;1;7m", false}, {0x00, "\x1b[0m", true},
      {0x80, "\x1b[0;5m", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttributeSgr(c.attr, true), c.sgr) << int(c.attr);
    EXPECT_EQ(AttributeHidesText(c.attr, true), c.hidden) << int(c.attr);
    EXPECT_FALSE(AttributeHidesText(c.attr, false));
  }
}

TEST(CursorView, ShapeFromScanLines) {
  struct Case { int start, end; bool visible, block; };
  // Bit 0x20 in the start line hides the cursor whatever the other bits say: 0x26 with end 7 would
  // otherwise be the visible 6-7 shape.
  const Case cases[] = {{6, 7, true, false}, {12, 13, true, false}, {1, 13, true, true},
                        {0x20, 0, false, false}, {0x26, 7, false, false}};
  for (const Case& c : cases) {
    CursorView view = CursorViewOf(3, 4, c.start, c.end);
    EXPECT_EQ(view.visible, c.visible) << c.start;
    EXPECT_EQ(view.block, c.block) << c.start;
  }
}

// A blank screen image in the layout RenderFrame reads, character then attribute. Put takes
// positions from 1, with no range check: column 10 of row 3 is byte (2 * 80 + 9) * 2 = 338.
struct Cells {
  uint8_t bytes[ScreenBytes];
  Cells() {
    for (int i = 0; i < ScreenBytes; i += 2) { bytes[i] = ' '; bytes[i + 1] = 0x07; }
  }
  void Put(int col, int row, uint8_t ch, uint8_t attr) {
    bytes[((row - 1) * 80 + col - 1) * 2] = ch;
    bytes[((row - 1) * 80 + col - 1) * 2 + 1] = attr;
  }
};

TEST(RenderFrame, FirstFrameIsWholeThenOnlyChangesThenNothing) {
  TerminalFrame frame;
  Cells cells;
  CursorView cursor = CursorViewOf(1, 1, 6, 7);
  std::string out;
  // A new frame has no earlier screen to compare with, so even this blank image is cleared and
  // sent row by row.
  RenderFrame(frame, cells.bytes, false, cursor, out);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  for (int row = 1; row <= 25; ++row) {
    EXPECT_NE(out.find("\x1b[" + std::to_string(row) + ";1H"), std::string::npos) << row;
  }

  // Column 11 between the two changes stays as it was. It is sent again inside the run, in its own
  // colour, instead of a second cursor move to column 12.
  cells.Put(10, 3, 0xCD, 0x1F);
  cells.Put(12, 3, 'x', 0x1F);
  out.clear();
  RenderFrame(frame, cells.bytes, false, cursor, out);
  // Row 3 from column 10 to 12 and nothing else; the colour is set once.
  EXPECT_NE(out.find("\x1b[3;10H\x1b[0;97;44m\u2550\x1b[0;37;40m \x1b[0;97;44mx"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[4;"), std::string::npos);
  EXPECT_NE(out.find("\x1b[1;1H"), std::string::npos);       // cursor put back
  EXPECT_NE(out.find("\x1b[?25h"), std::string::npos);

  out.clear();
  // The same cells and cursor again must add nothing at all, not even a cursor move.
  RenderFrame(frame, cells.bytes, false, cursor, out);
  EXPECT_EQ(out, "");

  cursor = CursorViewOf(5, 7, 0x20, 0);                      // only the cursor changes
  RenderFrame(frame, cells.bytes, false, cursor, out);
  // The exact match shows that no cell was sent. The position is row then column, so column 5 of
  // row 7 reads 7;5.
  EXPECT_EQ(out, "\x1b[7;5H\x1b[?25l");

  // Clearing valid makes the next call ignore what it remembers: the cells have not changed, yet
  // all is sent down to row 25.
  frame.valid = false;                                        // a resize: whole again
  out.clear();
  RenderFrame(frame, cells.bytes, false, cursor, out);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out.find("\x1b[25;1H"), std::string::npos);
}

TEST(RenderFrame, MonochromeHidesBlackOnBlack) {
  TerminalFrame frame;
  Cells cells;
  cells.Put(1, 1, 'S', 0x00);
  cells.Put(2, 1, 'T', 0x70);
  std::string out;
  // S must be missing from the output altogether, not sent in an invisible style, while the T
  // beside it appears reversed.
  RenderFrame(frame, cells.bytes, true, CursorViewOf(1, 1, 12, 13), out);
  EXPECT_EQ(out.find('S'), std::string::npos);
  EXPECT_NE(out.find("\x1b[0;7mT"), std::string::npos);
}

TEST(RenderFrame, CursorShapeOnlyWhereTheTerminalTakesIt) {
  for (bool shapes : {true, false}) {
    TerminalFrame frame;
    frame.shapes = shapes;
    Cells cells;
    std::string out;
    RenderFrame(frame, cells.bytes, false, CursorViewOf(1, 1, 1, 13), out);
    EXPECT_EQ(out.find("\x1b[2 q") != std::string::npos, shapes);
  }
}

}  // namespace
}  // namespace talwyn
