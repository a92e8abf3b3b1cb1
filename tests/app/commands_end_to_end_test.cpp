// The mail commands in the built TALWYN.EXE, in a real 80 x 25 terminal (tmux): a message
// entered in the run is scanned with F2 and printed with F3, F6 shows the statistics, and
// F8 purges the mail files, after which the message is still there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support_lib/tmux_session.h"

namespace talwyn {
namespace {

namespace fs = std::filesystem;

class CommandsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    socket = "talwyn-cmds-" + std::to_string(getpid());
    dir = fs::temp_directory_path() / socket;
    fs::remove_all(dir);
    fs::create_directories(dir);
    program = std::string(TALWYN_DIST_DIR) + "/TALWYN.EXE";
    ASSERT_TRUE(fs::exists(program)) << program;
    fs::copy_file(fs::path(TALWYN_DIST_DIR) / "TALWYN.CFG", dir / "TALWYN.CFG");
    StartTmuxSession(session, socket, dir.string());
    ASSERT_TRUE(WaitFor("$"));
  }
  void TearDown() override {
    StopTmuxSession(session);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Pane() { return CapturePane(session); }
  void Type(const std::string& text) { SendText(session, "", text); }
  void Press(const std::string& key) { SendKey(session, "", key); }
  // Waits (up to 20 s) until the pane shows text, or no longer shows it.
  bool WaitFor(const std::string& text) { return WaitForText(session, "", text); }
  bool WaitGone(const std::string& text) { return WaitForTextGone(session, "", text); }

  TmuxSession session;
  std::string socket, program;
  fs::path dir;
};

TEST_F(CommandsEndToEndTest, ScanPrintStatisticsAndPurgeOfAMessageEnteredInTheRun) {
  const std::string printed = (dir / "printer.out").string();
  Type("env TALWYN_PRINTER=" + ShellQuote(printed) + " WORKSTATION=3 " + ShellQuote(program) +
       "; echo CODE\"\"=$?");
  Press("Enter");

  // No mailbox yet: add one.
  ASSERT_TRUE(WaitFor("Enter New MailBox Name:")) << Pane();
  Type("smith");
  Press("Enter");
  Type("n");
  ASSERT_TRUE(WaitFor("Is Information Correct")) << Pane();
  Type("y");
  ASSERT_TRUE(WaitFor("F1 - Enter Message")) << Pane();

  // F1: a message of two lines, taken by ANNE.
  Press("F1");
  ASSERT_TRUE(WaitFor("MAILBOX MESSAGE")) << Pane();
  Type("Call Mr Brown");
  Press("Enter");
  Type("about the lease");
  for (int i = 0; i < 7; ++i) Press("Enter");
  Type("anne");
  Press("F1");
  ASSERT_TRUE(WaitGone("MAILBOX MESSAGE")) << Pane();

  // F2: the scan shows it.
  Press("F2");
  ASSERT_TRUE(WaitFor("MailBox Delivery")) << Pane();
  std::string pane = Pane();
  EXPECT_NE(pane.find("Call Mr Brown"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Taken By:ANNE"), std::string::npos) << pane;
  EXPECT_NE(pane.find("[Record #1]"), std::string::npos) << pane;
  Press("Escape");
  ASSERT_TRUE(WaitGone("MailBox Delivery")) << Pane();

  // F3: printed to the file named by TALWYN_PRINTER, the print file gone.
  Press("F3");
  for (int i = 0; i < 1200 && !fs::exists(printed); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WaitFor("F1 - Enter Message")) << Pane();
  for (int i = 0; i < 1200 && fs::exists(dir / "TEMPPRNT.3"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir / "TEMPPRNT.3"));
  {
    std::ifstream in(printed, std::ios::binary);
    const std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(report.find("Printing Mail for: SMITH\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Call Mr Brown about the lease\r\n"), std::string::npos) << report;
    ASSERT_GE(report.size(), 4u);
    EXPECT_EQ(report.substr(report.size() - 4), "H\r\n\x0c");
  }

  // F6: the statistics.
  Press("F6");
  ASSERT_TRUE(WaitFor("[Statistics]")) << Pane();
  pane = Pane();
  EXPECT_NE(pane.find(" Active Mail...... 1"), std::string::npos) << pane;
  EXPECT_NE(pane.find(" Mail Users....... 1"), std::string::npos) << pane;
  EXPECT_NE(pane.find(" Terminal Number.. 3"), std::string::npos) << pane;
  EXPECT_NE(pane.find(" System Type: Single User"), std::string::npos) << pane;
  Type(" ");
  ASSERT_TRUE(WaitGone("[Statistics]")) << Pane();

  // F8: no master password is set, so the purge runs at once; the message survives it.
  Press("F8");
  ASSERT_TRUE(WaitFor("F1 - Enter Message")) << Pane();
  Press("F2");
  ASSERT_TRUE(WaitFor("MailBox Delivery")) << Pane();
  EXPECT_NE(Pane().find("Call Mr Brown"), std::string::npos) << Pane();
  Press("Escape");
  ASSERT_TRUE(WaitGone("MailBox Delivery")) << Pane();

  Press("Escape");
  ASSERT_TRUE(WaitFor("Press any key")) << Pane();
  Type("x");
  ASSERT_TRUE(WaitFor("CODE=0")) << Pane();
  EXPECT_FALSE(fs::exists(dir / "MAIL.SAV"));
}

}  // namespace
}  // namespace talwyn
