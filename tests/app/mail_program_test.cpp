// The mail program's run on the virtual console: the display guard, the configuration
// and network-type checks, the exit screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {
namespace {

namespace fs = std::filesystem;
int dirCount = 0;   // a short directory name: the data directory holds at most 64 characters

class MailProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallVirtualConsole();
    SetExitThrows(true);
    ResetConfig();
    ResetMailProgram();
    dir = fs::temp_directory_path() /
          ("tw-app-" + std::to_string(getpid()) + "-" + std::to_string(++dirCount));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Config().DataDirectory = dir.string() + "/";
  }
  void TearDown() override {
    SetExitThrows(false);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void WriteConfigWithType(const std::string& type) {
    std::ofstream out(dir / "TALWYN.CFG", std::ios::binary);
    for (int i = 0; i < 10; ++i) out << "banner\r\n";
    out << "\r\n" << dir.string() << "/\r\n\r\n" << type << "\r\n";
  }
  // Runs the main run; the exit code, or -1 when it returned.
  static int Run() {
    try {
      RunMailProgram();
    } catch (const ProgramExit& e) {
      return e.code;
    }
    return -1;
  }
  fs::path dir;
};

TEST_F(MailProgramTest, NetworkTypeIsTheFirstCharacterOfItsLine) {
  struct {
    const char* line;
    int code;       // -1: the run went on to the exit screen
    int type;
  } table[] = {
      {"0", -1, 0}, {"3", -1, 3}, {"4", -1, 4}, {"42", -1, 4},
      {"", 1, 0},   {"5", 1, 0},  {" 1", 1, 0}, {"x", 1, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.line);
    InstallVirtualConsole();
    ResetMailProgram();
    Config().DataDirectory = dir.string() + "/";
    WriteConfigWithType(row.line);
    PushKeys(" ");
    GotoXY(1, 7);
    EXPECT_EQ(Run(), row.code);
    EXPECT_EQ(MailProgram().IndexExtension, "IDX");
    if (row.code == 1) {
      const std::string message = "Invalid TALWYN operating system configuration.  Run TWSETUP.";
      EXPECT_EQ(ScreenRowText(7).substr(0, message.size()), message);
      EXPECT_EQ(PendingKeys(), 1u);
    } else {
      EXPECT_EQ(MailProgram().RequestedNetworkType, row.type);
      EXPECT_EQ(PendingKeys(), 0u);
    }
  }
}

TEST_F(MailProgramTest, MissingConfigurationEndsWithItsMessage) {
  GotoXY(1, 2);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(ScreenRowText(2).substr(0, 40), "Consult Quellmark, TALWYN  File Missing!");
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
  WriteConfigWithType("0");
  FillAt(1, 1, 0x4E, 'x', 80);
  std::vector<uint8_t> before(ScreenImage(), ScreenImage() + ScreenBytes);
  GuardScreen();
  EXPECT_EQ(RecordedBells(), 2);
  EXPECT_FALSE(InScreenSession());
  EXPECT_EQ(std::memcmp(before.data(), ScreenImage(), ScreenBytes), 0);
}

TEST_F(MailProgramTest, GuardGivesTheScreenAndCursorBack) {
  WriteConfigWithType("0");
  for (int row = 1; row <= 25; ++row) FillAt(1, row, 0x4E, static_cast<uint8_t>('a' + row), 80);
  GotoXY(33, 17);
  std::vector<uint8_t> before(ScreenImage(), ScreenImage() + ScreenBytes);
  PushKeys("q");
  GuardScreen();
  EXPECT_EQ(PendingKeys(), 0u);
  EXPECT_EQ(std::memcmp(before.data(), ScreenImage(), ScreenBytes), 0);
  EXPECT_EQ(WhereX(), 33);
  EXPECT_EQ(WhereY(), 17);
  EXPECT_FALSE(InScreenSession());
}

}  // namespace
}  // namespace talwyn
