// The built TALWYN.EXE's screen in real terminals (tmux): a terminal made smaller than
// 80 x 25 shows a notice, keeps the keys typed meanwhile and is drawn whole when it is large
// again; and a mailbox added on another workstation shows inside the list box's frame when
// the list is refreshed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support_lib/tmux_session.h"

namespace talwyn {
namespace {

namespace fs = std::filesystem;

// The code points of one UTF-8 line, so that a screen column is an index.
std::u32string CodePoints(const std::string& line) {
  std::u32string out;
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

constexpr char32_t FrameSide = 0x2502, FrameBottomLeft = 0x2558, FrameBottomRight = 0x255B;

class ScreenEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    socket = "talwyn-scr-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    dir = fs::temp_directory_path() / socket;
    fs::remove_all(dir);
    fs::create_directories(dir);
    program = std::string(TALWYN_DIST_DIR) + "/TALWYN.EXE";
    ASSERT_TRUE(fs::exists(program)) << program;
    StartTmuxSession(session, socket, dir.string(), "main");
    ASSERT_TRUE(WaitFor("main", "$"));
  }
  void TearDown() override {
    StopTmuxSession(session);
    RemoveWhenReleased(dir.string());
  }
  std::string Tmux(const std::string& args) { return RunTmux(session, args); }
  std::string Pane(const std::string& target = "main") { return CapturePane(session, target); }
  std::u32string Row(const std::string& target, int row) {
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
  void Press(const std::string& target, const std::string& key) { SendKey(session, target, key); }
  bool WaitFor(const std::string& target, const std::string& text) {
    return WaitForText(session, target, text);
  }
  // The data directory's configuration, of this network type.
  void WriteConfig(const std::string& type) {
    std::ofstream out(dir / "TALWYN.CFG", std::ios::binary);
    for (int i = 0; i < 10; ++i) out << "TALWYN office mail configuration - do not edit\r\n";
    out << "\r\n\r\n\r\n" << type << "\r\n";
  }
  // The program in a window of its own, as workstation ws.
  void StartWindow(const std::string& name, int ws) {
    Tmux("new-window -d -n " + name + " -c " + ShellQuote(dir.string()) +
         " \"exec env TERM=screen WORKSTATION=" + std::to_string(ws) + " " + program + "\"");
  }
  void AddMailbox(const std::string& target, const std::string& name) {
    ASSERT_TRUE(WaitFor(target, "Enter New MailBox Name:")) << Pane(target);
    Type(target, name);
    Press(target, "Enter");
    Type(target, "n");
    ASSERT_TRUE(WaitFor(target, "Is Information Correct")) << Pane(target);
    Type(target, "y");
    ASSERT_TRUE(WaitFor(target, "F1 - Enter Message")) << Pane(target);
  }

  static inline int count = 0;
  TmuxSession session;
  std::string socket, program;
  fs::path dir;
};

TEST_F(ScreenEndToEndTest, ATerminalTooSmallShowsANoticeKeepsTheKeysAndIsDrawnWholeAgain) {
  WriteConfig("0");
  Type("main", "exec " + program);
  Press("main", "Enter");
  AddMailbox("main", "smith");

  Tmux("resize-window -t main -x 70 -y 20");
  ASSERT_TRUE(WaitFor("main", "TALWYN needs a terminal of 80 x 25.")) << Pane();
  EXPECT_EQ(Pane().find("F1 - Enter Message"), std::string::npos) << "no cropped menu";
  // F6 typed now waits for the size to come back.
  Press("main", "F6");

  Tmux("resize-window -t main -x 80 -y 25");
  ASSERT_TRUE(WaitFor("main", "[Statistics]")) << Pane();
  const std::string pane = Pane();
  EXPECT_EQ(pane.find("TALWYN needs"), std::string::npos) << pane;
  EXPECT_NE(pane.find("T A L W Y N    M A I L"), std::string::npos) << pane;
  EXPECT_NE(pane.find("F1 - Enter Message"), std::string::npos) << pane;
  EXPECT_NE(pane.find(" Mail Users....... 1"), std::string::npos) << pane;
}

TEST_F(ScreenEndToEndTest, AMailboxAddedOnAnotherWorkstationShowsInsideTheListBox) {
  WriteConfig("2");
  StartWindow("one", 1);
  AddMailbox("one", "anne");
  StartWindow("two", 2);
  ASSERT_TRUE(WaitFor("two", "ANNE")) << Pane("two");
  ASSERT_EQ(Row("two", 8).substr(46, 1), std::u32string(1, FrameBottomLeft)) << Pane("two");

  Press("one", "IC");   // Insert
  AddMailbox("one", "ben");
  // The other list is refreshed with +: BEN comes inside the frame, which moves down.
  Press("two", "+");
  ASSERT_TRUE(WaitFor("two", "BEN")) << Pane("two");
  const std::u32string ben = Row("two", 8), bottom = Row("two", 9);
  ASSERT_GE(ben.size(), 73u) << Pane("two");
  EXPECT_EQ(ben[46], FrameSide) << Pane("two");
  EXPECT_EQ(ben.substr(47, 4), U" BEN") << Pane("two");
  EXPECT_EQ(ben[72], FrameSide) << Pane("two");
  ASSERT_GE(bottom.size(), 73u) << Pane("two");
  EXPECT_EQ(bottom[46], FrameBottomLeft) << Pane("two");
  EXPECT_EQ(bottom[72], FrameBottomRight) << Pane("two");
}

}  // namespace
}  // namespace talwyn
