// The file transfer into the data directory: order and skipping, the same directory reached
// another way, the disk-full abort, and every other failure keeping the source.
#include "setup_fixture.h"

namespace talwyn {
namespace {

using TransferTest = SetupTest;

std::vector<std::string> created;
// Forwards to PosixFiles() and not to Files(), whose Create is this function while the test runs;
// calling that would never return.
int RecordingCreate(const std::string& path, bool shared, FileHandle& handle) {
  created.push_back(path.substr(path.find_last_of('/') + 1));
  return PosixFiles().Create(path, shared, handle);
}

std::string RowOf(const std::string& screen, int row) {
  return screen.substr(static_cast<std::size_t>(row - 1) * 81, 80);
}

class TransferFixture : public TransferTest {
 protected:
  void SetUp() override {
    // The base must run first: it makes the temporary directory and enters it, and "data" below is
    // created relative to that.
    TransferTest::SetUp();
    fs::create_directory("data");
    talwyn::Setup().SourceDirectory = Slash(dir);
    Config().DataDirectory = Slash(dir / "data");
    created.clear();
  }
  // A source file with its own content and mode.
  std::string Put(const std::string& name, std::size_t size, fs::perms mode = fs::perms(0644)) {
    // The seed depends on the length of the name, so names of equal length share a pattern:
    // TALWYN.CFG and TALWYN.EXE both start at 'k' and are told apart by size.
    const std::string bytes = Filler(size, static_cast<char>('a' + name.size()));
    WriteBytes(name, bytes);
    // Set explicitly, since the mode of a newly created file depends on the umask of whoever runs
    // the tests.
    fs::permissions(name, mode);
    return bytes;
  }
};

TEST_F(TransferFixture, AFirstInstallationMovesThePresentFilesInOrder) {
  const std::string cfg = Put("TALWYN.CFG", 700);
  const std::string exe = Put("TALWYN.EXE", 200000, fs::perms(0755));
  const std::string setup = Put("TWSETUP.EXE", 65521, fs::perms(0700));
  // An empty file is still a present file and must be moved, not taken for a missing one.
  const std::string mail = Put("MAIL.DAT", 0);
  const std::string users = Put("MAILUSER.IDX", 2 * 65521 + 1, fs::perms(0600));
  Files().Create = RecordingCreate;
  TransferFiles();

  // Files().Create sees just the files that are copied, so this list shows their order and also
  // that the absent MAIL.IDX was passed over.
  EXPECT_EQ(created, std::vector<std::string>({"TALWYN.CFG", "TALWYN.EXE", "TWSETUP.EXE",
                                               "MAIL.DAT", "MAILUSER.IDX"}));
  struct Moved {
    const char* name;
    const std::string& bytes;
    fs::perms mode;
  };
  for (const Moved& m : {Moved{"TALWYN.CFG", cfg, fs::perms(0644)},
                         Moved{"TALWYN.EXE", exe, fs::perms(0755)},
                         Moved{"TWSETUP.EXE", setup, fs::perms(0700)},
                         Moved{"MAIL.DAT", mail, fs::perms(0644)},
                         Moved{"MAILUSER.IDX", users, fs::perms(0600)}}) {
    SCOPED_TRACE(m.name);
    EXPECT_FALSE(fs::exists(m.name));
    EXPECT_EQ(ReadBytes(dir / "data" / m.name), m.bytes);
    EXPECT_EQ(fs::status(dir / "data" / m.name).permissions(), m.mode);
  }
  EXPECT_FALSE(fs::exists(dir / "data" / "MAIL.IDX"));
  // The windows stay, each over the one before.
  EXPECT_EQ(ScreenSlice(25, 11, 31), "Transferring File: MAILUSER.IDX");
  EXPECT_TRUE(AttrRunIs(23, 10, 36, 0x4F));
  EXPECT_EQ(CharAt(23, 10), 0xD5);
  EXPECT_TRUE(ScreensAtDelays().empty()) << "no failure to show";
  EXPECT_EQ(HeapFreeTotal(), DefaultHeapBudget) << "every copy buffer given back";
}

TEST_F(TransferFixture, TheSameDirectoryReachedAnotherWayMovesNothing) {
  const std::string cfg = Put("TALWYN.CFG", 700);
  fs::create_directory_symlink(dir, "alias");
  // Both paths differ from the source as text but lead to the same directory. Compared by name
  // alone, the file would be copied onto itself and then deleted as the source.
  for (const std::string& other : {Slash(dir / "alias"), Slash(dir / "data" / "..")}) {
    SCOPED_TRACE(other);
    Config().DataDirectory = other;
    TransferFiles();
    EXPECT_EQ(ReadBytes("TALWYN.CFG"), cfg);
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(TrimmedRow(11), "") << "no window for a skipped file";
  }
}

TEST_F(TransferFixture, AnExistingDestinationIsOverwritten) {
  const std::string cfg = Put("TALWYN.CFG", 700);
  // The old file is longer than the 700 new bytes, so a copy that did not cut it off first would
  // leave its tail behind.
  WriteBytes(dir / "data" / "TALWYN.CFG", "old configuration, longer than the new one" +
                                              std::string(2000, '.'));
  TransferFiles();
  EXPECT_EQ(ReadBytes(dir / "data" / "TALWYN.CFG"), cfg);
  EXPECT_FALSE(fs::exists("TALWYN.CFG"));
}

TEST_F(TransferFixture, ADiskFullAbortsAndKeepsTheFileInTheSource) {
  const std::string cfg = Put("TALWYN.CFG", 700);
  const std::string exe = Put("TALWYN.EXE", 100000, fs::perms(0755));
  const std::string mail = Put("MAIL.DAT", 3000);
  BeginScreenSession();
  FaultPlan plan;
  // TALWYN.CFG with its 700 bytes is write 1, so one file has already moved when the disk fills.
  plan.failWriteNumber = 2;   // the first write of TALWYN.EXE's copy
  InstallFaultFiles(plan);
  int code = -1;
  try {
    TransferFiles();
  } catch (const ProgramExit& exit) {
    code = exit.code;
  }
  RemoveFaultFiles();
  EXPECT_EQ(code, 0);
  const std::string source = Slash(dir) + "TALWYN.EXE";
  const std::string destination = Slash(dir / "data") + "TALWYN.EXE";
  EXPECT_EQ(RecordedExitEcho(), "\nDisk full trying to copying from " + source + " to " +
                                    destination + "\nProgram Aborted\n");
  EXPECT_EQ(RecordedBells(), 3);
  EXPECT_EQ(ReadBytes(dir / "data" / "TALWYN.CFG"), cfg) << "moved before the disk filled";
  EXPECT_FALSE(fs::exists("TALWYN.CFG"));
  EXPECT_EQ(ReadBytes("TALWYN.EXE"), exe) << "the file being copied stays whole";
  // The unfinished copy is left in the data directory. Nothing is lost by that, because the source
  // is deleted only after a complete copy.
  EXPECT_TRUE(fs::exists(destination));
  EXPECT_LT(fs::file_size(destination), exe.size());
  EXPECT_EQ(ReadBytes("MAIL.DAT"), mail) << "not reached";
  EXPECT_FALSE(fs::exists(dir / "data" / "MAIL.DAT"));
  // The copy buffer has to be given back on the abort path too, before control leaves the
  // transfer.
  EXPECT_EQ(HeapFreeTotal(), DefaultHeapBudget);
  EndScreenSession();
}

TEST_F(TransferFixture, OtherCopyFailuresKeepTheSourceAndSaySo) {
  struct Case {
    const char* what;
    FaultPlan plan;
    bool noMemory, destinationIsDirectory;
    std::string message;
    bool mailMoved;   // the next file still goes
  };
  // Takes pointers to members, so one helper can set whichever fault counter a case needs, with an
  // error code if it has one.
  auto plan = [](int FaultPlan::*field, int n, int FaultPlan::*errorField = nullptr,
                 int error = 0) {
    FaultPlan p;
    p.*field = n;
    if (errorField) p.*errorField = error;
    return p;
  };
  // Apart from the memory case, where the budget of 0 also stops MAIL.DAT, the transfer goes on
  // with the next file. A full disk reported by the commit is treated as an ordinary write failure
  // and does not abort the program, unlike one met while writing.
  const std::vector<Case> cases = {
      {"no memory for the buffer", {}, true, false, "No memory to copy TALWYN.CFG", false},
      {"destination cannot be created", {}, false, true, "Cannot create TALWYN.CFG", true},
      {"read failure", plan(&FaultPlan::failReadNumber, 1), false, false,
       "Cannot read TALWYN.CFG", true},
      {"write failure", plan(&FaultPlan::failWriteNumber, 1, &FaultPlan::writeError,
                             DosDriveNotReady),
       false, false, "Cannot write TALWYN.CFG", true},
      {"commit failure", plan(&FaultPlan::failCommitNumber, 1, &FaultPlan::commitError,
                              DosDiskFull),
       false, false, "Cannot write TALWYN.CFG", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallVirtualScreen();
    InstallRecordingConsole();
    fs::remove_all("data");
    fs::create_directory("data");
    // A directory with the destination's name makes creating the file fail without any fault plan.
    if (c.destinationIsDirectory) fs::create_directory("data/TALWYN.CFG");
    const std::string cfg = Put("TALWYN.CFG", 700);
    const std::string mail = Put("MAIL.DAT", 3000);
    SetHeapBudget(c.noMemory ? 0 : DefaultHeapBudget);
    InstallFaultFiles(c.plan);
    TransferFiles();
    RemoveFaultFiles();
    EXPECT_EQ(ReadBytes("TALWYN.CFG"), cfg) << "the source stays";
    EXPECT_EQ(fs::exists("MAIL.DAT"), !c.mailMoved);
    if (c.mailMoved) {
      EXPECT_EQ(ReadBytes("data/MAIL.DAT"), mail);
    }
    ASSERT_FALSE(ScreensAtDelays().empty());
    // Read from the first recorded delay, since the window of a later file may already cover the
    // message when the transfer returns.
    EXPECT_EQ(RowOf(ScreensAtDelays()[0], 11).substr(24, c.message.size()), c.message);
    EXPECT_GE(RecordedBells(), 1);
    SetHeapBudget(DefaultHeapBudget);
  }
}

TEST_F(TransferTest, FileExistsAndSameFileLookAtTheFileItself) {
  WriteBytes("A", "a");
  WriteBytes("B", "a");
  fs::create_hard_link("A", "LINK");
  fs::create_directory("DIR");
  EXPECT_TRUE(FileExists("A"));
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(FileExists("DIR"));
  EXPECT_FALSE(FileExists("MISSING"));

  struct Case {
    const char *a, *b;
    bool same;
    int error;
  };
  // Identity decides, not content: the hard link is the same file as A, while B with equal bytes
  // is not. A missing second file gives error 0, because a destination that does not exist yet is
  // normal. A missing first file gives 1. Error 2 comes from "A/x", whose lookup fails because A
  // is not a directory.
  for (const Case& c : {Case{"A", "A", true, 0}, Case{"A", "LINK", true, 0},
                        Case{"A", "./DIR/../A", true, 0}, Case{"A", "B", false, 0},
                        Case{"A", "MISSING", false, 0}, Case{"MISSING", "A", false, 1},
                        Case{"A", "A/x", false, 2}}) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    int error = -1;
    EXPECT_EQ(SameFile(c.a, c.b, error), c.same);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace talwyn
