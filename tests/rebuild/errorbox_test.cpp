// The system error box on the virtual screen, and the retry check that decides when it
// appears: texts, places, colours, the sentence of each error class, and the keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/screen.h"
#include "rebuild/errorbox.h"
#include "support_lib/virtual_screen.h"
#include "isam/datafile.h"
#include "isam/dosfile.h"

namespace talwyn {
namespace {

// The screen as it stood while the box waited for its key.
struct Shot {
  // Sized 26 so that the screen's row numbers, which start at 1, index it directly; entry 0 stays
  // empty.
  std::vector<std::string> rows;   // rows[1..25]
  std::vector<std::string> attrs;
  bool taken = false;
};
// Global because the key hook is a plain function without arguments and has no other way to reach
// the test.
Shot shot;
void TakeShot() {
  // The hook can run more than once per test; only the first wait is kept, so later ones can't
  // overwrite the picture.
  if (shot.taken) return;
  shot.taken = true;
  shot.rows.assign(26, "");
  shot.attrs.assign(26, "");
  for (int r = 1; r <= 25; ++r) {
    shot.rows[r] = ScreenSlice(1, r, 80);
    shot.attrs[r] = AttrSlice(1, r, 80);
  }
}
std::string At(int col, int row, std::size_t n) { return shot.rows[row].substr(col - 1, n); }
std::string AttrsAt(int col, int row, std::size_t n) {
  // Each cell takes two hex digits in the attribute text, so column 69 starts at offset 136 and
  // two cells there read as "0707".
  return shot.attrs[row].substr(2 * (col - 1), 2 * n);
}
std::string Repeat(const char* attr, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += attr;
  return s;
}

// Code 0 leaves the status as ClearEngineStatus set it. The DOS fields are written last, so they
// hold the given values whatever the calls before did to them.
void SetStatus(int code, int dosError = 0, int dosFunction = 0) {
  ClearEngineStatus();
  if (code != 0) SetEngineError(code);
  Engine().DosErrorCode = static_cast<uint16_t>(dosError);
  Engine().DosFunction = static_cast<uint8_t>(dosFunction);
}

class ErrorBoxTest : public VirtualScreenTest {
 protected:
  std::vector<uint8_t> before;
  void SetUp() override {
    VirtualScreenTest::SetUp();
    ResetEngineState();
    // Clears taken as well; otherwise TakeShot would keep the picture of an earlier box.
    shot = Shot{};
    // The box gives the screen back before it returns, so its contents can only be captured from
    // the hook while it waits for a key.
    SetVirtualKeyHook(TakeShot);
    // Something under the box, to see it given back.
    for (int r = 1; r <= 25; ++r) FillAt(1, r, 0x1E, static_cast<uint8_t>('a' + r), 80);
    // Copied after the fill, so the comparison in ScreenGivenBack covers characters and colours of
    // the whole patterned screen.
    before.assign(ScreenImage(), ScreenImage() + ScreenBytes);
  }
  void TearDown() override {
    SetVirtualKeyHook(nullptr);
    ResetEngineState();
    VirtualScreenTest::TearDown();
  }
  bool ScreenGivenBack() const {
    return std::memcmp(before.data(), ScreenImage(), ScreenBytes) == 0;
  }
};

TEST_F(ErrorBoxTest, ShowsStatusFilesAndSentenceInPlace) {
  // The function is passed as 0x56 and shown in decimal, as 86.
  SetStatus(10140, 5, 0x56);
  PushKeys("x");
  SystemErrorBox("/data/MAIL.DAT");
  ASSERT_TRUE(shot.taken);

  // Frame and title, in red on light grey; the inside from column 13 to 67.
  EXPECT_EQ(At(12, 4, 57), "\xD5" + std::string(17, '\xCD') + " PELLOR System Error " +
                               std::string(17, '\xCD') + "\xB8");
  // The 57 cells are columns 12 to 68: two corners, 17 bars on each side and the 21 characters of
  // the title with its blanks.
  EXPECT_EQ(AttrsAt(12, 4, 57), Repeat("74", 57));
  EXPECT_EQ(At(12, 13, 1), "\xD4");
  EXPECT_EQ(At(68, 13, 1), "\xBE");
  EXPECT_EQ(At(15, 5, 46), "Caution, the following error has occurred.....");
  EXPECT_EQ(AttrsAt(15, 5, 46), Repeat("74", 46));

  // The message is followed by a slash and the engine's error code.
  const std::string line7 = "Unexpected DOS error, probably a lock violation/10140";
  EXPECT_EQ(At(16, 7, line7.size()), line7);
  EXPECT_EQ(AttrsAt(16, 7, line7.size()), Repeat("70", line7.size()));
  EXPECT_EQ(At(16, 8, 16), "DOS Error    : 5");
  EXPECT_EQ(At(16, 9, 17), "DOS Function : 86");
  EXPECT_EQ(AttrsAt(16, 9, 17), Repeat("70", 17));

  EXPECT_EQ(At(13, 10, 22), "Files [/data/MAIL.DAT]");
  EXPECT_EQ(At(13, 11, 45), "    Program termination may be recommended...");
  // The sentence is indented by four blanks from column 13, so its 41 coloured cells start at
  // column 17.
  EXPECT_EQ(AttrsAt(17, 11, 41), Repeat("71", 41));   // blue on light grey
  EXPECT_EQ(At(13, 12, 21), "Press any key........");
  EXPECT_EQ(AttrsAt(13, 12, 21), Repeat("70", 21));

  // The shadow: two columns right of the box, one row below it, in 07h.
  EXPECT_EQ(AttrsAt(69, 5, 2), "0707");
  EXPECT_EQ(AttrsAt(14, 14, 3), "070707");

  // The box took the one scripted key, and needed no more.
  EXPECT_EQ(PendingKeys(), 0u);
  EXPECT_TRUE(ScreenGivenBack());
}

TEST_F(ErrorBoxTest, SentenceFollowsTheErrorClass) {
  struct Case {
    int code;
    const char* sentence;   // nullptr: none
  };
  const Case cases[] = {
      {10200, "Program operation should resume normally."},
      {10330, "Program operation should resume normally."},
      {10001, "Continued operation may not be possible.."},
      {10010, "Program termination may be recommended..."},
      {1, "Program termination may be recommended..."},
      {0, nullptr},
  };
  for (const Case& c : cases) {
    // The framework runs SetUp once per test, so each case calls it again to get a fresh shot,
    // status and patterned screen.
    SetUp();
    SetStatus(c.code);
    PushKeys(" ");
    SystemErrorBox("");
    ASSERT_TRUE(shot.taken);
    // No files line: a line end only, and the sentence right below it.
    EXPECT_EQ(At(13, 10, 55), std::string(55, ' ')) << c.code;
    if (c.sentence) {
      EXPECT_EQ(At(13, 11, 45), "    " + std::string(c.sentence)) << c.code;
      EXPECT_EQ(At(13, 12, 21), "Press any key........") << c.code;
    } else {
      // With neither files line nor sentence, the prompt moves up to row 11.
      EXPECT_EQ(At(13, 11, 21), "Press any key........") << c.code;
    }
    EXPECT_TRUE(ScreenGivenBack()) << c.code;
  }
}

TEST_F(ErrorBoxTest, CodeZeroShowsEmptyMessage) {
  SetStatus(0);
  PushKeys("a");
  SystemErrorBox("  ");   // two blanks compare greater than one
  // Code 0 has no message text, so the line starts at once with the slash.
  EXPECT_EQ(At(16, 7, 3), "/0 ");
  EXPECT_EQ(At(16, 8, 16), "DOS Error    : 0");
  EXPECT_EQ(At(13, 10, 10), "Files [  ]");
}

TEST_F(ErrorBoxTest, FilesTextIsCutTo35) {
  SetStatus(9903);
  PushKeys("a");
  const std::string longName(50, 'N');
  SystemErrorBox(longName);
  // Seven characters of "Files [", 35 of the 50 N's and the bracket make 43; the 44th cell must be
  // blank, showing that nothing of the name runs on.
  EXPECT_EQ(At(13, 10, 44), "Files [" + std::string(35, 'N') + "]" + " ");
}

TEST_F(ErrorBoxTest, EscapeEndsTheProgramAfterProgramAborted) {
  SetStatus(10010);
  // Esc leaves the box through ExitProgram, which throws here, so SystemErrorBox must not return
  // to its caller.
  PushKey(27);   // Esc
  try {
    SystemErrorBox("MAIL.DAT");
    FAIL() << "the box returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_NE(ScreenText().find("Program Aborted"), std::string::npos);
  EXPECT_EQ(RecordedBells(), 3);
}

// Three outcomes by code: true at once (0, 10200, 10410), false after a 100 ms wait without a box
// (10330, 10110), and false after the box has been shown and answered (10001, 10010, 7).
TEST_F(ErrorBoxTest, OperationDoneByClass) {
  struct Case {
    int code;
    bool done;
    bool box;
    uint64_t waitMs;
  };
  const Case cases[] = {
      {0, true, false, 0},       {10200, true, false, 0},   {10410, true, false, 0},
      {10330, false, false, 100}, {10110, false, false, 100}, {10001, false, true, 0},
      {10010, false, true, 0},   {7, false, true, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    SetStatus(c.code);
    // A key is scripted only where a box is due. A box that appears unasked would find no key, and
    // a box that fails to appear would leave one pending.
    if (c.box) PushKeys("k");
    const uint64_t start = MonotonicMs();
    EXPECT_EQ(OperationDone(nullptr), c.done) << c.code;
    EXPECT_EQ(shot.taken, c.box) << c.code;
    // Measured on the virtual clock, which Delay advances, so the wait costs no real time.
    EXPECT_EQ(MonotonicMs() - start, c.waitMs) << c.code;
    EXPECT_EQ(PendingKeys(), 0u) << c.code;
    if (c.box) {
      EXPECT_EQ(At(13, 10, 6), "      ") << "no Fileblock, no files line";
    }
    EXPECT_TRUE(ScreenGivenBack()) << c.code;
  }
}

TEST_F(ErrorBoxTest, OperationDoneNamesTheFileblocksDataFileCutTo35) {
  Fileblock f;
  f.DataFile.name = "/a/long/data/directory/of/the/office/MAIL.DAT";
  SetStatus(10160);
  PushKeys("k");
  EXPECT_FALSE(OperationDone(&f));
  // The name has 45 characters and the cut keeps the first 35, so the text ends in "/offic" and
  // MAIL.DAT itself is not shown.
  EXPECT_EQ(At(13, 10, 43), "Files [" + f.DataFile.name.substr(0, 35) + "]");
}

}  // namespace
}  // namespace talwyn
