// Boxes, the title bar, the clear and the screen copy on the virtual screen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {
namespace {

class WindowsTest : public ::testing::Test {
 protected:
  // Window state, heap budget and command line outlive a single test, and tests here change or
  // measure them, so each test starts from the same values.
  void SetUp() override {
    InstallVirtualConsole();
    ResetWindowState();
    SetHeapBudget(DefaultHeapBudget);
    SetCommandLine(std::vector<std::string>{});
  }
  // Every cell 'x' in 4Eh, so that what a drawing leaves alone shows.
  static void FillPattern() {
    for (int row = 1; row <= ScreenRows; ++row) FillAt(1, row, 0x4E, 'x', ScreenColumns);
  }
  // Corners are screen coordinates, both ends included.
  static void ExpectWindow(int x1, int y1, int x2, int y2) {
    const TextWindowRect w = CurrentWindow();
    EXPECT_EQ(w.x1, x1);
    EXPECT_EQ(w.y1, y1);
    EXPECT_EQ(w.x2, x2);
    EXPECT_EQ(w.y2, y2);
  }
};

// Of the two attributes, the first colours only the title; the second covers the frame and the
// inside, and is the current attribute afterwards.
TEST_F(WindowsTest, BoxWithTitleAndShadow) {
  FillPattern();
  OpenBox(true, 10, 5, 30, 12, 0x1E, 0x1F, "Title");

  EXPECT_EQ(CharAt(10, 5), 0xD5);
  EXPECT_EQ(CharAt(30, 5), 0xB8);
  EXPECT_EQ(CharAt(10, 12), 0xD4);
  EXPECT_EQ(CharAt(30, 12), 0xBE);
  for (int col = 11; col <= 29; ++col) {
    EXPECT_EQ(CharAt(col, 12), 0xCD) << col;
    // The title takes columns 18 to 22 of the top edge, so the line character is expected only
    // around it.
    if (col < 18 || col > 22) {
      EXPECT_EQ(CharAt(col, 5), 0xCD) << col;
    }
  }
  for (int row = 6; row <= 11; ++row) {
    EXPECT_EQ(CharAt(10, row), 0xB3);
    EXPECT_EQ(CharAt(30, row), 0xB3);
    for (int col = 11; col <= 29; ++col) {
      // The inside is filled with character 0, not with a blank.
      EXPECT_EQ(CharAt(col, row), 0) << col << "," << row;
      EXPECT_EQ(AttrAt(col, row), 0x1F);
    }
  }
  // Inner width 19, title of 5: starts at 11 + (19 - 5) div 2.
  EXPECT_EQ(ScreenRowText(5).substr(17, 5), "Title");
  EXPECT_EQ(AttrAt(18, 5), 0x1E);
  EXPECT_EQ(AttrAt(17, 5), 0x1F);

  // Shadow: row 13 from column 12 for 21 cells, columns 31-32 of rows 6-12; the characters
  // under it stay.
  for (int col = 12; col <= 32; ++col) {
    EXPECT_EQ(AttrAt(col, 13), 0x07) << col;
    EXPECT_EQ(CharAt(col, 13), 'x');
  }
  // The shadow is the box moved two columns right and one row down, 12 to 32 instead of 10 to 30;
  // the cells on either side must keep the pattern.
  EXPECT_EQ(AttrAt(11, 13), 0x4E);
  EXPECT_EQ(AttrAt(33, 13), 0x4E);
  for (int row = 6; row <= 12; ++row) {
    EXPECT_EQ(AttrAt(31, row), 0x07);
    EXPECT_EQ(AttrAt(32, row), 0x07);
    EXPECT_EQ(CharAt(31, row), 'x');
    EXPECT_EQ(AttrAt(33, row), 0x4E);
  }
  // The right-hand shadow starts one row below the top edge.
  EXPECT_EQ(AttrAt(31, 5), 0x4E);

  ExpectWindow(11, 6, 29, 11);
  EXPECT_EQ(TextAttr(), 0x1F);
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
}

TEST_F(WindowsTest, NoShadowLeavesTheSurroundings) {
  FillPattern();
  OpenBox(false, 10, 5, 30, 12, 0x1E, 0x1F, "");
  EXPECT_EQ(AttrAt(12, 13), 0x4E);
  EXPECT_EQ(AttrAt(31, 6), 0x4E);
  EXPECT_EQ(CharAt(20, 5), 0xCD);
}

// The window moves inside the frame only when both differences exceed 3. Columns 10 to 14 and rows
// 5 to 9 differ by 4 each, so the window becomes 11,6 to 13,8.
TEST_F(WindowsTest, SmallBoxesKeepTheirWholeAreaAsTheWindow) {
  struct {
    int x1, y1, x2, y2;
    int wx1, wy1, wx2, wy2;
  } table[] = {
      {1, 1, 80, 4, 1, 1, 80, 4},        // three rows apart
      {10, 5, 13, 20, 10, 5, 13, 20},    // three columns apart
      {10, 5, 14, 9, 11, 6, 13, 8},      // four apart either way: inside the frame
  };
  for (const auto& b : table) {
    // Each box opens while the window of the one before is still set, so the expected corners also
    // show that OpenBox takes screen coordinates.
    OpenBox(false, b.x1, b.y1, b.x2, b.y2, 0x70, 0x70, "");
    ExpectWindow(b.wx1, b.wy1, b.wx2, b.wy2);
  }
}

// The inner width is 20 - 10 - 1 = 9: nine characters fill it exactly, and sixteen are cut to
// "ABCDEFGHI".
TEST_F(WindowsTest, TitleIsCutToTheInnerWidthAndMayTouchTheCorners) {
  OpenBox(false, 10, 5, 20, 10, 0x1E, 0x1F, "123456789");
  // The literals are split because a hex escape takes in every hex digit after it, and "\xD5"
  // would swallow the title's first digits.
  EXPECT_EQ(ScreenRowText(5).substr(9, 11), "\xD5" "123456789" "\xB8");
  OpenBox(false, 10, 5, 20, 10, 0x1E, 0x1F, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(ScreenRowText(5).substr(9, 11), "\xD5" "ABCDEFGHI" "\xB8");
  EXPECT_EQ(AttrAt(10, 5), 0x1F);
  EXPECT_EQ(AttrAt(20, 5), 0x1F);
}

// An invalid rectangle leaves the window as it was, whether its corners are swapped or lie past
// column 80 and row 25. The second box still draws the part that fits, as its corner at 70,20
// shows.
TEST_F(WindowsTest, BoxWithCornersOutOfOrderKeepsThePreviousWindow) {
  SetWindow(5, 5, 50, 20);
  OpenBox(true, 30, 5, 10, 10, 0x1E, 0x1F, "T");
  ExpectWindow(5, 5, 50, 20);
  OpenBox(true, 70, 20, 90, 30, 0x1E, 0x1F, "Beyond the screen");
  ExpectWindow(5, 5, 50, 20);
  EXPECT_EQ(CharAt(70, 20), 0xD5);
}

TEST_F(WindowsTest, RestoreGivesBackTheImageWindowAndAttribute) {
  FillPattern();
  SetWindow(27, 10, 55, 12);
  SetTextAttr(0x5E);   // yellow on magenta, no blink
  // A separate copy to compare with, independent of the buffer under test.
  std::vector<uint8_t> before(ScreenImage(), ScreenImage() + ScreenBytes);
  uint8_t* copy = NewScreenBuffer();
  ASSERT_NE(copy, nullptr);
  // A screen buffer is charged to the heap budget, and disposing of it must give back the full
  // amount.
  EXPECT_EQ(HeapFreeTotal(), DefaultHeapBudget - ScreenBytes);
  SaveScreen(copy);

  OpenBox(true, 5, 5, 60, 20, 0x1E, 0x1F, "Over it");
  WriteText("scribble");
  RestoreScreen(copy);
  DisposeScreenBuffer(copy);

  EXPECT_EQ(std::memcmp(before.data(), ScreenImage(), ScreenBytes), 0);
  ExpectWindow(27, 10, 55, 12);
  EXPECT_EQ(TextAttr(), 0x5E);
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
  EXPECT_EQ(HeapFreeTotal(), DefaultHeapBudget);
}

// The window and attribute are kept once, not in each buffer, so the inner save replaces those of
// the outer one. Restoring the outer buffer therefore still yields 2,2 to 30,8 and 2Fh; code that
// nests saves has to set the outer window and attribute itself.
TEST_F(WindowsTest, NestedSavesGiveBackOnlyTheLatestState) {
  std::vector<uint8_t> outer(ScreenBytes), inner(ScreenBytes);
  SetWindow(1, 1, 40, 10);
  SetTextAttr(0x17);
  SaveScreen(outer.data());
  SetWindow(2, 2, 30, 8);
  SetTextAttr(0x2F);
  SaveScreen(inner.data());
  RestoreScreen(inner.data());
  RestoreScreen(outer.data());
  ExpectWindow(2, 2, 30, 8);
  EXPECT_EQ(TextAttr(), 0x2F);
}

// The rows expect the check on when a parameter contains "sfoff" in either case, even inside a
// path.
TEST_F(WindowsTest, SnowCheckFollowsTheOptionAfterARestore) {
  struct {
    std::vector<std::string> params;
    bool on;
  } table[] = {
      {{}, false},
      {{"/SFOFF"}, true},
      {{"x", "data/sfoff.txt"}, true},
      {{"/SF"}, false},
  };
  std::vector<uint8_t> copy(ScreenBytes);
  for (const auto& row : table) {
    SetCommandLine(row.params);
    // Starting from the opposite value makes a restore that leaves the check alone fail.
    SetSnowCheck(!row.on);
    SaveScreen(copy.data());
    EXPECT_EQ(SnowCheck(), !row.on);
    RestoreScreen(copy.data());
    EXPECT_EQ(SnowCheck(), row.on) << (row.params.empty() ? "" : row.params.back());
  }
}

TEST_F(WindowsTest, TitleBarIsCentredOnRowOne) {
  FillPattern();
  ShowTitleBar("PURGING MAIL FILES");
  const std::string text = " * * *  PURGING MAIL FILES  * * *";   // 33 characters
  // Works out as 40 - 16 + 1 = 25, so the text covers columns 25 to 57.
  const int start = (1 + 80 - 1) / 2 - 33 / 2 + 1;
  EXPECT_EQ(ScreenRowText(1).substr(static_cast<std::size_t>(start - 1), text.size()), text);
  for (int col = 1; col <= 80; ++col) {
    const bool inText = col >= start && col < start + 33;
    EXPECT_EQ(AttrAt(col, 1), inText ? 0x71 : 0x70) << col;
    if (!inText) {
      EXPECT_EQ(CharAt(col, 1), 0) << col;
    }
  }
  EXPECT_EQ(AttrAt(1, 2), 0x4E);
}

// The leading stars and blanks take 8 columns, which leaves 72 for the title; the closing stars
// are cut off.
TEST_F(WindowsTest, LongTitleBarIsCutTo80) {
  ShowTitleBar(std::string(90, 'T'));
  EXPECT_EQ(ScreenRowText(1), " * * *  " + std::string(72, 'T'));
}

// Only the background bits change: 8Eh with background 1 becomes 9Eh, keeping the blink bit and
// the foreground. The window set before must not limit the clearing.
TEST_F(WindowsTest, ClearScreenBlanksEverythingInTheBackground) {
  FillPattern();
  SetWindow(10, 10, 20, 20);
  SetTextAttr(0x8E);   // blinking yellow
  ClearScreen(1);
  ExpectWindow(1, 1, 80, 25);
  EXPECT_EQ(TextAttr(), 0x9E);
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(ScreenRowText(row), std::string(80, ' '));
    EXPECT_EQ(AttrAt(1, row), 0x9E);
    EXPECT_EQ(AttrAt(80, row), 0x9E);
  }
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
}

}  // namespace
}  // namespace talwyn
