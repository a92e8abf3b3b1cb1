// The terminal backend under a pseudo-terminal: a tiny program (this test binary started
// again with TALWYN_TERMINAL_CHILD set) enters the screen session, and every way out must
// give the terminal back: termios as before, the alternate screen left, exit procedures
// run once before that and the exit echo written after it. Also keys through the real
// reader and the display check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/printer.h"
#include "platform/screen.h"

namespace talwyn {
namespace {

// A child that has not ended by then has hung; a loaded machine may well be slow.
constexpr int ChildLimitSeconds = 120;

// --- The child program -------------------------------------------------------------------

void Say(const char* text) {
  ssize_t ignored = write(1, text, std::strlen(text));
  (void)ignored;
}

void MarkExitProc() { Say("<EXITPROC>"); }

// READY is what the parent waits for before it signals: everything the child's end must
// show is in place before READY goes out.
void StartSession() {
  InstallTerminalConsole();
  AddExitProc(MarkExitProc);
  ExitEcho("<ECHO>\n");
  BeginScreenSession();
  WriteAt(1, 1, 0x1F, "READY");
  FlushScreen();
}

[[noreturn]] void RunChild(const std::string& mode) {
  if (mode == "videomode") {
    InstallTerminalConsole();
    WriteText("\a\a");
    std::string text = "MODE=" + std::to_string(VideoMode()) + "\n";
    Say(text.c_str());
    std::exit(0);
  }
  StartSession();
  if (mode == "return") std::exit(0);          // as a return from main: atexit
  if (mode == "exit0") ExitProgram(0);
  if (mode == "exit1") ExitProgram(1);
  if (mode == "abort") std::abort();
  if (mode == "printcrash") {
    // A print command that never ends, then a crash: no exit procedure runs.
    setenv("TALWYN_PRINTER", "|sleep 1000", 1);
    OpenPrinter();
    PrinterWrite('x');
    Say(("<CMD " + std::to_string(Printer().command) + ">").c_str());
    std::abort();
  }
  if (mode == "busy") {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do clock_gettime(CLOCK_MONOTONIC, &now);
    while (now.tv_sec - start.tv_sec < ChildLimitSeconds);
    std::exit(9);
  }
  if (mode == "keys") {
    std::string got = "<KEYS";
    for (int i = 0; i < 4; ++i) got += " " + std::to_string(ReadKey());
    ExitEcho(got + ">\n");
    ExitProgram(0);
  }
  if (mode == "sizekey") {
    // The key, and the size of the terminal when the program was given it.
    const int key = ReadKey();
    winsize size{};
    ioctl(1, TIOCGWINSZ, &size);
    ExitEcho("<KEY " + std::to_string(key) + " AT " + std::to_string(size.ws_col) + "x" +
             std::to_string(size.ws_row) + ">\n");
    ExitProgram(0);
  }
  for (;;) ReadKey();                           // "wait": until a signal ends it
}

// Runs before the test program's main when this binary is the child.
const bool IsChild = [] {
  const char* mode = std::getenv("TALWYN_TERMINAL_CHILD");
  if (mode && *mode) RunChild(mode);
  return false;
}();

// --- The parent side ---------------------------------------------------------------------

struct ChildRun {
  std::string output;
  int status = -1;
  termios before{}, after{};
};

// One step of the parent: once `waitFor` has been seen `times` times, send a signal,
// type bytes, or resize the terminal.
struct Step {
  std::string waitFor = "READY";
  std::size_t times = 1;
  int sig = 0;
  std::string bytes;
  int resizeCols = 0, resizeRows = 0;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Starts the child under a fresh pseudo-terminal of the given size and plays the steps.
ChildRun RunUnderPty(const std::string& mode, const std::vector<Step>& steps, int cols = 80,
                     int rows = 25, bool noColour = false) {
  ChildRun run;
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty";
    return run;
  }
  tcgetattr(slave, &run.before);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    setenv("TALWYN_TERMINAL_CHILD", mode.c_str(), 1);
    if (noColour) setenv("NO_COLOR", "1", 1);
    else unsetenv("NO_COLOR");
    setenv("TERM", "xterm", 1);
    execl("/proc/self/exe", "terminal_child", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child's output is all there once the pty reports its far side closed (EIO): only
  // then, after the child has ended and this side's own copy is closed, has the pty handed
  // over the last bytes.
  std::size_t next = 0;
  bool ended = false, drained = false;
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!drained) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) run.output.append(buf, static_cast<std::size_t>(n));
      else if (ended && (n == 0 || errno == EIO)) drained = true;
    }
    while (next < steps.size() && Count(run.output, steps[next].waitFor) >= steps[next].times) {
      const Step& step = steps[next++];
      if (step.resizeCols) {
        winsize bigger{};
        bigger.ws_col = static_cast<unsigned short>(step.resizeCols);
        bigger.ws_row = static_cast<unsigned short>(step.resizeRows);
        ioctl(master, TIOCSWINSZ, &bigger);
      }
      if (step.sig) kill(pid, step.sig);
      if (!step.bytes.empty()) {
        ssize_t ignored = write(master, step.bytes.data(), step.bytes.size());
        (void)ignored;
      }
    }
    if (!ended && waitpid(pid, &run.status, WNOHANG) == pid) {
      ended = true;
      tcgetattr(slave, &run.after);
      close(slave);
      slave = -1;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > ChildLimitSeconds) {
      ADD_FAILURE() << "child did not end; output: " << run.output;
      if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &run.status, 0);
        tcgetattr(slave, &run.after);
      }
      break;
    }
  }
  close(master);
  if (slave >= 0) close(slave);
  return run;
}

void ExpectTerminalBack(const ChildRun& run, bool exitProcs, const std::string& context) {
  SCOPED_TRACE(context);
  EXPECT_EQ(run.after.c_lflag, run.before.c_lflag);
  EXPECT_EQ(run.after.c_iflag, run.before.c_iflag);
  EXPECT_EQ(run.after.c_oflag, run.before.c_oflag);
  EXPECT_EQ(run.after.c_cflag, run.before.c_cflag);
  EXPECT_EQ(std::memcmp(run.after.c_cc, run.before.c_cc, sizeof run.before.c_cc), 0);
  std::size_t entered = run.output.rfind("\x1b[?1049h");
  std::size_t left = run.output.rfind("\x1b[?1049l");
  ASSERT_NE(entered, std::string::npos) << run.output;
  ASSERT_NE(left, std::string::npos) << run.output;
  EXPECT_LT(entered, left);
  EXPECT_EQ(Count(run.output, "\x1b[?1049l"), 1u);
  EXPECT_NE(run.output.find("\x1b[?25h", left - 20), std::string::npos);
  // No autowrap while in the session: the bottom-right cell must not scroll the screen.
  EXPECT_NE(run.output.find("\x1b[?7l", entered), std::string::npos);
  EXPECT_NE(run.output.find("\x1b[?7h", left - 20), std::string::npos);
  if (exitProcs) {
    EXPECT_EQ(Count(run.output, "<EXITPROC>"), 1u) << run.output;
    EXPECT_LT(run.output.find("<EXITPROC>"), left);
    std::size_t echo = run.output.find("<ECHO>");
    ASSERT_NE(echo, std::string::npos) << run.output;
    EXPECT_GT(echo, left);
  }
}

TEST(TerminalBackend, EndsAndExitCodesGiveTheTerminalBack) {
  struct Case { const char* mode; int code; };
  for (const Case& c : {Case{"return", 0}, Case{"exit0", 0}, Case{"exit1", 1}}) {
    ChildRun run = RunUnderPty(c.mode, {});
    ExpectTerminalBack(run, true, c.mode);
    ASSERT_TRUE(WIFEXITED(run.status)) << c.mode;
    EXPECT_EQ(WEXITSTATUS(run.status), c.code) << c.mode;
  }
}

TEST(TerminalBackend, TerminatingSignalsGiveTheTerminalBack) {
  struct Case { const char* mode; int sig; const char* bytes; };
  const Case cases[] = {
      {"wait", SIGTERM, ""}, {"wait", SIGHUP, ""}, {"wait", SIGINT, ""},
      {"busy", SIGTERM, ""},                    // not waiting: ended from the handler
  };
  for (const Case& c : cases) {
    std::string context = std::string(c.mode) + " " + std::to_string(c.sig);
    ChildRun run = RunUnderPty(c.mode, {Step{"READY", 1, c.sig, c.bytes}});
    ExpectTerminalBack(run, true, context);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << context;
    EXPECT_EQ(WTERMSIG(run.status), c.sig) << context;
  }
}

TEST(TerminalBackend, AbortGivesTheTerminalBack) {
  ChildRun run = RunUnderPty("abort", {});
  ExpectTerminalBack(run, false, "abort");
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
}

// Ended, or only a zombie left for whoever inherited it.
bool ProcessGone(int pid) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!stat) return true;
  int read = 0;
  char state = '?';
  if (std::fscanf(stat, "%d %*s %c", &read, &state) != 2) state = '?';
  std::fclose(stat);
  return state == 'Z' || state == 'X';
}

TEST(TerminalBackend, ACrashEndsARunningPrintCommand) {
  ChildRun run = RunUnderPty("printcrash", {});
  ExpectTerminalBack(run, false, "printcrash");
  const std::size_t at = run.output.find("<CMD ");
  ASSERT_NE(at, std::string::npos) << run.output;
  const int pid = std::atoi(run.output.c_str() + at + 5);
  ASSERT_GT(pid, 0) << run.output;
  bool gone = false;
  for (int waited = 0; waited < ChildLimitSeconds * 100 && !(gone = ProcessGone(pid)); ++waited)
    usleep(10000);
  EXPECT_TRUE(gone) << "the print command " << pid << " outlived the crash";
  if (!gone) kill(-pid, SIGKILL);
}

TEST(TerminalBackend, KeysThroughTheReader) {
  // Up, a UTF-8 e acute, then a lone Escape (the delay tells it from a sequence).
  ChildRun run = RunUnderPty("keys", {Step{"READY", 1, 0, "\x1b[A\xc3\xa9\x1b"}});
  ExpectTerminalBack(run, true, "keys");
  EXPECT_NE(run.output.find("<KEYS 0 72 130 27>"), std::string::npos) << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(TerminalBackend, CtrlLettersArriveAsKeys) {
  // Ctrl+C, Ctrl+Z, Ctrl+\ and Ctrl+S would be signals or flow control on a cooked
  // terminal; here they are keys like any other.
  ChildRun run = RunUnderPty("keys", {Step{"READY", 1, 0, "\x03\x1a\x1c\x13"}});
  ExpectTerminalBack(run, true, "ctrl keys");
  EXPECT_NE(run.output.find("<KEYS 3 26 28 19>"), std::string::npos) << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(TerminalBackend, ResizeRepaintsTheWholeScreen) {
  Step resize;
  resize.resizeCols = 100;
  resize.resizeRows = 30;
  Step end{"READY", 2, SIGTERM, ""};            // the repaint draws READY again
  ChildRun run = RunUnderPty("wait", {resize, end});
  ExpectTerminalBack(run, true, "resize");
  EXPECT_EQ(Count(run.output, "\x1b[2J"), 2u);
  EXPECT_TRUE(WIFSIGNALED(run.status));
}

TEST(TerminalBackend, TooSmallATerminalShowsANoticeAndKeepsTheKeysUntilItIsLargeAgain) {
  const std::string notice = "TALWYN needs a terminal of 80 x 25.";
  Step smaller;
  smaller.resizeCols = 70;
  smaller.resizeRows = 20;
  Step key{notice, 1, 0, "k"};
  Step larger{notice, 1, 0, ""};
  larger.resizeCols = 80;
  larger.resizeRows = 25;
  ChildRun run = RunUnderPty("sizekey", {smaller, key, larger});
  ExpectTerminalBack(run, true, "size");
  const std::size_t shown = run.output.find(notice);
  ASSERT_NE(shown, std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("READY", shown), run.output.rfind("READY")) << "drawn again";
  EXPECT_NE(run.output.find("\x1b[2J", shown), std::string::npos) << "whole";
  EXPECT_NE(run.output.find("<KEY 107 AT 80x25>"), std::string::npos) << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(TerminalBackend, DisplayCheck) {
  struct Case { int cols, rows; bool noColour; const char* mode; };
  const Case cases[] = {{80, 25, false, "MODE=3"}, {132, 43, false, "MODE=3"},
                        {80, 25, true, "MODE=7"},  {40, 25, false, "MODE=-1"},
                        {80, 24, true, "MODE=-1"}};
  for (const Case& c : cases) {
    ChildRun run = RunUnderPty("videomode", {}, c.cols, c.rows, c.noColour);
    EXPECT_NE(run.output.find(c.mode), std::string::npos) << c.cols << "x" << c.rows << run.output;
    // Outside a session the ordinary output goes to the terminal as it is.
    EXPECT_NE(run.output.find("\a\a"), std::string::npos);
    EXPECT_EQ(run.output.find("\x1b[?1049h"), std::string::npos);
  }
}

}  // namespace
}  // namespace talwyn
