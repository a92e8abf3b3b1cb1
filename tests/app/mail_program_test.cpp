// The mail program's run on the virtual console: the display guard, the configuration and
// network-type checks, the settings each network type gives, the network start's failure
// box, the page stack from the heap budget, and the exit screen.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/scenario_fixture.h"

namespace talwyn::apptest {
namespace {

class MailProgramTest : public MailScenarioTest {};

TEST_F(MailProgramTest, NetworkTypeIsTheFirstCharacterOfItsLine) {
  struct {
    const char* line;
    int code;        // -1: the run went on to the menu and the exit screen
    int type;
    bool startFails; // no NetWare shell here: types 1 and 4 show the error box
  } table[] = {
      {"0", -1, 0, false}, {"2", -1, 2, false}, {"3", -1, 3, false}, {"1", -1, 1, true},
      {"4", -1, 4, true},  {"42", -1, 4, true}, {"", 1, 0, false},   {"5", 1, 0, false},
      {" 1", 1, 0, false}, {"x", 1, 0, false},
  };
  setenv("WORKSTATION", "3", 1);
  for (const auto& row : table) {
    SCOPED_TRACE(row.line);
    WriteConfig(row.line);
    std::deque<Step> script;
    if (row.startFails)
      script.push_back({Text(" "), [] {
                          EXPECT_NE(ScreenRowText(4).find("PELLOR System Error"),
                                    std::string::npos);
                        }});
    if (row.code == -1) script.push_back({Esc + Text(" "), nullptr});
    RunOutcome run = Run(std::move(script));
    EXPECT_FALSE(run.keysUsedUp);
    EXPECT_EQ(run.exitCode, row.code);
    EXPECT_EQ(MailProgram().IndexExtension, "IDX");
    if (row.code == 1) {
      EXPECT_EQ(TrimmedRow(1), "Invalid TALWYN operating system configuration.  Run TWSETUP.");
      continue;
    }
    EXPECT_EQ(MailProgram().RequestedNetworkType, row.type);
    EXPECT_EQ(BrowseCheckEnds(), row.type == 0);
    EXPECT_EQ(BrowseReadlocks(), row.type != 0);
    EXPECT_EQ(BrowseScrollStep(), 4);
    EXPECT_EQ(Net().MaxLockTries, 1);
    EXPECT_FALSE(Rebuild().IndexEmptyKeys);
  }
}

TEST_F(MailProgramTest, MissingConfigurationEndsWithItsMessage) {
  std::filesystem::remove(Path("TALWYN.CFG"));
  RunOutcome run = RunSteps({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(TrimmedRow(1), "Consult Quellmark, TALWYN  File Missing!");
}

TEST_F(MailProgramTest, NoRoomForAPageStackEndsWithItsMessage) {
  FreshState();
  StartEngine();
  Config().DataDirectory = dir;
  SetHeapBudget(HeapBudget() - HeapFreeTotal() + 20000);   // free memory minus 20,000 is 0
  GotoXY(1, 9);
  int code = -1;
  try {
    BuildMailPagestack();
  } catch (const ProgramExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ScreenSlice(1, 9, 34), "Insufficient memory for page stack");
}

TEST_F(MailProgramTest, PageStackGivesUpFiveThousandBytesAtATime) {
  for (int64_t budget : {int64_t{100000}, DefaultHeapBudget}) {
    SCOPED_TRACE(budget);
    FreshState();
    SetHeapBudget(budget);
    StartEngine();
    const int64_t free = HeapFreeTotal();
    // The first reserve that leaves room for a page stack of full height.
    int64_t reserve = free - 20000;
    while ((free - reserve) / PageBufferHeapBytes < MaxHeight) reserve -= 5000;
    BuildMailPagestack();
    EXPECT_TRUE(EngineOk());
    EXPECT_EQ(Pagestack().count, (free - reserve) / PageBufferHeapBytes);
    FreePagestack();
  }
}

TEST_F(MailProgramTest, ExitScreenFillsTheScreenInBlackOnGrey) {
  FillAt(1, 25, 0x1F, 'z', 80);   // the bottom row becomes the first line
  SetWindow(10, 10, 20, 20);
  PushExtended(59);                // an extended key is read whole
  ShowExitScreen();
  EXPECT_EQ(PendingKeys(), 0u);
  EXPECT_EQ(RecordedBells(), 1);
  for (int row = 1; row <= 25; ++row) {
    const std::string text = ScreenRowText(row);
    for (int col = 1; col <= 80; ++col) ASSERT_EQ(AttrAt(col, row), 0x70) << col << "," << row;
    const bool blank = row == 2 || row == 7 || row == 13 || row == 24;
    if (blank)
      EXPECT_EQ(text, std::string(80, ' ')) << row;
    else
      EXPECT_NE(text.substr(0, 74), std::string(74, ' ')) << row;
    EXPECT_EQ(text.substr(74), std::string(6, ' ')) << row;
  }
  EXPECT_NE(ScreenRowText(25).find("key"), std::string::npos);
  EXPECT_EQ(WhereY(), 25);
  EXPECT_EQ(WhereX(), 75);
}

TEST_F(MailProgramTest, GuardRefusesANarrowOrGraphicsDisplay) {
  InstallVirtualConsole(40, 25, true);
  FillAt(1, 1, 0x4E, 'x', 80);
  std::vector<uint8_t> before(ScreenImage(), ScreenImage() + ScreenBytes);
  GuardScreen();
  EXPECT_EQ(RecordedBells(), 2);
  EXPECT_FALSE(InScreenSession());
  EXPECT_EQ(std::memcmp(before.data(), ScreenImage(), ScreenBytes), 0);
}

TEST_F(MailProgramTest, GuardGivesTheScreenAndCursorBack) {
  FreshState();
  StartEngine();
  Config().DataDirectory = dir;
  for (int row = 1; row <= 25; ++row) FillAt(1, row, 0x4E, static_cast<uint8_t>('a' + row), 80);
  GotoXY(33, 17);
  std::vector<uint8_t> before(ScreenImage(), ScreenImage() + ScreenBytes);
  PushKeys("\x1bq");   // Escape in the first add dialog, a key for the exit screen
  GuardScreen();
  EXPECT_EQ(PendingKeys(), 0u);
  EXPECT_EQ(std::memcmp(before.data(), ScreenImage(), ScreenBytes), 0);
  EXPECT_EQ(WhereX(), 33);
  EXPECT_EQ(WhereY(), 17);
  EXPECT_FALSE(InScreenSession());
}

}  // namespace
}  // namespace talwyn::apptest
