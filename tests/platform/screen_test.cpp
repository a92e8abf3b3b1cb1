// The cell screen on the virtual console: ordinary text output (wrap, scroll, control
// bytes) inside a window, window refusal, cursor rules, direct writes, centring.
#include <gtest/gtest.h>

#include "platform/screen.h"
#include "support_lib/virtual_screen.h"

namespace talwyn {
namespace {

using ScreenTest = VirtualScreenTest;

// Many tests below rely on this starting state without setting it up: attribute 0x07, a window of
// the full 80 by 25 cells, and the cursor at 1,1.
TEST_F(ScreenTest, StartsBlankInWholeScreenWindow) {
  EXPECT_EQ(ScreenRowText(1), std::string(80, ' '));
  EXPECT_TRUE(AttrRunIs(1, 25, 80, 0x07));
  TextWindowRect w = CurrentWindow();
  EXPECT_EQ(w.x1, 1); EXPECT_EQ(w.y1, 1); EXPECT_EQ(w.x2, 80); EXPECT_EQ(w.y2, 25);
  EXPECT_EQ(WhereX(), 1); EXPECT_EQ(WhereY(), 1);
  EXPECT_EQ(TextAttr(), 0x07);
}

TEST_F(ScreenTest, TextWrapsAtTheWindowEdgeAndScrollsInsideIt) {
  FillAt(1, 4, 0x4E, '#', 80);                   // outside the window: must stay
  FillAt(1, 8, 0x4E, '#', 80);
  SetWindow(11, 5, 15, 7);                       // 5 wide, 3 high
  SetTextAttr(0x1F);
  ClearWindow();
  // The wrap comes as soon as the fifth column is filled, not when the next character arrives: ten
  // characters leave the cursor at column 1 of window row 3, with nothing written there yet.
  WriteText("abcdefghij");                       // fills two rows, wraps to the third
  // The slice runs from column 10 to 16, one cell beyond each side of the window, so text leaking
  // out would show.
  EXPECT_EQ(ScreenSlice(10, 5, 7), " abcde ");
  EXPECT_EQ(ScreenSlice(11, 6, 5), "fghij");
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 3);
  SetTextAttr(0x2A);
  // Five characters fill screen row 7, and the wrap moves rows 6 and 7 up to 5 and 6, dropping
  // "abcde". The p then lands on the fresh row 7.
  WriteText("klmnop");                            // wraps at the last row: scrolls
  EXPECT_EQ(ScreenSlice(11, 5, 5), "fghij");
  EXPECT_EQ(ScreenSlice(11, 6, 5), "klmno");
  EXPECT_EQ(ScreenSlice(11, 7, 5), "p    ");
  EXPECT_EQ(AttrSlice(11, 7, 5), "2A2A2A2A2A");   // the new row is in the current attribute
  EXPECT_EQ(AttrSlice(11, 5, 5), "1F1F1F1F1F");   // moved rows keep theirs
  EXPECT_EQ(ScreenRowText(4), std::string(80, '#'));
  EXPECT_EQ(ScreenRowText(8), std::string(80, '#'));
  EXPECT_EQ(ScreenSlice(10, 6, 1), " ");
  EXPECT_EQ(ScreenSlice(16, 6, 1), " ");
}

TEST_F(ScreenTest, ControlBytes) {
  struct Case { const char* text; int x, y; const char* row1; int bells; };
  const Case cases[] = {
      {"abc\rX", 2, 1, "Xbc", 0},
      {"abc\nX", 5, 2, "abc", 0},            // LF keeps the column
      {"abc\r\nX", 2, 2, "abc", 0},
      {"abc\b\bX", 3, 1, "aXc", 0},           // BS moves without erasing
      {"\b\bX", 2, 1, "X  ", 0},               // BS stops at the window's left edge
      {"a\ab\a", 3, 1, "ab ", 2},
  };
  for (const Case& c : cases) {
    // Each case needs a blank screen, since its expected position counts from 1,1. After abc the
    // cursor is at column 4, so a line feed puts X at column 4 of row 2 and leaves the cursor at
    // 5.
    InstallVirtualScreen();
    WriteText(c.text);
    EXPECT_EQ(WhereX(), c.x) << c.text;
    EXPECT_EQ(WhereY(), c.y) << c.text;
    EXPECT_EQ(ScreenSlice(1, 1, 3), c.row1) << c.text;
    EXPECT_EQ(RecordedBells(), c.bells) << c.text;
  }
  InstallVirtualScreen();
  // The length is given because a plain C string would end at the zero byte and lose the b. The
  // cell keeps the raw 0; only the text helper shows it as a blank.
  WriteText(std::string_view("a\0b", 3));      // 0 is a character; shown as a blank
  EXPECT_EQ(CharAt(2, 1), 0);
  EXPECT_EQ(ScreenSlice(1, 1, 3), "a b");
}

TEST_F(ScreenTest, LineFeedAtTheBottomScrollsTheWholeScreen) {
  WriteAt(1, 1, 0x07, "first");
  WriteAt(1, 25, 0x07, "last");
  GotoXY(1, 25);
  SetTextAttr(0x70);
  // The scroll takes "first" off the top and carries "last" from row 25 to 24. The row that opens
  // below is filled with the text attribute, 0x70, not with that of the old row.
  WriteLineEnd();
  EXPECT_EQ(TrimmedRow(24), "last");
  EXPECT_EQ(TrimmedRow(1), "");
  EXPECT_TRUE(AttrRunIs(1, 25, 80, 0x70));
  EXPECT_EQ(WhereY(), 25);
}

TEST_F(ScreenTest, WritingTheLastCellWrapsAndScrolls) {
  GotoXY(80, 25);
  // The scroll follows the write at once, so Z is found on row 24 although it was written on row
  // 25.
  WriteText("Z");
  EXPECT_EQ(CharAt(80, 24), 'Z');
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 25);
}

TEST_F(ScreenTest, BadWindowsAreRefused) {
  // Window and cursor both differ from their defaults, so a refused call that reset either one
  // would be noticed.
  SetWindow(27, 10, 55, 12);
  GotoXY(3, 2);
  // Each entry breaks one rule: a left or top edge of 0, a right edge past 80, a bottom edge past
  // 25, or an end before its start.
  const int bad[][4] = {{0, 1, 80, 25}, {1, 0, 80, 25}, {1, 1, 81, 25}, {1, 1, 80, 26},
                        {50, 1, 49, 25}, {1, 20, 80, 19}};
  for (const auto& b : bad) {
    SetWindow(b[0], b[1], b[2], b[3]);
    TextWindowRect w = CurrentWindow();
    EXPECT_EQ(w.x1, 27); EXPECT_EQ(w.y1, 10); EXPECT_EQ(w.x2, 55); EXPECT_EQ(w.y2, 12);
    EXPECT_EQ(WhereX(), 3);
    EXPECT_EQ(WhereY(), 2);
  }
  SetWindow(5, 5, 5, 5);                        // one cell is a window
  EXPECT_EQ(CurrentWindow().x2, 5);
  EXPECT_EQ(WhereX(), 1);
}

TEST_F(ScreenTest, GotoOutsideTheWindowIsIgnored) {
  SetWindow(10, 10, 20, 15);
  // The window is 11 wide and 6 high, so 11,6 is its last cell, at screen position 20,15.
  // Positions are relative to the window, which is why 12,1 is refused below.
  GotoXY(11, 6);
  EXPECT_EQ(WhereX(), 11); EXPECT_EQ(WhereY(), 6);
  for (auto [x, y] : {std::pair{12, 1}, {1, 7}, {0, 1}, {1, 0}, {-3, 2}}) {
    GotoXY(x, y);
    EXPECT_EQ(WhereX(), 11); EXPECT_EQ(WhereY(), 6);
  }
  WriteText("Q");                               // the window's last cell: wraps and scrolls
  EXPECT_EQ(CharAt(20, 14), 'Q');
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 6);
}

TEST_F(ScreenTest, CentringRule) {
  struct Case { int x1, x2; int length; int start; };
  // The starts follow x1 + width/2 - length/2, each half rounded down by itself. Length 79 in 1-80
  // gives 1 + 40 - 39 = 2; length 10 in 27-55 (width 29) gives 27 + 14 - 5 = 36. Halving the
  // difference once would give 1 for the first.
  const Case cases[] = {
      {1, 80, 30, 26}, {1, 80, 80, 1}, {1, 80, 79, 2}, {1, 80, 1, 41}, {1, 80, 0, 41},
      {27, 55, 10, 36}, {27, 55, 29, 27}, {2, 79, 18, 32},
  };
  for (const Case& c : cases) {
    InstallVirtualScreen();
    SetWindow(c.x1, 3, c.x2, 9);
    SetTextAttr(0x71);
    std::string text(static_cast<std::size_t>(c.length), 'c');
    // Window row 2 is screen row 4, because the window starts at row 3; the search below therefore
    // looks at row 4.
    WriteCentred(2, text);
    int first = 0;
    for (int col = 1; col <= 80 && !first; ++col) if (CharAt(col, 4) == 'c') first = col;
    if (c.length > 0) {
      EXPECT_EQ(first, c.start) << c.x1 << "-" << c.x2 << " n=" << c.length;
      EXPECT_EQ(AttrAt(first, 4), 0x71);
    } else {
      EXPECT_EQ(first, 0);
    }
    EXPECT_EQ(WhereX(), 1);                     // the cursor does not move
  }
}

TEST_F(ScreenTest, DirectWritesSkipCellsOffTheScreen) {
  WriteAt(78, 3, 0x1E, "abcdef");
  EXPECT_EQ(ScreenSlice(78, 3, 3), "abc");
  EXPECT_EQ(ScreenSlice(1, 4, 3), "   ");          // no wrap onto the next row
  // The clipped characters still use up their columns: x falls on -1, y on 0 and z on 1.
  WriteAt(-1, 5, 0x1E, "xyz");
  EXPECT_EQ(ScreenSlice(1, 5, 2), "z ");
  WriteAt(1, 26, 0x1E, "nothing");
  WriteAt(1, 0, 0x1E, "nothing");
  FillAt(5, 6, 0x30, 0xCD, 4);
  EXPECT_EQ(ScreenSlice(4, 6, 6), " \xCD\xCD\xCD\xCD ");
  // Two hex digits stand for each cell: 07 on either side of the four filled cells.
  EXPECT_EQ(AttrSlice(4, 6, 6), "073030303007");
  FillAt(5, 7, 0x30, 'x', -2);
  EXPECT_EQ(ScreenSlice(5, 7, 1), " ");
  ChangeAttrAt(6, 6, 0x07, 2);
  EXPECT_EQ(AttrSlice(5, 6, 4), "30070730");
  EXPECT_EQ(ScreenSlice(5, 6, 4), "\xCD\xCD\xCD\xCD");   // characters stay
  ChangeAttrAt(79, 6, 0x4F, 5);
  EXPECT_EQ(AttrSlice(79, 6, 2), "4F4F");
  // Three of the five cells lie past column 80 and must not spill onto the start of row 7.
  EXPECT_EQ(AttrAt(1, 7), 0x07);
}

TEST_F(ScreenTest, ClearsUseTheTextAttribute) {
  for (int row = 1; row <= 25; ++row) FillAt(1, row, 0x07, 'x', 80);
  SetWindow(5, 3, 10, 4);
  SetTextAttr(0x4F);
  // Window position 3,2 is screen cell 7,4, so the clear covers columns 7 to 10 and leaves the x
  // in column 11 outside the window.
  GotoXY(3, 2);
  ClearToLineEnd();
  EXPECT_EQ(ScreenSlice(5, 4, 7), "xx    x");
  EXPECT_EQ(AttrSlice(6, 4, 2), "074F");
  EXPECT_EQ(WhereX(), 3);
  ClearWindow();
  EXPECT_EQ(ScreenSlice(4, 3, 8), "x      x");
  EXPECT_TRUE(AttrRunIs(5, 3, 6, 0x4F));
  EXPECT_EQ(WhereX(), 1); EXPECT_EQ(WhereY(), 1);
}

TEST_F(ScreenTest, ColourAndBackground) {
  struct Case { uint8_t start; bool background; int value; uint8_t result; };
  // A foreground value sets the low four bits, and 16 or 128 in it sets the blink bit 0x80: 30 on
  // 0x17 gives 0x9E. A value without them clears blink, as 3 on 0x9E gives 0x13, whereas a
  // background change keeps it.
  const Case cases[] = {
      {0x07, false, 15, 0x0F}, {0x1F, false, 0, 0x10}, {0x17, false, 14 + 16, 0x9E},
      {0x17, false, 4 + 128, 0x94}, {0x9E, false, 3, 0x13}, {0x07, true, 1, 0x17},
      {0x9E, true, 7, 0xFE}, {0x1F, true, 9, 0x1F},   // only bits 0-2 of a background
  };
  for (const Case& c : cases) {
    SetTextAttr(c.start);
    if (c.background) TextBackground(c.value);
    else TextColor(c.value);
    EXPECT_EQ(TextAttr(), c.result) << int(c.start) << " " << c.value;
  }
}

TEST_F(ScreenTest, CursorShapeVideoModeAndSnow) {
  SetCursorLines(0x20, 0);
  int start, end;
  CursorLines(start, end);
  EXPECT_EQ(start, 0x20);
  EXPECT_EQ(end, 0);
  EXPECT_EQ(VideoMode(), 3);
  SetSnowCheck(true);
  EXPECT_TRUE(SnowCheck());
  // Installing a screen without colour gives mode 7 and also drops the snow check set just above.
  InstallVirtualScreen(80, 25, false);
  EXPECT_EQ(VideoMode(), 7);
  EXPECT_FALSE(SnowCheck());
  for (auto [cols, rows] : {std::pair{40, 25}, {80, 24}}) {
    InstallVirtualScreen(cols, rows, true);
    EXPECT_EQ(VideoMode(), NoTextMode);
  }
  InstallVirtualScreen(132, 50, true);
  EXPECT_EQ(VideoMode(), 3);
}

TEST_F(ScreenTest, ImageIsCharacterThenAttribute) {
  WriteAt(2, 1, 0x1F, "A");
  WriteAt(1, 2, 0x70, "B");
  // Two bytes a cell, row by row: column 2 of row 1 is at offset 2, and row 2 starts at 80 * 2 =
  // 160.
  const uint8_t* image = ScreenImage();
  EXPECT_EQ(image[2], 'A');
  EXPECT_EQ(image[3], 0x1F);
  EXPECT_EQ(image[160], 'B');
  EXPECT_EQ(image[161], 0x70);
  EXPECT_EQ(ScreenBytes, 4000);
}

}  // namespace
}  // namespace talwyn
