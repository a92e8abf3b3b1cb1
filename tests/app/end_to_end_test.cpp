// The built TALWYN.EXE in real 80 x 25 terminals (tmux): the message and exit code of a
// missing configuration; a first start that adds a mailbox, takes a message, shows its
// check mark and leaves through the exit screen; two and three workstations on one data
// directory, on one disk and through the two mounts of the test bed (the odd-numbered
// workstations through the first, the even ones through the second), one of them a desk
// whose network start failed; and a run killed while it works, whose stores are offered a
// rebuild at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/records.h"
#include "support_lib/shared_directory.h"
#include "support_lib/tmux_session.h"
#include "verify/verify.h"

namespace talwyn {
namespace {

namespace fs = std::filesystem;

// The code points of one UTF-8 line, so that a screen column is an index.
std::vector<char32_t> CodePoints(const std::string& line) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n && i + k < line.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

constexpr char32_t CheckMark = 0x221A;

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    socket = "talwyn-e2e-" + std::to_string(getpid()) + "-" + name;
    dir = fs::temp_directory_path() / ("tw-e2e-" + std::to_string(getpid()) + "-" +
                                       std::to_string(++count));
    fs::remove_all(dir);
    fs::create_directories(dir);
    program = std::string(TALWYN_DIST_DIR) + "/TALWYN.EXE";
    ASSERT_TRUE(fs::exists(program)) << program;
    // A plain shell with a fixed prompt, in an 80 x 25 window, starting in the data directory.
    StartTmuxSession(session, socket, dir.string(), "main");
    ASSERT_TRUE(WaitFor("main", "$"));
  }
  void TearDown() override {
    StopTmuxSession(session);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Tmux(const std::string& args) { return RunTmux(session, args); }
  std::string Pane(const std::string& target = "main") { return CapturePane(session, target); }
  std::vector<char32_t> Row(const std::string& target, int row) {
    const std::string pane = Pane(target);
    std::size_t start = 0;
    for (int i = 1; i < row && start != std::string::npos; ++i) {
      start = pane.find('\n', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return {};
    return CodePoints(pane.substr(start, pane.find('\n', start) - start));
  }
  void Type(const std::string& target, const std::string& text) {
    SendText(session, target, text);
  }
  void Press(const std::string& target, const std::string& key) {
    SendKey(session, target, key);
  }
  // Waits (up to a minute) until the pane shows text.
  bool WaitFor(const std::string& target, const std::string& text) {
    return WaitForText(session, target, text);
  }
  bool WaitForMark(const std::string& target, int row) {
    for (int i = 0; i < 1200; ++i) {
      const std::vector<char32_t> cells = Row(target, row);
      if (cells.size() >= 70 && cells[69] == CheckMark) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void RunProgram() {
    // The quotes keep the typed command from matching what it prints.
    Type("main", "echo BEFORE\"\"-RUN; " + ShellQuote(program) + "; echo CODE\"\"=$?");
    Press("main", "Enter");
  }
  // The program in a window of its own, as workstation ws (0: none given), started in where
  // (the test's directory when not given); its process number goes to the test's directory.
  void StartWindow(const std::string& name, int ws, const fs::path& where = {}) {
    std::string env = "TERM=screen";
    if (ws > 0) env += " WORKSTATION=" + std::to_string(ws);
    Tmux("new-window -d -n " + name + " -c " + ShellQuote((where.empty() ? dir : where).string()) +
         " \"sh -c 'echo \\$\\$ > " + (dir / (name + ".pid")).string() + "; exec env " + env +
         " " + program + "'\"");
  }
  void KillWindowProgram(const std::string& name) {
    std::ifstream pidFile(dir / (name + ".pid"));
    pid_t pid = 0;
    pidFile >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The window closes once its program is gone.
    for (int i = 0; i < 3000; ++i) {
      if (Tmux("list-windows -F '#{window_name}'").find(name) == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "window " << name << " still open";
  }
  // With no data directory the current one is used, as the program file's own block says,
  // so that the start does not write the block into the program file.
  void WriteConfig(const std::string& type, const fs::path& where = {},
                   const std::string& dataDirectory = "") {
    std::ofstream out((where.empty() ? dir : where) / "TALWYN.CFG", std::ios::binary);
    for (int i = 0; i < 10; ++i) out << "TALWYN office mail configuration - do not edit\r\n";
    out << "\r\n" << dataDirectory << "\r\n\r\n" << type << "\r\n";
  }
  void AddMailbox(const std::string& target, const std::string& name) {
    ASSERT_TRUE(WaitFor(target, "Enter New MailBox Name:")) << Pane(target);
    Type(target, name);
    Press(target, "Enter");
    Type(target, "n");
    ASSERT_TRUE(WaitFor(target, "Is Information Correct")) << Pane(target);
    Press(target, "Enter");
    ASSERT_TRUE(WaitFor(target, "F1 - Enter Message")) << Pane(target);
  }
  void EnterMessage(const std::string& target, const std::string& text) {
    Press(target, "F1");
    ASSERT_TRUE(WaitFor(target, "MAILBOX MESSAGE")) << Pane(target);
    Type(target, text);
    Press(target, "F1");
  }

  static inline int count = 0;
  TmuxSession session;
  std::string socket, program;
  fs::path dir;
};

// Each refused start leaves its message on the user's own screen after the program's screen
// is gone, with exit code 1; only the first character of the network type line counts.
TEST_F(EndToEndTest, RefusedStartsLeaveTheirMessageOnTheShellScreen) {
  const std::string invalid = "Invalid TALWYN operating system configuration.  Run TWSETUP.";
  struct Case {
    bool haveConfig;
    const char* type;
  };
  const Case cases[] = {{false, ""}, {true, ""}, {true, "5"}, {true, " 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.haveConfig ? "type line \"" : "no configuration \"") + c.type);
    fs::remove(dir / "TALWYN.CFG");
    if (c.haveConfig) WriteConfig(c.type);
    Tmux("send-keys -t main clear Enter");
    ASSERT_TRUE(WaitForTextGone(session, "main", "CODE=")) << Pane();
    RunProgram();
    ASSERT_TRUE(WaitFor("main", "CODE=")) << Pane();
    const std::string pane = Pane();
    EXPECT_NE(pane.find(c.haveConfig ? invalid : "Consult Quellmark, TALWYN  File Missing!"),
              std::string::npos) << pane;
    EXPECT_NE(pane.find("CODE=1"), std::string::npos) << pane;
    EXPECT_NE(pane.find("BEFORE-RUN"), std::string::npos) << pane;
    EXPECT_FALSE(fs::exists(dir / "MAIL.DAT"));
  }
}

// A network that cannot start (type 2 without a workstation number, types 1 and 4 without
// a shell) shows the error box without a file line; Escape ends the program, any other key
// goes on in single-user operation.
TEST_F(EndToEndTest, NetworkThatCannotStartShowsTheErrorBox) {
  for (const char* type : {"1", "2", "42"}) {
    SCOPED_TRACE(std::string("type ") + type);
    WriteConfig(type);
    Tmux("send-keys -t main clear Enter");
    ASSERT_TRUE(WaitForTextGone(session, "main", "CODE=")) << Pane();
    RunProgram();
    ASSERT_TRUE(WaitFor("main", "Press any key........")) << Pane();
    const std::string box = Pane();
    EXPECT_NE(box.find("PELLOR System Error"), std::string::npos) << box;
    EXPECT_NE(box.find("Network initialization error/10310"), std::string::npos) << box;
    EXPECT_EQ(box.find("Files ["), std::string::npos) << box;
    Press("main", "Escape");
    ASSERT_TRUE(WaitFor("main", "CODE=")) << Pane();
    const std::string pane = Pane();
    EXPECT_NE(pane.find("Program Aborted"), std::string::npos) << pane;
    EXPECT_NE(pane.find("CODE=0"), std::string::npos) << pane;
    EXPECT_FALSE(fs::exists(dir / "MAIL.DAT"));
  }

  // Any other key: the stores are opened and the program runs on.
  StartWindow("on", 0);
  ASSERT_TRUE(WaitFor("on", "Press any key........")) << Pane("on");
  Type("on", "x");
  AddMailbox("on", "lewis");
  EXPECT_TRUE(fs::exists(dir / "MAIL.DAT"));
  Press("on", "Escape");
  ASSERT_TRUE(WaitFor("on", "TWSETUP to choose")) << Pane("on");
  Type("on", "x");
}

TEST_F(EndToEndTest, FirstStartTakesAMessageAndLeavesThroughTheExitScreen) {
  fs::copy_file(fs::path(TALWYN_DIST_DIR) / "TALWYN.CFG", dir / "TALWYN.CFG");
  RunProgram();
  ASSERT_TRUE(WaitFor("main", "No mailbox users have been")) << Pane();
  EXPECT_EQ(Pane().find("BEFORE-RUN"), std::string::npos);
  AddMailbox("main", "smith");
  ASSERT_TRUE(WaitFor("main", "SMITH")) << Pane();
  EnterMessage("main", "Call the bank");
  ASSERT_TRUE(WaitForMark("main", 7)) << Pane();
  for (const char* file : {"MAIL.DAT", "MAIL.IDX", "MAILUSER.DAT", "MAILUSER.IDX"})
    EXPECT_TRUE(fs::exists(dir / file)) << file;

  Press("main", "Escape");
  ASSERT_TRUE(WaitFor("main", "TWSETUP to choose")) << Pane();
  Type("main", "x");
  ASSERT_TRUE(WaitFor("main", "CODE=")) << Pane();
  const std::string pane = Pane();
  EXPECT_NE(pane.find("CODE=0"), std::string::npos) << pane;
  EXPECT_NE(pane.find("BEFORE-RUN"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("TWSETUP to choose"), std::string::npos) << pane;
}

// Several workstations on one data directory (network type 2): on one disk, and through the
// two mounts of the test bed, workstation 1 (and 3) through the first, 2 through the second.
class WorkstationsEndToEndTest : public EndToEndTest,
                                 public ::testing::WithParamInterface<Sharing> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TALWYN_MAKE_SHARED_DIRECTORY(GetParam(), "tw-e2e-shared", shared);
    WriteConfig("2", View(1));
  }
  void TearDown() override {
    EndToEndTest::TearDown();   // the programs end with their terminals
    std::error_code ec;
    if (!shortcut.empty()) fs::remove(shortcut, ec);
    RemoveSharedDirectory(shared);
  }
  fs::path View(int ws) const { return shared.ForWorkstation(ws); }
  fs::path Served(const std::string& name) const { return fs::path(shared.server) / name; }

  SharedDirectory shared;
  fs::path shortcut;
};

TEST_P(WorkstationsEndToEndTest, MessageEnteredOnOneWorkstationShowsOnTheOther) {
  StartWindow("one", 1, View(1));
  AddMailbox("one", "jones");
  StartWindow("two", 2, View(2));
  ASSERT_TRUE(WaitFor("two", "JONES")) << Pane("two");

  // A mailbox added on the second shows on the first once its list is drawn again.
  Press("two", "IC");
  AddMailbox("two", "king");
  Press("one", "Enter");
  ASSERT_TRUE(WaitFor("one", "KING")) << Pane("one");

  EnterMessage("one", "Meeting moved to three");
  ASSERT_TRUE(WaitForMark("one", 7)) << Pane("one");
  // The other list shows the mark once it is drawn again (its highlight is on KING).
  Press("two", "Up");
  Press("two", "Enter");
  ASSERT_TRUE(WaitForMark("two", 7)) << Pane("two");

  // A single-user copy on the same data directory cannot share the files: each store is
  // refused with the sharing failure and nothing is written. (It goes through a short
  // name, so that the error box shows the whole path.)
  const auto mailSize = fs::file_size(Served("MAIL.DAT"));
  const fs::path aloneDir = dir / "alone";
  fs::create_directories(aloneDir);
  shortcut = fs::temp_directory_path() / ("twa-" + std::to_string(getpid()));
  fs::remove(shortcut);
  fs::create_directory_symlink(View(2), shortcut);
  WriteConfig("0", aloneDir, shortcut.string() + "/");
  StartWindow("alone", 0, aloneDir);
  for (const char* store : {"MAIL.DAT", "MAILUSER.DAT"}) {
    ASSERT_TRUE(WaitFor("alone", "/" + std::string(store) + "]")) << Pane("alone");
    EXPECT_NE(Pane("alone").find("probably a lock violation/10140"), std::string::npos);
    Type("alone", "x");
  }
  Press("alone", "Escape");
  EXPECT_EQ(fs::file_size(Served("MAIL.DAT")), mailSize);

  for (const char* ws : {"one", "two"}) {
    Press(ws, "Escape");
    ASSERT_TRUE(WaitFor(ws, "TWSETUP to choose")) << Pane(ws);
    Type(ws, "x");
  }
}

// A desk whose network start failed goes on (any key but Escape in the error box) beside a
// workstation whose start worked: each sees the mailboxes and the mail of the other once its
// list is drawn again. A second desk whose start failed would carry the same number, 0: it
// is refused at its stores with the error box, and Escape there ends it.
TEST_P(WorkstationsEndToEndTest, ADeskWhoseNetworkStartFailedWorksBesideAnother) {
  StartWindow("failed", 0, View(1));
  ASSERT_TRUE(WaitFor("failed", "Network initialization error/10310")) << Pane("failed");
  Type("failed", "x");
  AddMailbox("failed", "jones");
  StartWindow("two", 2, View(2));
  ASSERT_TRUE(WaitFor("two", "JONES")) << Pane("two");

  Press("two", "IC");
  AddMailbox("two", "king");
  Press("failed", "Enter");
  ASSERT_TRUE(WaitFor("failed", "KING")) << Pane("failed");

  // Its highlight is on KING, which the list, scrolled to the new mailbox, shows on top.
  EnterMessage("two", "From desk two");
  ASSERT_TRUE(WaitForMark("two", 7)) << Pane("two");
  Press("failed", "Enter");
  ASSERT_TRUE(WaitForMark("failed", 8)) << Pane("failed");
  EnterMessage("failed", "From the failed desk");
  ASSERT_TRUE(WaitForMark("failed", 7)) << Pane("failed");
  Press("two", "Up");
  Press("two", "Enter");
  ASSERT_TRUE(WaitForMark("two", 7)) << Pane("two");

  StartWindow("again", 0, View(2));
  ASSERT_TRUE(WaitFor("again", "Network initialization error/10310")) << Pane("again");
  Type("again", "x");
  ASSERT_TRUE(WaitFor("again", "Workstation number already in use/10305")) << Pane("again");
  EXPECT_NE(Pane("again").find("MAIL.DAT]"), std::string::npos) << Pane("again");
  Press("again", "Escape");
  for (int i = 0; i < 3000 && Tmux("list-windows -F '#{window_name}'").find("again") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Tmux("list-windows -F '#{window_name}'").find("again"), std::string::npos);

  for (const char* ws : {"failed", "two"}) {
    Press(ws, "Escape");
    ASSERT_TRUE(WaitFor(ws, "TWSETUP to choose")) << Pane(ws);
    Type(ws, "x");
  }
  FileblockContents contents;
  const std::vector<std::string> problems =
      VerifyFileblockNamed(Served("MAIL").string(), &contents);
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::map<std::string, std::string> saved;
  for (int32_t r : contents.liveRecords) {
    MailRecord m;
    UnpackMailRecord(reinterpret_cast<const uint8_t*>(contents.records[r].data()), m);
    saved[m.Mailbox] = m.Lines[0];
  }
  const std::map<std::string, std::string> expected = {
      {"JONES", "From the failed desk"}, {"KING", "From desk two"}};
  EXPECT_EQ(saved, expected);
}

// Two desks started with one WORKSTATION number: the second is refused at its stores with
// the error box, each key tries again, and once the first has ended the second runs.
TEST_F(EndToEndTest, ASecondDeskWithTheSameNumberWaitsInTheErrorBox) {
  WriteConfig("2");
  StartWindow("one", 4);
  AddMailbox("one", "jones");
  StartWindow("two", 4);
  ASSERT_TRUE(WaitFor("two", "Workstation number already in use/10305")) << Pane("two");
  EXPECT_NE(Pane("two").find("MAIL.DAT]"), std::string::npos) << Pane("two");
  Type("two", "x");
  ASSERT_TRUE(WaitFor("two", "Workstation number already in use/10305")) << Pane("two");
  EnterMessage("one", "Still here");
  ASSERT_TRUE(WaitForMark("one", 7)) << Pane("one");
  Press("one", "Escape");
  ASSERT_TRUE(WaitFor("one", "TWSETUP to choose")) << Pane("one");
  Type("one", "x");
  for (int i = 0; i < 200 && Tmux("list-windows -F '#{window_name}'").find("one") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Type("two", "x");
  ASSERT_TRUE(WaitFor("two", "JONES")) << Pane("two");
  ASSERT_TRUE(WaitForMark("two", 7)) << Pane("two");
  Press("two", "Escape");
  ASSERT_TRUE(WaitFor("two", "TWSETUP to choose")) << Pane("two");
  Type("two", "x");
}

// Three workstations, one of them on the other mount, save a message at the same moment,
// four times over: every message confirmed is in MAIL once, under its mailbox, and the
// store is sound.
TEST_P(WorkstationsEndToEndTest, ThreeWorkstationsSavingAtOnceKeepEveryMessageOnce) {
  const std::vector<std::string> windows = {"ws1", "ws2", "ws3"};
  StartWindow("ws1", 1, View(1));
  AddMailbox("ws1", "jones");
  StartWindow("ws2", 2, View(2));
  StartWindow("ws3", 3, View(3));
  for (const char* w : {"ws2", "ws3"}) ASSERT_TRUE(WaitFor(w, "JONES")) << Pane(w);

  constexpr int Rounds = 4;
  std::map<std::string, int> expected;
  for (int round = 0; round < Rounds; ++round) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      Press(windows[i], "F1");
      ASSERT_TRUE(WaitFor(windows[i], "MAILBOX MESSAGE")) << Pane(windows[i]);
      const std::string text = "NOTE " + std::to_string(round) + " FROM WS" + std::to_string(i + 1);
      Type(windows[i], text);
      ++expected[text];
    }
    for (const std::string& w : windows) Press(w, "F1");   // all three save at once
    for (const std::string& w : windows)
      ASSERT_TRUE(WaitForTextGone(session, w, "MAILBOX MESSAGE")) << Pane(w);
  }
  for (const std::string& w : windows) {
    Press(w, "Enter");   // the list drawn again shows the mark of the new mail
    ASSERT_TRUE(WaitForMark(w, 7)) << Pane(w);
    Press(w, "Escape");
    ASSERT_TRUE(WaitFor(w, "TWSETUP to choose")) << Pane(w);
    Type(w, "x");
  }

  FileblockContents contents;
  const std::vector<std::string> problems =
      VerifyFileblockNamed(Served("MAIL").string(), &contents);
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::map<std::string, int> saved;
  for (int32_t r : contents.liveRecords) {
    MailRecord m;
    UnpackMailRecord(reinterpret_cast<const uint8_t*>(contents.records[r].data()), m);
    EXPECT_EQ(m.Mailbox, "JONES") << r;
    EXPECT_EQ(m.Status, CurrentMailStatus) << r;
    ++saved[m.Lines[0]];
  }
  EXPECT_EQ(saved, expected);
  ASSERT_GE(contents.indexes.size(), 1u);
  EXPECT_EQ(contents.indexes[0].entries.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Sharing, WorkstationsEndToEndTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

TEST_F(EndToEndTest, RunKilledWhileWorkingKeepsTheMailAndAnUnclosedStoreIsRebuilt) {
  WriteConfig("0");
  StartWindow("first", 0);
  AddMailbox("first", "adams");
  EnterMessage("first", "Parcel at the desk");
  ASSERT_TRUE(WaitForMark("first", 7)) << Pane("first");
  KillWindowProgram("first");

  // Killed between two changes, the stores are whole: no question, the mail is there.
  StartWindow("second", 0);
  ASSERT_TRUE(WaitFor("second", "ADAMS")) << Pane("second");
  ASSERT_TRUE(WaitForMark("second", 7)) << Pane("second");
  EXPECT_EQ(Pane("second").find("Corrupt"), std::string::npos);
  KillWindowProgram("second");

  // Killed in the middle of a change, a data file stays marked as not closed.
  for (const char* file : {"MAIL.DAT", "MAILUSER.DAT"}) {
    std::fstream data(dir / file, std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(20);
    data.put('\x01');
  }
  StartWindow("third", 0);
  ASSERT_TRUE(WaitFor("third", "MAIL Index Files appear to be Corrupt!")) << Pane("third");
  ASSERT_TRUE(WaitFor("third", "Do you wish to Rebuild  ? [Y/N]")) << Pane("third");
  Type("third", "y");
  ASSERT_TRUE(WaitFor("third", "MAIL USER Index Files appear to be Corrupt!")) << Pane("third");
  Type("third", "Y");
  ASSERT_TRUE(WaitFor("third", "ADAMS")) << Pane("third");
  ASSERT_TRUE(WaitForMark("third", 7)) << Pane("third");
  Press("third", "Escape");
  ASSERT_TRUE(WaitFor("third", "TWSETUP to choose")) << Pane("third");
  Type("third", "x");
}

}  // namespace
}  // namespace talwyn
