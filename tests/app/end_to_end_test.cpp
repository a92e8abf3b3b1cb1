// The built TALWYN.EXE in a real 80 x 25 terminal (tmux): the message and exit code of a
// missing configuration, and a run that shows the exit screen, ends on a key with 0 and
// gives the shell's screen back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace talwyn {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    socket = "talwyn-e2e-" + std::to_string(getpid()) + "-" + name;
    dir = fs::temp_directory_path() / socket;
    fs::remove_all(dir);
    fs::create_directories(dir);
    program = std::string(TALWYN_DIST_DIR) + "/TALWYN.EXE";
    ASSERT_TRUE(fs::exists(program)) << program;
    // A plain shell with a fixed prompt, in an 80 x 25 window, starting in the data directory.
    Tmux("-f /dev/null new-session -d -x 80 -y 25 -c " + Quote(dir.string()) +
         " \"env PS1='$ ' TERM=screen sh\"");
    started = true;
    ASSERT_TRUE(WaitFor("$"));
  }
  void TearDown() override {
    if (started) Tmux("kill-server");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Tmux(const std::string& args) {
    return Output("tmux -L " + Quote(socket) + " " + args + " 2>&1");
  }
  std::string Pane() { return Tmux("capture-pane -p"); }
  void Type(const std::string& text) { Tmux("send-keys -l " + Quote(text)); }
  void PressEnter() { Tmux("send-keys Enter"); }
  // Waits (up to 20 s) until the pane shows text.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (Pane().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void RunProgram() {
    // The quotes keep the typed command from matching what it prints.
    Type("echo BEFORE\"\"-RUN; " + Quote(program) + "; echo CODE\"\"=$?");
    PressEnter();
  }

  std::string socket, program;
  fs::path dir;
  bool started = false;
};

TEST_F(EndToEndTest, MissingConfigurationGivesItsMessageAndExitCodeOne) {
  RunProgram();
  ASSERT_TRUE(WaitFor("CODE=")) << Pane();
  const std::string pane = Pane();
  EXPECT_NE(pane.find("Consult Quellmark, TALWYN  File Missing!"), std::string::npos) << pane;
  EXPECT_NE(pane.find("CODE=1"), std::string::npos) << pane;
  EXPECT_NE(pane.find("BEFORE-RUN"), std::string::npos) << pane;
}

TEST_F(EndToEndTest, ExitScreenEndsOnAKeyAndGivesTheShellBack) {
  fs::copy_file(fs::path(TALWYN_DIST_DIR) / "TALWYN.CFG", dir / "TALWYN.CFG");
  RunProgram();
  ASSERT_TRUE(WaitFor("TWSETUP to choose")) << Pane();
  const std::string screen = Pane();
  EXPECT_EQ(screen.find("BEFORE-RUN"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Press any key"), std::string::npos) << screen;
  Type("x");
  ASSERT_TRUE(WaitFor("CODE=")) << Pane();
  const std::string pane = Pane();
  EXPECT_NE(pane.find("CODE=0"), std::string::npos) << pane;
  EXPECT_NE(pane.find("BEFORE-RUN"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("TWSETUP to choose"), std::string::npos) << pane;
}

}  // namespace
}  // namespace talwyn
