// TALWYN.CFG: the shift, round trips, cut and missing lines, damaged files, the two
// programs' reading and writing, and the safe rewrite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/screen.h"

namespace talwyn {
namespace {

namespace fs = std::filesystem;
int dirCount = 0;   // a short directory name: the data directory holds at most 64 characters

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> SplitCrLf(const std::string& text) {
  // Empty lines are kept, and a last piece without CR LF counts as a line. A final CR LF adds no
  // empty line, so the result doesn't show whether it was there.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Ten banner lines and then the given lines, CR LF after each.
std::string FileOf(const std::vector<std::string>& fieldLines,
                   const std::string& banner = "someone else's banner") {
  // The field lines thus start at index 10: the opaque line, then the data directory at 11, the
  // master password at 12 and the network type at 13.
  std::string text;
  for (int i = 0; i < 10; ++i) text += banner + "\r\n";
  for (const std::string& line : fieldLines) text += line + "\r\n";
  return text;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallVirtualConsole();
    // An exit of the program becomes a ProgramExit exception, which RunRoutine catches; a real
    // exit would end the whole test run.
    SetExitThrows(true);
    ResetConfig();
    // The process id keeps parallel runs apart, the counter the tests of one run.
    dir = fs::temp_directory_path() /
          ("tw-cfg-" + std::to_string(getpid()) + "-" + std::to_string(++dirCount));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg = dir / "TALWYN.CFG";
  }
  void TearDown() override {
    // Done here as well, so that a test that stopped early doesn't leave its faults to the next
    // one.
    RemoveFaultFiles();
    SetExitThrows(false);
    std::error_code ec;
    // The setup tests make the scratch directory the current one, so leave it before deleting it.
    // The error_code forms keep a failure here from throwing.
    fs::current_path(startDir, ec);
    fs::remove_all(dir, ec);
  }
  std::string DirPrefix() const { return dir.string() + "/"; }
  // Runs the mail program's routine; the exit code, or -1 when it returned.
  int RunRoutine(char mode) {
    // A return gives -1 to keep it apart from an exit with code 0.
    try {
      ConfigFileRoutine(mode);
    } catch (const ProgramExit& e) {
      return e.code;
    }
    return -1;
  }

  fs::path startDir = fs::current_path();
  fs::path dir, cfg;
};

// Shifted fields stand as lines in a text file. A character that became CR or LF would split its
// line, and one that became 26 would end the file there, so a new shift amount has to pass this
// check.
TEST(ShiftTest, NoPrintableCharacterShiftsOntoALineEndOrTheEndMark) {
  EXPECT_NE(ShiftA, ShiftB);
  for (uint8_t amount : {ShiftA, ShiftB}) {
    for (int c = 32; c <= 126; ++c) {
      const uint8_t shifted = static_cast<uint8_t>(ShiftText(std::string(1, char(c)), amount)[0]);
      EXPECT_NE(shifted, 13) << c;
      EXPECT_NE(shifted, 10) << c;
      EXPECT_NE(shifted, 26) << c;
    }
  }
}

TEST(ShiftTest, WrapsBothWaysAndKeepsTheLength) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // 255 acts as a shift of -1: 255 + 255 = 510, which is 254 modulo 256.
  for (uint8_t amount : {ShiftA, ShiftB, uint8_t{255}}) {
    const std::string shifted = ShiftText(all, amount);
    ASSERT_EQ(shifted.size(), 256u);
    EXPECT_EQ(static_cast<uint8_t>(shifted[255]), static_cast<uint8_t>(255 + amount));
    EXPECT_EQ(UnshiftText(shifted, amount), all);
  }
  EXPECT_EQ(ShiftText("", ShiftA), "");
  EXPECT_EQ(static_cast<uint8_t>(UnshiftText("\x01", 3)[0]), 254);
}

TEST_F(ConfigTest, WriteThenReadGivesTheFieldsBack) {
  // The ~ is the last printable character, and the blank at the end must not be trimmed away.
  ConfigState fields{"opaque line with ~ and blanks ", DirPrefix(), "Secret pass~1", "3"};
  ASSERT_EQ(WriteConfigFile(cfg.string(), fields).outcome, ConfigIo::Done);

  const std::vector<std::string> lines = SplitCrLf(ReadBytes(cfg));
  ASSERT_EQ(lines.size(), 14u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[i], ConfigBanner);
  EXPECT_EQ(lines[10], ShiftText(fields.OpaqueLine, ShiftA));
  EXPECT_EQ(lines[11], fields.DataDirectory);
  EXPECT_EQ(lines[12], ShiftText(fields.MasterPassword, ShiftB));
  EXPECT_EQ(lines[13], "3");
  // SplitCrLf gives the same lines with or without the last CR LF, so the file's end is checked by
  // itself.
  EXPECT_EQ(ReadBytes(cfg).substr(ReadBytes(cfg).size() - 3), "3\r\n");

  ConfigState back;
  ASSERT_EQ(ReadConfigFile(cfg.string(), back).outcome, ConfigIo::Done);
  EXPECT_EQ(back.OpaqueLine, fields.OpaqueLine);
  EXPECT_EQ(back.DataDirectory, fields.DataDirectory);
  EXPECT_EQ(back.MasterPassword, fields.MasterPassword);
  EXPECT_EQ(back.NetworkTypeText, fields.NetworkTypeText);
}

TEST_F(ConfigTest, ReadingAndWritingKeepsLinesElevenToFourteen) {
  const std::vector<std::string> fieldLines = {ShiftText("op", ShiftA), "/data/mail/",
                                               ShiftText("pw", ShiftB), "42"};
  WriteBytes(cfg, FileOf(fieldLines));
  Config().DataDirectory = DirPrefix();
  ASSERT_EQ(RunRoutine('R'), -1);
  EXPECT_EQ(Config().MasterPassword, "pw");
  EXPECT_EQ(Config().DataDirectory, "/data/mail/");
  Config().DataDirectory = DirPrefix();   // write back into the same file
  ASSERT_EQ(RunRoutine('W'), -1);
  const std::vector<std::string> lines = SplitCrLf(ReadBytes(cfg));
  ASSERT_EQ(lines.size(), 14u);
  // Reading skips the first ten lines whatever they say; writing puts the program's own banner
  // there.
  EXPECT_EQ(lines[0], ConfigBanner);
  EXPECT_EQ(lines[10], fieldLines[0]);
  EXPECT_EQ(lines[11], DirPrefix());
  EXPECT_EQ(lines[12], fieldLines[2]);
  EXPECT_EQ(lines[13], fieldLines[3]);
}

TEST_F(ConfigTest, ParsingCutsLongLinesButTheDirectoryAndLeavesMissingOnesEmpty) {
  // An opaque line of 70 characters is cut to 64, a password of 20 to 15 and 01234 to 0123, while
  // a directory of 80 stays whole, since a shortened path would name another place. LF, CR and CR
  // LF each end one line. Byte 26 ends the text, so the two lines after it, which would be the
  // password and the type, leave those fields empty.
  struct {
    const char* what;
    std::string bytes;
    std::string opaque, directory, password, type;
  } table[] = {
      {"long lines are cut, but for the directory's, and the next field starts on the next "
       "line",
       FileOf({ShiftText(std::string(70, 'o'), ShiftA), std::string(80, 'd'),
               ShiftText(std::string(20, 'p'), ShiftB), "01234"}),
       std::string(64, 'o'), std::string(80, 'd'), std::string(15, 'p'), "0123"},
      {"twelve lines", FileOf({ShiftText("x", ShiftA), "dir/"}), "x", "dir/", "", ""},
      {"only the banner", FileOf({}), "", "", "", ""},
      {"five lines", "a\r\nb\r\nc\r\nd\r\ne\r\n", "", "", "", ""},
      {"an empty file", "", "", "", "", ""},
      {"no line end after the last line", FileOf({"", "d/", ""}) + "1", "", "d/", "", "1"},
      {"LF and lone CR line ends",
       std::string(10, '\n') + ShiftText("o", ShiftA) + "\rd/\n" + ShiftText("p", ShiftB) +
           "\r\n2",
       "o", "d/", "p", "2"},
      {"the end-of-file mark ends the file", FileOf({"", "d/"}) + "\x1a" + "junk\r\n1\r\n",
       "", "d/", "", ""},
      {"empty field lines", FileOf({"", "", "", ""}), "", "", "", ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    const ConfigState fields = ParseConfigText(row.bytes);
    EXPECT_EQ(fields.OpaqueLine, row.opaque);
    EXPECT_EQ(fields.DataDirectory, row.directory);
    EXPECT_EQ(fields.MasterPassword, row.password);
    EXPECT_EQ(fields.NetworkTypeText, row.type);
  }
}

TEST_F(ConfigTest, DamagedAndBinaryFilesReadWithoutHarm) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(1991);
  std::vector<std::string> files;
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  files.push_back(all + all);
  files.push_back(std::string(1 << 20, 'A'));                  // one huge line
  files.push_back(std::string(100000, '\n'));
  files.push_back(std::string(64, '\0'));
  for (int n = 0; n < 50; ++n) {
    std::string bytes(static_cast<std::size_t>(random() % 3000), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    files.push_back(bytes);
  }
  for (const std::string& bytes : files) {
    WriteBytes(cfg, bytes);
    ConfigState fields;
    // Damage is not reported: the outcome for these files is still Done, and a field whose line
    // isn't reached stays empty.
    ASSERT_EQ(ReadConfigFile(cfg.string(), fields).outcome, ConfigIo::Done);
    EXPECT_LE(fields.OpaqueLine.size(), OpaqueLineWidth);
    EXPECT_LE(fields.DataDirectory.size(), DataDirectoryWidth);
    EXPECT_LE(fields.MasterPassword.size(), MasterPasswordWidth);
    EXPECT_LE(fields.NetworkTypeText.size(), NetworkTypeWidth);
  }
}

TEST_F(ConfigTest, MailProgramReadsFromTheDataDirectory) {
  WriteBytes(cfg, FileOf({"", "/elsewhere/", ShiftText("boss", ShiftB), "0"}));
  Config().DataDirectory = DirPrefix();
  ASSERT_EQ(RunRoutine('R'), -1);
  EXPECT_EQ(Config().DataDirectory, "/elsewhere/");
  EXPECT_EQ(Config().MasterPassword, "boss");
  EXPECT_EQ(Config().NetworkTypeText, "0");
}

TEST_F(ConfigTest, MissingFileEndsTheMailProgramWithItsMessage) {
  fs::create_directories(dir / "sub" / "TALWYN.CFG");   // a directory in its place
  fs::create_directories(dir / "empty");
  // Three ways to have no file: no directory, a directory under the file's name, and an empty
  // directory. Each must give the same message and exit code.
  for (const char* where : {"nowhere", "sub", "empty"}) {
    SCOPED_TRACE(where);
    InstallVirtualConsole();
    GotoXY(1, 3);
    Config().DataDirectory = (dir / where).string() + "/";
    EXPECT_EQ(RunRoutine('R'), 1);
    EXPECT_EQ(ScreenRowText(3).substr(0, 40), "Consult Quellmark, TALWYN  File Missing!");
    // The message ends its line, which leaves the cursor at the start of the next row.
    EXPECT_EQ(WhereY(), 4);
    EXPECT_EQ(WhereX(), 1);
  }
}

TEST_F(ConfigTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old = FileOf({"", DirPrefix(), "", "0"});
  WriteBytes(cfg, old);
  Config().DataDirectory = DirPrefix();
  Config().MasterPassword = "new master";
  Config().NetworkTypeText = "0";

  struct {
    const char* what;
    // Each plan strikes the first operation of its kind, and the old file must not have been
    // touched by then.
    FaultPlan plan;
  } faults[] = {
      {"a full disk", [] { FaultPlan p; p.failWriteNumber = 1; return p; }()},
      {"a short write", [] { FaultPlan p; p.shortWriteNumber = 1; return p; }()},
      {"a commit that fails", [] { FaultPlan p; p.failCommitNumber = 1; return p; }()},
      {"a drive that is not ready", [] { FaultPlan p; p.driveNotReadyNumber = 1; return p; }()},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    InstallVirtualConsole();
    InstallFaultFiles(fault.plan);
    const int code = RunRoutine('W');
    // Asked while the faults are still installed. It shows that the plan really struck, so the
    // exit can't be put down to some other failure alone.
    const bool injected = FaultInjected();
    RemoveFaultFiles();
    EXPECT_TRUE(injected);
    EXPECT_NE(code, -1);
    EXPECT_NE(code, 0);
    EXPECT_EQ(ReadBytes(cfg), old);
    EXPECT_EQ(ScreenRowText(1).substr(0, 14), "Runtime error ");
    // No temporary file is left behind.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 1);
  }
}

TEST_F(ConfigTest, UncreatableFileEndsTheMailProgramWithItsMessage) {
  const std::string old = FileOf({"", DirPrefix(), "", "0"});
  WriteBytes(cfg, old);
  // A rename needs write permission on the directory and not on the file, so a routine that
  // replaces the file has to refuse a read-only one by its own bits.
  fs::permissions(cfg, fs::perms(0444));
  struct {
    const char* what;
    std::string directory;
  } table[] = {
      {"a directory that is not there", (dir / "missing").string() + "/"},
      {"a file nobody may write", DirPrefix()},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    InstallVirtualConsole();
    Config().DataDirectory = row.directory;
    GotoXY(1, 5);
    EXPECT_EQ(RunRoutine('W'), 1);
    EXPECT_EQ(ScreenRowText(5).substr(0, 35), "Problem saving system configuration");
  }
  EXPECT_EQ(ReadBytes(cfg), old);
}

TEST_F(ConfigTest, RewritingKeepsThePermissionBitsOfTheOldFile) {
  WriteBytes(cfg, FileOf({"", DirPrefix(), "", "0"}));
  // A new file gets its bits from the umask, commonly 0644, so a rewrite that didn't copy the old
  // bits would lose the group's write access.
  fs::permissions(cfg, fs::perms(0660));
  Config().DataDirectory = DirPrefix();
  Config().MasterPassword = "new";
  ASSERT_EQ(RunRoutine('W'), -1);
  EXPECT_EQ(fs::status(cfg).permissions(), fs::perms(0660));
  EXPECT_EQ(SplitCrLf(ReadBytes(cfg))[12], ShiftText("new", ShiftB));
}

TEST_F(ConfigTest, SetupProposesTheCurrentDirectoryWithoutAFile) {
  fs::current_path(dir);
  // Values from before must not survive when there is no file to read.
  Config().OpaqueLine = "left over";
  Config().MasterPassword = "left over";
  SetupReadConfig();
  // Asked of the system again rather than taken from dir, since a temporary directory reached
  // through a symbolic link has another name here.
  EXPECT_EQ(Config().DataDirectory, fs::current_path().string() + "/");
  EXPECT_EQ(Config().OpaqueLine, "");
  EXPECT_EQ(Config().MasterPassword, "");
  EXPECT_EQ(Config().NetworkTypeText, "");

  Config().NetworkTypeText = "2";
  SetupWriteConfig();
  const std::vector<std::string> lines = SplitCrLf(ReadBytes(cfg));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], fs::current_path().string() + "/");
  EXPECT_EQ(lines[12], "");
  EXPECT_EQ(lines[13], "2");
}

TEST_F(ConfigTest, SetupKeepsTheMasterPasswordAndFillsAnEmptyDirectory) {
  fs::current_path(dir);
  // A directory line too long for the field is no directory either.
  WriteBytes(cfg, FileOf({"", "/" + std::string(70, 'd') + "/", "", "1"}));
  // The line is 72 characters, over the limit of 64. Setup falls back to the current directory,
  // where the mail program ends with a message.
  SetupReadConfig();
  EXPECT_EQ(Config().DataDirectory, fs::current_path().string() + "/");
  WriteBytes(cfg, FileOf({ShiftText("op", ShiftA), "", ShiftText("master", ShiftB), "1"}));
  SetupReadConfig();
  EXPECT_EQ(Config().DataDirectory, fs::current_path().string() + "/");
  // Filling in the directory leaves the other fields as the file had them, so writing back doesn't
  // lose the password.
  EXPECT_EQ(Config().MasterPassword, "master");
  EXPECT_EQ(Config().OpaqueLine, "op");
  EXPECT_EQ(Config().NetworkTypeText, "1");
  SetupWriteConfig();
  const std::vector<std::string> lines = SplitCrLf(ReadBytes(cfg));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[10], ShiftText("op", ShiftA));
  EXPECT_EQ(lines[12], ShiftText("master", ShiftB));
}

TEST_F(ConfigTest, OverlongFieldsAreWrittenCutToTheirWidthsButTheDirectory) {
  ConfigState fields{std::string(70, 'o'), std::string(70, 'd'), std::string(20, 'p'), "12345"};
  std::vector<std::string> lines = SplitCrLf(ConfigFileText(fields));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[10].size(), 64u);
  EXPECT_EQ(lines[11], std::string(70, 'd')) << "a cut directory would name another";
  EXPECT_EQ(lines[12].size(), 15u);
  EXPECT_EQ(lines[13], "1234");
  // A full-width directory with its slash: the slash, which readers add back, is left out.
  fields.DataDirectory = "/" + std::string(63, 'd') + "/";
  // 1 + 63 + 1 = 65 characters; without the slash 64 remain, which the mail program accepts and
  // completes again. Written whole, the line would be refused on reading.
  lines = SplitCrLf(ConfigFileText(fields));
  EXPECT_EQ(lines[11], "/" + std::string(63, 'd'));
}

TEST_F(ConfigTest, MailProgramTakesTheDirectoryLineWholeWithItsSlash) {
  struct Case {
    std::string line, want;
  };
  const std::string full = "/" + std::string(63, 'd');   // 64 characters
  // 63 characters and a slash, 64 in all, so it is taken as it stands. A line of 64 without a
  // slash gets one and is 65 long in memory. An empty line stays empty, because a slash alone
  // would name the root directory.
  const std::string fullWithSlash = full.substr(0, 63) + "/";
  const Case cases[] = {
      {fullWithSlash, fullWithSlash}, {full, full + "/"}, {"rel/dir", "rel/dir/"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteBytes(cfg, FileOf({"", c.line, "", "0"}));
    Config().DataDirectory = DirPrefix();
    ASSERT_EQ(RunRoutine('R'), -1);
    EXPECT_EQ(Config().DataDirectory, c.want);
  }
}

TEST_F(ConfigTest, MailProgramRefusesADirectoryLineLongerThanTheField) {
  // The lines are 65 and 91 characters. The first is over only by its slash and is refused all the
  // same.
  for (const std::string& line : {"/" + std::string(63, 'd') + "/", "/" + std::string(90, 'd')}) {
    SCOPED_TRACE(line.size());
    InstallVirtualConsole();
    GotoXY(1, 3);
    WriteBytes(cfg, FileOf({"", line, "", "0"}));
    Config().DataDirectory = DirPrefix();
    EXPECT_EQ(RunRoutine('R'), 1);
    EXPECT_EQ(ScreenRowText(3).substr(0, DataDirectoryTooLongMessage.size()),
              DataDirectoryTooLongMessage);
    EXPECT_EQ(Config().DataDirectory, DirPrefix()) << "nothing of the file is taken";
  }
}

}  // namespace
}  // namespace talwyn
