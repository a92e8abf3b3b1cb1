// The built programs: the marker lies once in each program file; in a real 80 x 25 terminal
// (tmux) the mail program rewrites its module data only when TALWYN.CFG names another
// directory and then finds its data from anywhere, and a setup run installs a data
// directory that the mail program started elsewhere finds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/moduledata.h"
#include "platform/files.h"
#include "support_lib/tmux_session.h"

namespace talwyn {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

std::size_t Occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

uint64_t InodeOf(const fs::path& path) {
  FileFacts facts;
  PosixFiles().Facts(path.string(), facts);
  return facts.inode;
}

TEST(BuiltPrograms, TheMarkerOccursOnceInEachProgramFile) {
  ResetModuleData();
  for (const char* name : {"TALWYN.EXE", "TWSETUP.EXE"}) {
    SCOPED_TRACE(name);
    const std::string bytes = ReadAll(fs::path(TALWYN_DIST_DIR) / name);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(Occurrences(bytes, ModuleMarker()), 1u);
    const std::size_t at = bytes.find(ModuleMarker());
    const auto& block = ModuleDataBlock();
    EXPECT_EQ(bytes.substr(at, ModuleDataSize),
              std::string(reinterpret_cast<const char*>(block.data()), ModuleDataSize))
        << "a fresh program holds the block as built, with no directory";
  }
}

std::string ConfigNaming(const std::string& dataDirectory, const std::string& type = "0") {
  ConfigState fields;
  fields.DataDirectory = dataDirectory;
  fields.NetworkTypeText = type;
  return ConfigFileText(fields);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

class TerminalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    static int count = 0;
    socket = "tws-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    dir = fs::temp_directory_path() / socket;
    fs::remove_all(dir);
    fs::create_directories(dir);
    dir = fs::canonical(dir);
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
  bool WaitFor(const std::string& text, int seconds = 60) {
    return WaitForText(session, "", text, seconds);
  }
  // Runs program from directory; the quotes keep the typed line from matching its output.
  // The pane is emptied first, so that no earlier run's end is taken for this one's.
  void Run(const fs::path& from, const fs::path& program) {
    RunTmux(session, "send-keys -R");
    RunTmux(session, "clear-history");
    Type("cd " + ShellQuote(from.string()) + " && " + ShellQuote(program.string()) +
         "; echo CODE\"\"=$?");
    Press("Enter");
  }
  // A data directory without mailboxes: the notice and the add dialog come up, and
  // Escape in the dialog ends the run at the exit screen.
  void LeaveFromEmptyList() {
    EXPECT_TRUE(WaitFor("No mailbox users have been")) << Pane();
    Press("Escape");
    EXPECT_TRUE(WaitFor("Press any key")) << Pane();
  }
  // The mail program up to its exit screen, ended with a key: the pane at the end.
  std::string RunMailProgram(const fs::path& from, const fs::path& program) {
    Run(from, program);
    LeaveFromEmptyList();
    const std::string screen = Pane();
    Type("x");
    EXPECT_TRUE(WaitFor("CODE=")) << Pane();
    EXPECT_NE(Pane().find("CODE=0"), std::string::npos) << Pane();
    return screen;
  }

  TmuxSession session;
  std::string socket;
  fs::path dir;
};

TEST_F(TerminalRunTest, TheMailProgramStoresANewDirectoryOnceAndFindsItFromAnywhere) {
  const fs::path home = dir / "home", data = dir / "data", elsewhere = dir / "elsewhere";
  for (const fs::path& d : {home, data, elsewhere}) fs::create_directory(d);
  const fs::path program = home / "TALWYN.EXE";
  fs::copy_file(fs::path(TALWYN_DIST_DIR) / "TALWYN.EXE", program);
  const std::string original = ReadAll(program);
  const std::size_t at = original.find(ModuleMarker());
  ASSERT_NE(at, std::string::npos);

  // The configuration names the directory the block holds (none): nothing is written.
  WriteFile(home / "TALWYN.CFG", ConfigNaming(""));
  const uint64_t inode = InodeOf(program);
  RunMailProgram(home, program);
  EXPECT_EQ(InodeOf(program), inode);
  EXPECT_EQ(ReadAll(program), original);

  // Another directory: the block takes it, and no other byte changes.
  const std::string dataDir = data.string() + "/";
  WriteFile(home / "TALWYN.CFG", ConfigNaming(dataDir));
  WriteFile(data / "TALWYN.CFG", ConfigNaming(dataDir));
  Run(home, program);
  EXPECT_TRUE(WaitFor("Configuration Data Stored")) << Pane();
  LeaveFromEmptyList();
  Type("x");
  ASSERT_TRUE(WaitFor("CODE=")) << Pane();
  EXPECT_NE(Pane().find("CODE=0"), std::string::npos) << Pane();
  std::string want = original;
  want.replace(at, ModuleDataSize,
               std::string(reinterpret_cast<const char*>(BlockWithDirectory(dataDir).data()),
                           ModuleDataSize));
  EXPECT_EQ(ReadAll(program), want);
  EXPECT_EQ(fs::status(program).permissions(),
            fs::status(fs::path(TALWYN_DIST_DIR) / "TALWYN.EXE").permissions());

  // From a directory without a configuration the program finds the data directory's.
  const uint64_t stored = InodeOf(program);
  const std::string screen = RunMailProgram(elsewhere, program);
  EXPECT_EQ(screen.find("File Missing"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Configuration Data Stored"), std::string::npos) << screen;
  EXPECT_EQ(InodeOf(program), stored) << "the same directory writes nothing";
}

TEST_F(TerminalRunTest, ASetupRunInstallsADataDirectoryTheMailProgramFinds) {
  const fs::path dist = dir / "dist", data = dir / "data", elsewhere = dir / "elsewhere";
  for (const fs::path& d : {dist, data, elsewhere}) fs::create_directory(d);
  for (const char* name : {"TALWYN.EXE", "TWSETUP.EXE", "TALWYN.CFG"})
    fs::copy_file(fs::path(TALWYN_DIST_DIR) / name, dist / name);

  Run(dist, dist / "TWSETUP.EXE");
  ASSERT_TRUE(WaitFor("OPERATING SYSTEM CONFIGURATION")) << Pane();
  EXPECT_TRUE(WaitFor("Single User")) << Pane();
  EXPECT_NE(Pane().find("Terminal #"), std::string::npos);
  Press("Enter");
  ASSERT_TRUE(WaitFor("TALWYN FILE DIRECTORY")) << Pane();
  EXPECT_TRUE(WaitFor(dist.string() + "/")) << "the current directory is proposed";
  Press("C-y");
  Type(data.string());
  Press("Enter");
  ASSERT_TRUE(WaitFor("Is Info Correct")) << Pane();
  Type("y");
  ASSERT_TRUE(WaitFor("CODE=")) << Pane();
  const std::string pane = Pane();
  EXPECT_NE(pane.find("TALWYN Setup Program End."), std::string::npos) << pane;
  EXPECT_NE(pane.find("CODE=0"), std::string::npos) << pane;

  const std::string dataDir = data.string() + "/";
  for (const char* name : {"TALWYN.EXE", "TWSETUP.EXE", "TALWYN.CFG"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(dist / name));
    EXPECT_TRUE(fs::exists(data / name));
  }
  EXPECT_EQ(ReadAll(data / "TALWYN.CFG"), ConfigNaming(dataDir));
  const std::string program = ReadAll(data / "TALWYN.EXE");
  const std::size_t at = program.find(ModuleMarker());
  ASSERT_NE(at, std::string::npos);
  std::array<uint8_t, ModuleDataSize> block{};
  std::copy_n(program.begin() + static_cast<std::ptrdiff_t>(at), ModuleDataSize, block.begin());
  EXPECT_EQ(BlockDirectory(block), dataDir);

  const std::string screen = RunMailProgram(elsewhere, data / "TALWYN.EXE");
  EXPECT_EQ(screen.find("File Missing"), std::string::npos) << screen;
}

// Every file under root whose name holds "MAIL", by its path from root.
std::vector<std::string> StoreFilesUnder(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename().string().find("MAIL") != std::string::npos)
      found.push_back(fs::relative(entry.path(), root).string());
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(TerminalRunTest, TheDataDirectoryLineIsNeverCut) {
  // A data directory of exactly 64 characters.
  const std::string base = dir.string() + "/";
  if (base.size() >= 60) GTEST_SKIP() << "the temporary directory leaves no room: " << base;
  const fs::path data = base + "d" + std::string(64 - base.size() - 1, 'a');
  ASSERT_EQ(data.string().size(), 64u);
  const fs::path home = dir / "home", elsewhere = dir / "elsewhere";
  for (const fs::path& d : {data, home, elsewhere}) fs::create_directory(d);
  const fs::path program = home / "TALWYN.EXE";
  fs::copy_file(fs::path(TALWYN_DIST_DIR) / "TALWYN.EXE", program);
  const std::string original = ReadAll(program);

  // One character more than the field holds: refused at once, nothing made anywhere.
  std::string longLine = ConfigNaming("");
  longLine.insert(longLine.find("\r\n\r\n0\r\n"), data.string() + "/");
  WriteFile(home / "TALWYN.CFG", longLine);
  Run(home, program);
  ASSERT_TRUE(WaitFor("CODE=")) << Pane();
  std::string pane = Pane();
  EXPECT_NE(pane.find("is longer than 64 characters"), std::string::npos) << pane;
  EXPECT_NE(pane.find("CODE=1"), std::string::npos) << pane;
  EXPECT_EQ(ReadAll(program), original);
  EXPECT_EQ(StoreFilesUnder(dir), std::vector<std::string>{});

  // The 64 characters without their '/': the directory is used, the stores made inside it.
  WriteFile(home / "TALWYN.CFG", ConfigNaming(data.string()));
  WriteFile(data / "TALWYN.CFG", ConfigNaming(data.string()));
  Run(home, program);
  EXPECT_TRUE(WaitFor("Configuration Data Stored")) << Pane();
  LeaveFromEmptyList();
  Type("x");
  ASSERT_TRUE(WaitFor("CODE=")) << Pane();
  EXPECT_NE(Pane().find("CODE=0"), std::string::npos) << Pane();
  const std::string name = data.filename().string();
  const std::vector<std::string> stores = {name + "/MAIL.DAT", name + "/MAIL.IDX",
                                           name + "/MAILUSER.DAT", name + "/MAILUSER.IDX"};
  EXPECT_EQ(StoreFilesUnder(dir), stores);
  // The program file keeps the directory and finds it from anywhere.
  const std::string screen = RunMailProgram(elsewhere, program);
  EXPECT_EQ(screen.find("File Missing"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Configuration Data Stored"), std::string::npos) << screen;
  EXPECT_EQ(StoreFilesUnder(dir), stores);

  // A line naming no directory: the error box for the first store, as before.
  const fs::path fresh = dir / "fresh";
  fs::create_directory(fresh);
  fs::copy_file(fs::path(TALWYN_DIST_DIR) / "TALWYN.EXE", fresh / "TALWYN.EXE");
  WriteFile(fresh / "TALWYN.CFG", ConfigNaming(base + "nosuch/dir/"));
  Run(fresh, fresh / "TALWYN.EXE");
  ASSERT_TRUE(WaitFor("PELLOR System Error")) << Pane();
  EXPECT_NE(Pane().find("Invalid path name/9900"), std::string::npos) << Pane();
  Press("Escape");
  ASSERT_TRUE(WaitFor("CODE=")) << Pane();
  EXPECT_EQ(StoreFilesUnder(dir), stores);
}

}  // namespace
}  // namespace talwyn
