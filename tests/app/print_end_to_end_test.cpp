// F3 in the built TALWYN.EXE through a print command, in a real 80 x 25 terminal (tmux): a
// command that fails, or is killed midway, is the printer error and a retry sends the whole
// report again; Escape keeps the print file for the next F3; a command still running when
// the program is ended is ended with it; and with TALWYN_PRINTER unset and no parallel
// port the system spooler lp takes the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True once the process has ended (a zombie that nobody has taken away counts).
bool ProcessEnds(int pid) {
  for (int i = 0; i < 6000; ++i) {
    if (kill(pid, 0) != 0) return true;
    if (Bytes("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class PrintEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    socket = "talwyn-print-" + std::to_string(getpid());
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
    RemoveWhenReleased(dir.string());
  }
  std::string Pane() { return CapturePane(session); }
  void Type(const std::string& text) { SendText(session, "", text); }
  void Press(const std::string& key) { SendKey(session, "", key); }
  bool WaitFor(const std::string& text) { return WaitForText(session, "", text); }
  bool WaitGone(const std::string& text) { return WaitForTextGone(session, "", text); }
  // Waits until the file holds the text.
  bool WaitForBytes(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      if (Bytes(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until the file holds at least n lines.
  bool WaitForLines(const fs::path& file, std::size_t n) {
    for (int i = 0; i < 6000; ++i) {
      const std::string text = Bytes(file);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts the program as workstation 3 with the environment given (VAR=value words),
  // noting its process id in talwyn.pid.
  void Start(const std::string& environment) {
    const std::string run = "echo $$ > talwyn.pid; exec env " + environment +
                            " WORKSTATION=3 " + ShellQuote(program);
    Type("sh -c " + ShellQuote(run) + "; echo CODE\"\"=$?");
    Press("Enter");
  }
  // The first mailbox and one message in it.
  void AddMailboxAndMessage() {
    ASSERT_TRUE(WaitFor("Enter New MailBox Name:")) << Pane();
    Type("smith");
    Press("Enter");
    Type("n");
    ASSERT_TRUE(WaitFor("Is Information Correct")) << Pane();
    Type("y");
    ASSERT_TRUE(WaitFor("F1 - Enter Message")) << Pane();
    Press("F1");
    ASSERT_TRUE(WaitFor("MAILBOX MESSAGE")) << Pane();
    Type("Call Mr Brown");
    for (int i = 0; i < 8; ++i) Press("Enter");
    Type("anne");
    Press("F1");
    ASSERT_TRUE(WaitGone("MAILBOX MESSAGE")) << Pane();
  }

  TmuxSession session;
  std::string socket, program;
  fs::path dir;
};

TEST_F(PrintEndToEndTest, FailedCommandsAreThePrinterErrorAndRetrySendsTheWholeReport) {
  // The print command does what the mode file says, and notes every run and its pid.
  const fs::path script = dir / "lp.sh", mode = dir / "mode", runs = dir / "runs",
                 printed = dir / "printed", print = dir / "TEMPPRNT.3";
  std::ofstream(script) << "echo $$ >> runs\n"
                           "case $(cat mode) in\n"
                           "  exit) cat > /dev/null; exit 1 ;;\n"
                           "  kill) head -c 100 > /dev/null; kill -KILL $$ ;;\n"
                           "  hang) exec sleep 600 ;;\n"
                           "  *) cat >> printed ;;\n"
                           "esac\n";
  std::ofstream(mode) << "exit\n";
  Start("TALWYN_PRINTER=" + ShellQuote("|cd " + dir.string() + " && sh lp.sh"));
  ASSERT_NO_FATAL_FAILURE(AddMailboxAndMessage());

  // A command that exits with a failure, then one killed midway: the warning each time.
  Press("F3");
  ASSERT_TRUE(WaitForLines(runs, 1));
  ASSERT_TRUE(WaitFor("PRINTER  ERROR")) << Pane();
  std::ofstream(mode) << "kill\n";
  Type("x");
  ASSERT_TRUE(WaitForLines(runs, 2));
  ASSERT_TRUE(WaitFor("PRINTER  ERROR")) << Pane();
  // The printer back: the retry sends the report from its start.
  std::ofstream(mode) << "print\n";
  Type("x");
  ASSERT_TRUE(WaitForBytes(printed, "End of MailBox Delivery for: SMITH\r\n\x0c"));
  ASSERT_TRUE(WaitGone("Directing print information")) << Pane();
  EXPECT_EQ(Pane().find("PRINTER  ERROR"), std::string::npos) << Pane();
  const std::string report = Bytes(printed);
  EXPECT_EQ(report.find("TALWYN ELECTRONIC MAIL SYSTEM"), 26u) << report;
  EXPECT_EQ(report.find("TALWYN ELECTRONIC MAIL SYSTEM", 30), std::string::npos) << report;
  EXPECT_NE(report.find("End of MailBox Delivery for: SMITH\r\n\x0c"), std::string::npos);
  EXPECT_FALSE(fs::exists(print));

  // Escape at a failed command keeps the print file.
  std::ofstream(mode) << "exit\n";
  Press("F3");
  ASSERT_TRUE(WaitForLines(runs, 4));
  ASSERT_TRUE(WaitFor("PRINTER  ERROR")) << Pane();
  Press("Escape");
  ASSERT_TRUE(WaitGone("PRINTER  ERROR")) << Pane();
  ASSERT_TRUE(WaitFor("F1 - Enter Message")) << Pane();
  EXPECT_TRUE(fs::exists(print));

  // A command still running after the report has gone out: the warning after the printer's
  // timeout; ending the program then ends the command too.
  std::ofstream(mode) << "hang\n";
  Press("F3");
  ASSERT_TRUE(WaitForLines(runs, 5));
  ASSERT_TRUE(WaitFor("PRINTER  ERROR")) << Pane();
  std::string lines = Bytes(runs);
  lines.pop_back();
  const int sleeper = std::stoi(lines.substr(lines.rfind('\n') + 1));
  EXPECT_EQ(kill(sleeper, 0), 0);
  const int talwyn = std::stoi(Bytes(dir / "talwyn.pid"));
  ASSERT_EQ(kill(talwyn, SIGTERM), 0);
  ASSERT_TRUE(WaitFor("CODE=143")) << Pane();
  EXPECT_TRUE(ProcessEnds(sleeper)) << "the print command outlived the program";
  EXPECT_TRUE(fs::exists(print)) << "the report not printed stays for the next F3";
}

TEST_F(PrintEndToEndTest, WithoutTalwynPrinterOrAParallelPortTheSpoolerPrints) {
  if (fs::exists("/dev/lp0")) GTEST_SKIP() << "this machine has /dev/lp0";
  const fs::path bin = dir / "bin", spooled = dir / "spooled";
  fs::create_directories(bin);
  std::ofstream(bin / "lp") << "#!/bin/sh\ncat >> " << ShellQuote(spooled.string()) << "\n";
  fs::permissions(bin / "lp", fs::perms::owner_all);
  Start("-u TALWYN_PRINTER PATH=" + ShellQuote(bin.string() + ":/usr/bin:/bin"));
  ASSERT_NO_FATAL_FAILURE(AddMailboxAndMessage());
  Press("F3");
  ASSERT_TRUE(WaitForBytes(spooled, "End of MailBox Delivery for: SMITH\r\n\x0c"))
      << Pane();
  // The spooler's end is waited for before the print file goes.
  for (int i = 0; i < 6000 && fs::exists(dir / "TEMPPRNT.3"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(dir / "TEMPPRNT.3"));
  const std::string report = Bytes(spooled);
  EXPECT_NE(report.find("Printing Mail for: SMITH\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Call Mr Brown"), std::string::npos) << report;
  EXPECT_EQ(Pane().find("PRINTER  ERROR"), std::string::npos) << Pane();
}

}  // namespace
}  // namespace talwyn
