// The string sink, the option test, upper-casing, the cursor shape, the drive facts and the
// abort.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/machine.h"
#include "platform/screen.h"
#include "support/support.h"

namespace talwyn {
namespace {

// Exercises helper routines whose state lives outside the tests: a string sink that writes fill
// and a take empties, a stored command line, and a virtual console. A test therefore sets up the
// state it needs before it looks at a result. The abort tests go through a wrapper that turns the
// exit exception into a return code, so the screen and the recorded echo can still be read after
// the program has "ended".
TEST(StringSinkTest, TakeHandsOverAndEmpties) {
  ResetStringSink();
  SinkWrite("0123456789");
  EXPECT_EQ(TakeString(), "0123456789");
  EXPECT_EQ(TakeString(), "");

  // The stream form and the direct calls append to the same sink, in call order. The uint16_t
  // comes out as a decimal number, and 42 in width 5 becomes three blanks and two digits. The
  // final take replaces "old" instead of adding to it.
  StringSink() << "DOS Error    : " << uint16_t{21} << '/' << -7L;
  SinkWriteNumber(42, 5);
  SinkWrite('!');
  std::string s = "old";
  TakeString(s);
  EXPECT_EQ(s, "DOS Error    : 21/-7   42!");
}

TEST(StringSinkTest, HoldsAtMost255Characters) {
  ResetStringSink();
  SinkWrite(std::string(200, 'a'));
  SinkWrite(std::string(100, 'b'));
  // The sink is already full: 200 a's leave room for 55 of the 100 b's, so the number leaves no
  // trace. Taking the string makes room again, as "after" shows.
  SinkWriteNumber(12345);
  const std::string s = TakeString();
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(s, std::string(200, 'a') + std::string(55, 'b'));
  SinkWrite("after");
  EXPECT_EQ(TakeString(), "after");
}

// '`' and '{' are the neighbours of a to z, '@' and '[' those of A to Z, so a range bound that is
// off by one shows up here.
TEST(UpperCaseTextTest, OnlyLettersAToZChange) {
  EXPECT_EQ(UpperCaseText("abc xyz"), "ABC XYZ");
  EXPECT_EQ(UpperCaseText("09 {}[]`@ ~"), "09 {}[]`@ ~");
  EXPECT_EQ(UpperCaseText("\x81\xe4\xff"), "\x81\xe4\xff");
  EXPECT_EQ(UpperCaseText(""), "");
}

// The option matches as a substring in either case, but within one parameter: "x/SfOfFy" contains
// it, while "/SF" followed by "OFF" does not, because neighbouring parameters are not joined.
TEST(ParamPresentTest, FindsTheOptionAnywhereInAnyParameter) {
  struct {
    std::vector<std::string> params;
    bool present;
  } table[] = {
      {{}, false},
      {{"/SFOFF"}, true},
      {{"/sfoff"}, true},
      {{"a", "x/SfOfFy"}, true},
      {{"/SF", "OFF"}, false},
      {{"SFOFF"}, false},
  };
  for (const auto& row : table) {
    SetCommandLine(row.params);
    EXPECT_EQ(ParamPresent("/SFOFF"), row.present);
    EXPECT_EQ(ParamPresent("/sfoff"), row.present);
  }
  SetCommandLine(std::vector<std::string>{});
}

TEST(CursorShapeTest, FollowsTheVideoMode) {
  struct {
    int columns;
    bool colour, big;
    int start, end;
  } table[] = {
      {80, true, false, 6, 7},   {80, true, true, 1, 13},   {80, false, false, 12, 13},
      {80, false, true, 12, 13}, {40, true, false, 1, 13},  {40, true, true, 1, 13},
  };
  for (const auto& row : table) {
    InstallVirtualConsole(row.columns, 25, row.colour);
    // Detection has to follow the install, so that the shape is chosen for this row's mode. The
    // big flag matters in 80-column colour alone; monochrome gives 12 to 13 and 40 columns give 1
    // to 13 either way.
    DetectDisplay();
    SetCursorShape(row.big);
    int start = -1, end = -1;
    CursorLines(start, end);
    EXPECT_EQ(start, row.start) << row.columns << row.colour << row.big;
    EXPECT_EQ(end, row.end);
  }
  HideCursor();
  int start = -1, end = -1;
  CursorLines(start, end);
  EXPECT_EQ(start, 0x20);
}

TEST(DriveTest, MountPointAndUse) {
  const std::string drive = CurrentDriveText();
  ASSERT_FALSE(drive.empty());
  EXPECT_LE(drive.size(), 5u);
  EXPECT_EQ(drive[0], '/');
  // The figures come from the machine's real disk, so the test can pin a range and no exact value.
  const double used = DiskUsedPercent();
  EXPECT_GE(used, 0.0);
  EXPECT_LE(used, 100.0);
  EXPECT_EQ(DiskUsedPercent("/no/such/place/at/all"), 0.0);
}

class AbortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallVirtualConsole();
    SetExitThrows(true);
  }
  void TearDown() override { SetExitThrows(false); }
  // Gives the exit code, or -1 if AbortProgram returns without throwing. It relies on
  // SetExitThrows(true) from SetUp.
  static int Abort(const std::string& message) {
    try {
      AbortProgram(message);
    } catch (const ProgramExit& e) {
      return e.code;
    }
    return -1;
  }
};

TEST_F(AbortTest, WritesTheMessageBellsAndEndsWithZero) {
  BeginScreenSession();
  GotoXY(1, 2);
  SetCursorLines(0x20, 0);
  EXPECT_EQ(Abort("Disk trouble"), 0);
  EXPECT_EQ(RecordedBells(), 3);
  EXPECT_EQ(ScreenRowText(3).substr(0, 13), "Disk trouble ");
  EXPECT_EQ(ScreenRowText(4).substr(0, 16), "Program Aborted ");
  EXPECT_EQ(WhereY(), 5);
  int start = -1, end = -1;
  CursorLines(start, end);
  EXPECT_EQ(start, 6);
  EXPECT_EQ(end, 7);
  EXPECT_FALSE(InScreenSession());
  EXPECT_EQ(RecordedExitEcho(), "\nDisk trouble\nProgram Aborted\n");
}

TEST_F(AbortTest, EmptyMessageGivesTwoLineEndsAroundNothing) {
  GotoXY(5, 10);
  WriteText("keep");
  EXPECT_EQ(Abort(""), 0);
  EXPECT_EQ(ScreenRowText(10).substr(4, 4), "keep");
  EXPECT_EQ(ScreenRowText(11), std::string(80, ' '));
  EXPECT_EQ(ScreenRowText(12).substr(0, 16), "Program Aborted ");
  EXPECT_EQ(WhereY(), 13);
  // Outside the screen session the lines already stand on the user's screen.
  EXPECT_EQ(RecordedExitEcho(), "");
}

TEST_F(AbortTest, LongMessagesAreCutTo255) {
  // The cut leaves 255 = 3 * 80 + 15 characters; an uncut message of 300 would put 60 on the last
  // row.
  EXPECT_EQ(Abort(std::string(300, 'm')), 0);
  // 255 characters wrap over four rows of 80 and end in column 16 of the fourth.
  EXPECT_EQ(ScreenRowText(5).substr(0, 16), std::string(15, 'm') + " ");
}

}  // namespace
}  // namespace talwyn
