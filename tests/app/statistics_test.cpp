// The statistics box: its twelve lines on the virtual screen, and the system type of every
// configuration.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <regex>

#include "app/mail_commands_fixture.h"
#include "platform/heap.h"
#include "support/support.h"

namespace talwyn::commandtest {
namespace {

// Filled by TakeBox while ShowStatistics waits for its key and read by the test afterwards; the
// box has left the screen by then, so its text and colours must be caught during the wait.
std::vector<std::string> boxRows;
std::string boxTitle, boxAttr;
// The frame spans columns 25 to 55, so 26 to 54 give the 29 columns inside it. The three
// attributes come from the frame's corner, the first cell inside and the S of the title. Clearing
// first keeps a second wait from adding twelve more rows.
void TakeBox() {
  boxRows.clear();
  for (int row = 5; row <= 16; ++row) boxRows.push_back(ScreenSlice(26, row, 29));
  boxTitle = ScreenSlice(25, 4, 31);
  boxAttr = AttrSlice(25, 4, 1) + AttrSlice(26, 5, 1) + AttrSlice(35, 4, 1);
}

// For a string of blanks, or an empty one, the search gives npos; adding 1 wraps to 0 and the
// whole string is erased.
std::string Trimmed(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }

class StatisticsTest : public CommandsTest {
 protected:
  void TearDown() override {
    SetVirtualKeyHook(nullptr);
    CommandsTest::TearDown();
  }
};

TEST_F(StatisticsTest, TwelveLinesOfCountsAndMachineFacts) {
  for (int i = 0; i < 3; ++i) AddMessage("SMITH", {"current"});
  for (int i = 0; i < 2; ++i) AddMessage("JONES", {"old"}, "X", 'O');
  AddUser("SMITH");
  AddUser("JONES");
  AddUser("KING");
  setenv("WORKSTATION", "17", 1);
  // The box's screen copy is on the heap while the counts are taken.
  const int64_t heapFree = HeapLargestBlock() - ScreenBytes;
  // Hook and key must both be in place before the call: the hook runs at the wait, and the queued
  // space ends it.
  SetVirtualKeyHook(TakeBox);
  PushKey(' ');
  ASSERT_TRUE(Runs(ShowStatistics));
  ASSERT_EQ(boxRows.size(), 12u);

  utsname names{};
  uname(&names);
  int major = 0, minor = 0;
  std::sscanf(names.release, "%d.%d", &major, &minor);
  // At most nine characters, which after the 19 of the label make 28, the limit tested in
  // EveryLineFitsTheBoxWithoutWrapping.
  const std::string size = "([0-9]{1,9}|[0-9]{1,8}[KMGT])";
  const std::vector<std::string> want = {
      " Active Mail...... 3",
      " Old Mail......... 2",
      " Mail Users....... 3",
      " Current Drive.... " + CurrentDriveText(),
      " Disk Size........ " + size,
      " Space Used....... [ 0-9][0-9]%|100%",
      " Space Available.. " + size,
      " Terminal Number.. 17",
      " Maximum Memory... 640000",
      " Memory Available. " + std::to_string(heapFree),
      " System Type: Single User",
      " Dos Version       " + std::to_string(major) + "." + std::to_string(minor),
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i + 1);
    if (i == 4 || i == 5 || i == 6)
      EXPECT_TRUE(std::regex_match(Trimmed(boxRows[i]), std::regex(want[i]))) << boxRows[i];
    else
      EXPECT_EQ(Trimmed(boxRows[i]), want[i]);
  }
  EXPECT_EQ(boxTitle.substr(9, 12), "[Statistics]");
  EXPECT_EQ(boxAttr, "707071");
  // The box goes again with the key, and its copy of the screen goes back to the heap.
  EXPECT_NE(ScreenSlice(26, 5, 19), " Active Mail...... ");
  EXPECT_EQ(HeapLargestBlock(), heapFree + ScreenBytes);
}

// "42" gives CBISNet by its 4 alone; an unlisted 9 and an empty text leave just the label with its
// trailing space.
TEST_F(StatisticsTest, SystemTypeFollowsTheFirstCharacterOfTheNetworkType) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "Single User"},
      {"1", "Novell Netware"},
      {"2", "MsNet"},
      {"3", "MsNet-Machine"},
      {"42", "CBISNet"},
      {"9", ""},
      {"", ""},
  };
  for (const auto& [type, text] : cases) {
    Config().NetworkTypeText = type;
    EXPECT_EQ(StatisticsLine(11), " System Type: " + text) << type;
  }
}

TEST_F(StatisticsTest, EveryLineFitsTheBoxWithoutWrapping) {
  for (int line = 1; line <= 12; ++line) EXPECT_LE(StatisticsLine(line).size(), 28u) << line;
}

}  // namespace
}  // namespace talwyn::commandtest
