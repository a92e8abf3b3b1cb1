// The fault-injecting file table: which call fails and how, the drive-not-ready condition,
// the crash simulation that forgets what was written since a file's last commit, and the
// power loss that keeps both images of each file.
#include <filesystem>
#include <map>

#include "files_fixture.h"
#include "platform/files.h"

namespace talwyn {
namespace {

using FaultFilesTest = FilesTest;

// Writes one byte at a time and collects each call's result.
std::vector<int> WriteResults(FileHandle h, int calls) {
  std::vector<int> results;
  for (int i = 0; i < calls; ++i) {
    uint32_t done = 0;
    results.push_back(Files().Write(h, "w", 1, done));
  }
  return results;
}

TEST_F(FaultFilesTest, TheChosenWriteFails) {
  struct Case { const char* name; FaultPlan plan; std::vector<int> results; };
  FaultPlan second;
  second.failWriteNumber = 2;
  FaultPlan denied = second;
  denied.writeError = DosAccessDenied;
  FaultPlan sticky = second;
  sticky.failAllAfterFirst = true;
  FaultPlan notReady;
  notReady.driveNotReadyNumber = 3;
  const Case cases[] = {
      {"none", FaultPlan{}, {0, 0, 0, 0}},
      {"second", second, {0, DosDiskFull, 0, 0}},
      {"denied", denied, {0, DosAccessDenied, 0, 0}},
      {"sticky", sticky, {0, DosDiskFull, DosDiskFull, DosDiskFull}},
      {"not ready", notReady, {0, 0, DosDriveNotReady, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle h = CreateOk(Path("F"), false);
    InstallFaultFiles(c.plan);
    EXPECT_EQ(WriteResults(h, 4), c.results);
    EXPECT_EQ(FaultWritesSeen(), 4);
    EXPECT_EQ(FaultInjected(), c.plan.failWriteNumber + c.plan.driveNotReadyNumber > 0);
    RemoveFaultFiles();
    int good = static_cast<int>(std::count(c.results.begin(), c.results.end(), 0));
    EXPECT_EQ(Get(Path("F")), std::string(good, 'w'));   // a failed write wrote nothing
    CloseOk(h);
  }
}

TEST_F(FaultFilesTest, DriveNotReadyIsReportedAndLeftPending) {
  FileHandle h = CreateOk(Path("F"), true);
  FaultPlan plan;
  plan.driveNotReadyNumber = 2;   // reads and writes count together
  InstallFaultFiles(plan);
  uint32_t done = 0;
  char buffer[4];
  EXPECT_EQ(Files().Write(h, "ab", 2, done), DosOk);
  EXPECT_FALSE(TakePendingDriveNotReady());
  EXPECT_EQ(Files().Read(h, buffer, 4, done), DosDriveNotReady);
  EXPECT_EQ(hookCalls, std::vector<int>{DosDriveNotReady});
  EXPECT_TRUE(TakePendingDriveNotReady());
  EXPECT_FALSE(TakePendingDriveNotReady());
  EXPECT_EQ(FaultReadsSeen(), 1);
  EXPECT_EQ(FaultWritesSeen(), 1);
}

TEST_F(FaultFilesTest, ShortWriteMovesHalfAndReportsSuccess) {
  FileHandle h = CreateOk(Path("F"), false);
  FaultPlan plan;
  plan.shortWriteNumber = 2;
  InstallFaultFiles(plan);
  uint32_t done = 0;
  ASSERT_EQ(Files().Write(h, "1234", 4, done), DosOk);
  EXPECT_EQ(done, 4u);
  ASSERT_EQ(Files().Write(h, "abcdef", 6, done), DosOk);
  EXPECT_EQ(done, 3u);
  EXPECT_TRUE(FaultInjected());
  ASSERT_EQ(Files().Write(h, "x", 1, done), DosOk);
  EXPECT_EQ(Get(Path("F")), "1234abcx");
  // Half of one byte is nothing, and must not truncate like a zero-byte write.
  plan.shortWriteNumber = 1;
  InstallFaultFiles(plan);
  int64_t at = 0;
  ASSERT_EQ(Files().Seek(h, 2, 0, at), DosOk);
  ASSERT_EQ(Files().Write(h, "y", 1, done), DosOk);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(Get(Path("F")), "1234abcx");
}

TEST_F(FaultFilesTest, ReadsCommitsAndLocksFailWhenChosen) {
  Put(Path("F"), "contents");
  FileHandle h = OpenOk(Path("F"), true);
  FaultPlan plan;
  plan.failReadNumber = 2;
  plan.readError = DosLockViolation;
  plan.failCommitNumber = 1;
  plan.failLockNumber = 2;
  InstallFaultFiles(plan);
  std::string bytes;
  EXPECT_EQ(ReadAt(h, 0, 3, bytes), DosOk);
  EXPECT_EQ(ReadAt(h, 0, 3, bytes), DosLockViolation);
  EXPECT_EQ(hookCalls, std::vector<int>{DosLockViolation});   // met by a read: the hook hears
  EXPECT_EQ(ReadAt(h, 0, 3, bytes), DosOk);
  EXPECT_EQ(bytes, "con");
  EXPECT_EQ(Files().Commit(h), DosDiskFull);
  EXPECT_EQ(Files().Commit(h), DosOk);
  EXPECT_EQ(Files().LockRegion(h, 0, 1), DosOk);
  EXPECT_EQ(Files().LockRegion(h, 1, 1), DosLockViolation);
  EXPECT_EQ(Files().LockRegion(h, 1, 1), DosOk);
  EXPECT_EQ(FaultReadsSeen(), 3);
  EXPECT_EQ(FaultWritesSeen(), 0);
  // After any injected fault, failAllAfterFirst fails every write.
  plan = FaultPlan{};
  plan.failReadNumber = 1;
  plan.failAllAfterFirst = true;
  InstallFaultFiles(plan);
  EXPECT_EQ(FaultReadsSeen(), 0);   // counting starts again
  EXPECT_EQ(WriteResults(h, 1), std::vector<int>{DosOk});
  EXPECT_EQ(ReadAt(h, 0, 3, bytes), DosGeneralFailure);
  EXPECT_EQ(WriteResults(h, 2), (std::vector<int>{DosDiskFull, DosDiskFull}));
}

FaultPlan Hold() {
  FaultPlan plan;
  plan.holdUncommitted = true;
  return plan;
}

TEST_F(FaultFilesTest, UncommittedWritesAreLostByAStop) {
  FileHandle h = CreateOk(Path("MAIL.DIA"), true);
  InstallFaultFiles(Hold());
  ASSERT_EQ(WriteAt(h, 0, "journal"), DosOk);
  ASSERT_EQ(Files().Commit(h), DosOk);
  EXPECT_EQ(Get(Path("MAIL.DIA")), "journal");
  ASSERT_EQ(WriteAt(h, 7, "+pages"), DosOk);
  ASSERT_EQ(WriteAt(h, 0, "J"), DosOk);
  // Every reader sees the writes, whatever handle it uses.
  FileHandle other = OpenOk(Path("MAIL.DIA"), true);
  std::string bytes;
  ASSERT_EQ(ReadAt(other, 0, 100, bytes), DosOk);
  EXPECT_EQ(bytes, "Journal+pages");
  int64_t end = 0;
  ASSERT_EQ(Files().Seek(other, 0, 2, end), DosOk);
  EXPECT_EQ(end, 13);
  FileFacts facts;
  ASSERT_EQ(Files().Facts(Path("MAIL.DIA"), facts), DosOk);
  EXPECT_EQ(facts.size, 13);
  ASSERT_EQ(Files().HandleFacts(h, facts), DosOk);
  EXPECT_EQ(facts.size, 13);
  EXPECT_EQ(Get(Path("MAIL.DIA")), "journal");   // not on the disk yet

  DropUncommitted();
  ASSERT_EQ(ReadAt(other, 0, 100, bytes), DosOk);
  EXPECT_EQ(bytes, "journal");
  RemoveFaultFiles();
  EXPECT_EQ(Get(Path("MAIL.DIA")), "journal");
}

// A power loss at the chosen write: each file written since its last commit has two images,
// and from then on nothing reaches the disk.
TEST_F(FaultFilesTest, APowerLossKeepsEachFilesCommittedAndCurrentBytes) {
  Put(Path("MAIL.DAT"), "data");
  Put(Path("MAIL.IDX"), "index");
  FileHandle data = OpenOk(Path("MAIL.DAT"), true);
  FileHandle index = OpenOk(Path("MAIL.IDX"), true);
  FileHandle dialog = CreateOk(Path("MAIL.DIA"), true);
  FaultPlan plan = Hold();
  plan.powerLossWriteNumber = 5;
  InstallFaultFiles(plan);
  ASSERT_EQ(WriteAt(dialog, 0, "J"), DosOk);          // 1
  ASSERT_EQ(Files().Commit(dialog), DosOk);
  ASSERT_EQ(WriteAt(dialog, 1, "+"), DosOk);          // 2: the journal grows again
  ASSERT_EQ(WriteAt(data, 0, "DA"), DosOk);           // 3
  ASSERT_EQ(WriteAt(index, 5, "!"), DosOk);           // 4
  EXPECT_FALSE(PowerLost());
  EXPECT_EQ(WriteAt(data, 2, "TA"), DosDiskFull);     // 5: the machine stops here
  EXPECT_TRUE(PowerLost());
  EXPECT_TRUE(FaultInjected());
  std::map<std::string, std::pair<std::string, std::string>> images;
  for (const PowerLossFile& file : PowerLossFiles())
    images[file.path] = {file.committed, file.current};
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {Path("MAIL.DIA"), {"J", "J+"}},
      {Path("MAIL.DAT"), {"data", "DAta"}},
      {Path("MAIL.IDX"), {"index", "index!"}},
  };
  EXPECT_EQ(images, expected);
  // Nothing more reaches the disk, whatever is asked.
  EXPECT_EQ(WriteAt(index, 0, "x"), DosDiskFull);
  EXPECT_EQ(Files().Commit(data), DosDiskFull);
  FileHandle created = NoHandle;
  EXPECT_EQ(Files().Create(Path("NEW"), false, created), DosDiskFull);
  EXPECT_EQ(Files().Delete(Path("MAIL.IDX")), DosDiskFull);
  EXPECT_EQ(Files().Rename(Path("MAIL.IDX"), Path("OTHER")), DosDiskFull);
  RemoveFaultFiles();
  EXPECT_EQ(Get(Path("MAIL.DIA")), "J");
  EXPECT_EQ(Get(Path("MAIL.DAT")), "data");
  EXPECT_EQ(Get(Path("MAIL.IDX")), "index");
  EXPECT_FALSE(std::filesystem::exists(Path("NEW")));
  for (FileHandle h : {data, index, dialog}) CloseOk(h);
}

// A plan whose write never came stops where the test says; a file committed since its last
// write has one image only.
TEST_F(FaultFilesTest, APowerLossNowListsOnlyFilesWithUncommittedWrites) {
  FileHandle a = CreateOk(Path("A"), false);
  FileHandle b = CreateOk(Path("B"), false);
  FaultPlan plan = Hold();
  plan.powerLossWriteNumber = 100;
  InstallFaultFiles(plan);
  ASSERT_EQ(WriteAt(a, 0, "kept"), DosOk);
  ASSERT_EQ(Files().Commit(a), DosOk);
  ASSERT_EQ(WriteAt(b, 0, "held"), DosOk);
  PowerLossNow();
  ASSERT_EQ(PowerLossFiles().size(), 1u);
  EXPECT_EQ(PowerLossFiles()[0].path, Path("B"));
  EXPECT_EQ(PowerLossFiles()[0].committed, "");
  EXPECT_EQ(PowerLossFiles()[0].current, "held");
  RemoveFaultFiles();
  EXPECT_EQ(Get(Path("A")), "kept");
  EXPECT_EQ(Get(Path("B")), "");
  CloseOk(a);
  CloseOk(b);
}

TEST_F(FaultFilesTest, HeldTruncationAndCommitThroughAnotherHandle) {
  Put(Path("F"), "0123456789");
  FileHandle a = OpenOk(Path("F"), true);
  FileHandle b = OpenOk(Path("F"), true);
  InstallFaultFiles(Hold());
  ASSERT_EQ(WriteAt(a, 1, ""), DosOk);   // zero-byte write: length 1
  std::string bytes;
  ASSERT_EQ(ReadAt(b, 0, 20, bytes), DosOk);
  EXPECT_EQ(bytes, "0");
  ASSERT_EQ(WriteAt(a, 3, "x"), DosOk);   // past the end: a zero gap
  ASSERT_EQ(ReadAt(b, 0, 20, bytes), DosOk);
  EXPECT_EQ(bytes, std::string("0\0\0x", 4));
  EXPECT_EQ(Get(Path("F")), "0123456789");
  ASSERT_EQ(Files().Commit(b), DosOk);   // the file's writes, whichever handle made them
  EXPECT_EQ(Get(Path("F")), std::string("0\0\0x", 4));
  DropUncommitted();
  EXPECT_EQ(Get(Path("F")), std::string("0\0\0x", 4));
}

TEST_F(FaultFilesTest, HeldWritesStillMeetOtherOpensLocks) {
  Put(Path("F"), std::string(20, '.'));
  FileHandle owner = OpenOk(Path("F"), true);
  FileHandle other = OpenOk(Path("F"), true);
  InstallFaultFiles(Hold());
  ASSERT_EQ(WriteAt(other, 0, "a"), DosOk);   // now held
  ASSERT_EQ(Files().LockRegion(owner, 5, 5), DosOk);
  std::string bytes;
  EXPECT_EQ(WriteAt(other, 6, "b"), DosLockViolation);
  EXPECT_EQ(ReadAt(other, 6, 1, bytes), DosLockViolation);
  EXPECT_EQ(WriteAt(owner, 6, "c"), DosOk);
  ASSERT_EQ(Files().UnlockRegion(owner, 5, 5), DosOk);
  ASSERT_EQ(ReadAt(other, 0, 20, bytes), DosOk);
  EXPECT_EQ(bytes, "a.....c" + std::string(13, '.'));
}

TEST_F(FaultFilesTest, RemovingThePlanKeepsHeldWrites) {
  FileHandle h = CreateOk(Path("F"), false);
  InstallFaultFiles(Hold());
  ASSERT_EQ(WriteAt(h, 0, "kept"), DosOk);
  CloseOk(h);
  EXPECT_EQ(Get(Path("F")), "");
  RemoveFaultFiles();   // the machine kept running: the writes reach the file
  EXPECT_EQ(Get(Path("F")), "kept");
}

TEST_F(FaultFilesTest, NameChangesCarryOrForgetHeldWrites) {
  InstallFaultFiles(Hold());
  // Re-created: the truncation is on the disk, nothing older may come back.
  FileHandle h = CreateOk(Path("A"), false);
  ASSERT_EQ(WriteAt(h, 0, "old"), DosOk);
  CloseOk(h);
  h = CreateOk(Path("A"), false);
  std::string bytes;
  ASSERT_EQ(ReadAt(h, 0, 10, bytes), DosOk);
  EXPECT_EQ(bytes, "");
  ASSERT_EQ(WriteAt(h, 0, "moved"), DosOk);
  CloseOk(h);
  // Renamed: the held writes follow the file.
  ASSERT_EQ(Files().Rename(Path("A"), Path("B")), DosOk);
  // Deleted: a new file (perhaps on the same inode) starts empty.
  h = CreateOk(Path("C"), false);
  ASSERT_EQ(WriteAt(h, 0, "gone"), DosOk);
  CloseOk(h);
  ASSERT_EQ(Files().Delete(Path("C")), DosOk);
  h = CreateOk(Path("C"), false);
  ASSERT_EQ(ReadAt(h, 0, 10, bytes), DosOk);
  EXPECT_EQ(bytes, "");
  CloseOk(h);
  RemoveFaultFiles();
  EXPECT_EQ(Get(Path("B")), "moved");
  EXPECT_EQ(Get(Path("C")), "");
}

TEST_F(FaultFilesTest, FailedSafeWriteLeavesTheOldFileWhole) {
  const std::string path = Path("TALWYN.CFG");
  ASSERT_EQ(WriteWholeFileSafely(path, "old configuration"), DosOk);
  struct Case { const char* name; FaultPlan plan; int result; };
  FaultPlan write, shortWrite, commit;
  write.failWriteNumber = 1;
  shortWrite.shortWriteNumber = 1;
  commit.failCommitNumber = 1;
  commit.commitError = DosDriveNotReady;
  for (const Case& c : {Case{"write", write, DosDiskFull}, Case{"short", shortWrite, DosDiskFull},
                        Case{"commit", commit, DosDriveNotReady}}) {
    SCOPED_TRACE(c.name);
    InstallFaultFiles(c.plan);
    EXPECT_EQ(WriteWholeFileSafely(path, "new configuration"), c.result);
    RemoveFaultFiles();
    EXPECT_EQ(Get(path), "old configuration");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()), 1);   // no temporary left
  }
}

TEST_F(FaultFilesTest, SafeWriteSurvivesAStop) {
  const std::string path = Path("TALWYN.CFG");
  InstallFaultFiles(Hold());
  ASSERT_EQ(WriteWholeFileSafely(path, "configuration"), DosOk);
  DropUncommitted();
  RemoveFaultFiles();
  EXPECT_EQ(Get(path), "configuration");
}

}  // namespace
}  // namespace talwyn
