// The program-file patcher: the search from the end over overlapping windows, the write
// that changes exactly the asked bytes through a replacing copy, the failures that leave
// the file whole, and the stamp modes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "config/patchfile.h"
#include "platform/machine.h"
#include "setup_fixture.h"

// Declared outside the namespace so that it names the C library's variable; inside, it would
// declare a different one that nothing defines. It hands the test's environment to posix_spawn.
extern char** environ;

namespace talwyn {
namespace {

using PatchFileTest = SetupTest;

// A hex escape takes in every hex digit that follows, so the letter after \x06 must not be one of
// A to F. The leading 6 also cannot occur in Filler's output, which keeps accidental matches out.
const std::string Pattern = "\x06PATTRN";   // 7 bytes, like the marker

struct FindCase {
  const char* what;
  std::size_t size;                  // file size
  std::vector<std::size_t> places;   // where the pattern is written
  uint16_t bufferSize;
  bool found;
  // Offset from the start of the file, although the search runs from the end; 0 when nothing is
  // found, so it means something only together with the result.
  int32_t position;
};

// The next window starts at the last start + 7 - buffer size: 4488 + 7 - 512 = 3983. A pattern at
// 4487 has its first byte outside the first window but lies whole in the second, which reaches to
// 4494. Within a window the lowest match wins; among windows, the one nearest the end.
TEST_F(PatchFileTest, FindFromEndSearchesOverlappingWindowsFromTheEnd) {
  const std::vector<FindCase> cases = {
      {"file shorter than the buffer, one window", 300, {100}, 512, true, 100},
      {"pattern at the very start of a short file", 300, {0}, 512, true, 0},
      {"pattern ending at the file's last byte", 5000, {4993}, 512, true, 4993},
      // Windows of 512 bytes: 4488..4999, then 3983..4494, overlapping by 7.
      {"pattern with one byte in the first window", 5000, {4482}, 512, true, 4482},
      {"pattern with six bytes in the first window", 5000, {4487}, 512, true, 4487},
      {"two in one window give the lower offset", 5000, {4600, 4700}, 512, true, 4600},
      {"the last window holding one wins over earlier ones", 20000, {100, 15000}, 512, true,
       15000},
      {"the first byte of the file in a long file", 20000, {0}, 4096, true, 0},
      {"no pattern", 20000, {}, 4096, false, 0},
      {"a file shorter than the pattern", 3, {}, 512, false, 0},
      {"an empty file", 0, {}, 512, false, 0},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = Filler(c.size);
    // The pattern replaces as many bytes as it has, so the file keeps the size on which the window
    // positions depend.
    for (std::size_t at : c.places) bytes.replace(at, Pattern.size(), Pattern);
    WriteBytes("PROG", bytes);
    // Starts at a value that is not success, so the check for 0 proves that Open sets it.
    int error = -1;
    PatchFile* patch = PatchFile::Open("PROG", StampAsWritten, c.bufferSize, error);
    ASSERT_NE(patch, nullptr) << error;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(patch->FindFromEnd(reinterpret_cast<const uint8_t*>(Pattern.data()), 7), c.found);
    EXPECT_EQ(patch->FoundPosition(), c.position);
    // Not finding the pattern is an ordinary result and leaves the status at 0; only a failing
    // read or write sets it.
    EXPECT_EQ(patch->TakeStatus(), 0);
    delete patch;
    EXPECT_EQ(ReadBytes("PROG"), bytes) << "a search changes nothing";
  }
}

TEST_F(PatchFileTest, EveryWindowStartIsFoundAcrossTheOverlap) {
  // All places around the window borders of a 4096-byte search of 12000 bytes: the
  // windows start at 7904, 3815 and 0.
  const std::size_t size = 12000;
  std::vector<std::size_t> places;
  // Ten places on each side of the border at 3815. A pattern at 3814 has one byte before that
  // window and must be found whole in the one starting at 0.
  for (std::size_t at = 3805; at < 3825; ++at) places.push_back(at);
  // The same around 7904. A pattern at 7903 ends at 7909 and is found in the window from 3815 to
  // 7910; one at 7904 is found in the first window.
  for (std::size_t at = 7894; at < 7914; ++at) places.push_back(at);
  for (std::size_t at : places) {
    std::string bytes = Filler(size);
    bytes.replace(at, Pattern.size(), Pattern);
    WriteBytes("PROG", bytes);
    int error = 0;
    PatchFile* patch = PatchFile::Open("PROG", StampAsWritten, 4096, error);
    ASSERT_NE(patch, nullptr);
    ASSERT_TRUE(patch->FindFromEnd(reinterpret_cast<const uint8_t*>(Pattern.data()), 7)) << at;
    EXPECT_EQ(patch->FoundPosition(), static_cast<int32_t>(at));
    delete patch;
  }
}

TEST_F(PatchFileTest, OpenFailsOnSmallBuffersMissingFilesAndNoMemory) {
  WriteBytes("PROG", Filler(1000));
  int error = 0;
  // 512 bytes is the smallest buffer the other tests open with. One byte less is refused with the
  // same error as a lack of memory, though here the heap has plenty.
  EXPECT_EQ(PatchFile::Open("PROG", StampAsWritten, 511, error), nullptr);
  EXPECT_EQ(error, PatchNoMemory);
  EXPECT_EQ(PatchFile::Open("MISSING", StampAsWritten, 4096, error), nullptr);
  EXPECT_EQ(error, DosFileNotFound);
  // Without write permission the file cannot be opened for writing, whoever runs this.
  fs::permissions("PROG", fs::perms(0555));
  EXPECT_EQ(PatchFile::Open("PROG", StampAsWritten, 4096, error), nullptr);
  EXPECT_EQ(error, DosAccessDenied);
  fs::permissions("PROG", fs::perms(0644));
  // Less than the 4096 bytes asked for, so now the allocation itself fails. The budget must read
  // 4000 again afterwards, or a failed Open has kept some of it.
  SetHeapBudget(4000);
  EXPECT_EQ(PatchFile::Open("PROG", StampAsWritten, 4096, error), nullptr);
  EXPECT_EQ(error, PatchNoMemory);
  EXPECT_EQ(HeapFreeTotal(), 4000) << "nothing kept from the failed opens";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no copy left behind";
}

TEST_F(PatchFileTest, WriteChangesExactlyTheBytesAskedAndKeepsTheModeBits) {
  const std::string before = Filler(50000);
  WriteBytes("PROG", before);
  fs::permissions("PROG", fs::perms(0751));
  // The seed '0' gives characters from '0' to 'F' and the file holds only 'a' to 'w', so each of
  // the 155 bytes really changes and a missed or misplaced one shows.
  const std::string data = Filler(155, '0');
  int error = 0;
  PatchFile* patch = PatchFile::Open("PROG", StampAsWritten, 4096, error);
  ASSERT_NE(patch, nullptr);
  patch->WriteAt(40000, reinterpret_cast<const uint8_t*>(data.data()), 155);
  EXPECT_EQ(patch->TakeStatus(), 0);
  delete patch;

  std::string want = before;
  want.replace(40000, 155, data);
  EXPECT_EQ(ReadBytes("PROG"), want);
  // The new content arrives in a new file, so the old file's permission bits have to be carried
  // over to it.
  EXPECT_EQ(fs::status("PROG").permissions(), fs::perms(0751));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "the copy became the file";
}

TEST_F(PatchFileTest, AnyFailingWriteOrCommitLeavesTheOldFileWhole) {
  const std::string before = Filler(30000);
  const std::string data = Filler(155, '0');
  std::string after = before;
  after.replace(20000, 155, data);
  // One complete patch under the given faults, starting from a fresh file. It reports whether Open
  // succeeded, the status after the write, and how many writes were seen. The status is set to 0
  // first because the variable is shared between runs.
  auto run = [&](const FaultPlan& plan, bool& opened, uint16_t& status) {
    WriteBytes("PROG", before);
    InstallFaultFiles(plan);
    int error = 0;
    PatchFile* patch = PatchFile::Open("PROG", StampAsWritten, 4096, error);
    opened = patch != nullptr;
    status = 0;
    if (patch) {
      patch->WriteAt(20000, reinterpret_cast<const uint8_t*>(data.data()), 155);
      status = patch->TakeStatus();
      delete patch;
    }
    // Read before the fault layer is taken away, while its count still belongs to this run.
    const int writes = FaultWritesSeen();
    RemoveFaultFiles();
    return writes;
  };
  bool opened = false;
  uint16_t status = 0;
  // A run without faults counts the writes, so the loop below can break each one in turn without
  // knowing how the copy is divided up.
  const int writes = run(FaultPlan{}, opened, status);
  ASSERT_TRUE(opened);
  ASSERT_EQ(status, 0);
  ASSERT_GE(writes, 2);
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    // A write that takes only part of its bytes must be treated like one that fails outright; both
    // are expected to end as a full disk.
    for (bool shortWrite : {false, true}) {
      FaultPlan plan;
      (shortWrite ? plan.shortWriteNumber : plan.failWriteNumber) = n;
      run(plan, opened, status);
      EXPECT_EQ(ReadBytes("PROG"), before);
      // The last write is the patch itself, so Open has succeeded and the error arrives through
      // the status. The earlier ones make the copy inside Open, which then returns no object.
      if (n == writes) {
        EXPECT_TRUE(opened);
        EXPECT_EQ(status, PatchIoErrorBase + DosDiskFull);
      } else {
        EXPECT_FALSE(opened);
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
  }
  FaultPlan plan;
  // All writes succeed here and only the commit fails. That must still count as a failure, with
  // its own error code, and the old file must stay in place.
  plan.failCommitNumber = 1;
  plan.commitError = DosDriveNotReady;
  run(plan, opened, status);
  EXPECT_EQ(status, PatchIoErrorBase + DosDriveNotReady);
  EXPECT_EQ(ReadBytes("PROG"), before);
}

TEST_F(PatchFileTest, AReadFailureInTheSearchSetsTheStatus) {
  WriteBytes("PROG", Filler(3000));
  int error = 0;
  PatchFile* patch = PatchFile::Open("PROG", StampAsWritten, 512, error);
  ASSERT_NE(patch, nullptr);
  FaultPlan plan;
  // The faults are installed after Open, so the count begins with the search: its first read
  // succeeds and its second fails. The failure must end the search as not found and not pass for a
  // plain miss, which leaves the status at 0.
  plan.failReadNumber = 2;
  InstallFaultFiles(plan);
  EXPECT_FALSE(patch->FindFromEnd(reinterpret_cast<const uint8_t*>(Pattern.data()), 7));
  EXPECT_EQ(patch->FoundPosition(), 0);
  EXPECT_EQ(patch->TakeStatus(), PatchIoErrorBase + DosGeneralFailure);
  EXPECT_EQ(patch->TakeStatus(), 0) << "taking the status resets it";
  delete patch;
  RemoveFaultFiles();
}

TEST_F(PatchFileTest, StampModesSetTheDateAndTimeOnClose) {
  // DOS times keep seconds in steps of two, so the even 6 comes back unchanged and the stamps can
  // be compared exactly.
  const uint32_t old = PackDosDateTime(2001, 2, 3, 4, 5, 6);
  SetFixedDateTime({2024, 7, 9, 2}, {10, 11, 12, 0});
  struct Case {
    uint8_t mode;
    uint32_t want;   // 0: about now
  };
  // The date is in the upper 16 bits and the time in the lower 16. StampToday therefore joins the
  // fixed date of 9 July 2024 with the old 04:05:06, while StampRestore keeps both halves.
  for (const Case& c : {Case{StampRestore, old},
                        Case{StampToday, (PackDosDateTime(2024, 7, 9, 0, 0, 0) & 0xFFFF0000u) |
                                             (old & 0xFFFFu)},
                        Case{StampAsWritten, 0}}) {
    SCOPED_TRACE(int(c.mode));
    WriteBytes("PROG", Filler(2000));
    ASSERT_TRUE(SetFileDosDateTime("PROG", old));
    ASSERT_EQ(FileDosDateTime("PROG"), old);
    int error = 0;
    PatchFile* patch = PatchFile::Open("PROG", c.mode, 512, error);
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->OpenedStamp, old);
    patch->WriteAt(10, reinterpret_cast<const uint8_t*>("xyz"), 3);
    // The stamp is set when the object is destroyed, so the file time may be looked at only after
    // this.
    delete patch;
    if (c.want != 0) {
      EXPECT_EQ(FileDosDateTime("PROG"), c.want);
    } else {
      // This mode leaves the time the system gave the file, which follows the real clock and not
      // the fixed date. A minute of leeway allows for a slow machine.
      const auto age = fs::file_time_type::clock::now() - fs::last_write_time("PROG");
      EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(age).count(), 60);
    }
  }
  ClearFixedDateTime();
}

// Linux refuses to open a running program's file for writing. Patching a copy and renaming it over
// the name avoids that, and the process goes on using the old file, which lives until it ends.
TEST_F(PatchFileTest, ARunningProgramIsPatchedWithoutDisturbingIt) {
  fs::copy_file("/bin/sleep", "RUNNING");
  const std::string before = ReadBytes("RUNNING");
  pid_t child = 0;
  // posix_spawn takes an array of non-const pointers, so the arguments are writable arrays and not
  // literals. The child sleeps 600 seconds, far longer than the test needs.
  char arg0[] = "RUNNING", arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&child, "./RUNNING", nullptr, nullptr, argv, environ), 0);
  // Running from the file once the system names it as the program's own.
  const fs::path exe = "/proc/" + std::to_string(child) + "/exe";
  std::error_code ignored;
  // Until the child has loaded its program, the link may still name the test's own. An unreadable
  // link gives an empty path and the loop tries again, for at most 6000 * 10 ms = 60 seconds.
  for (int i = 0; i < 6000 && fs::read_symlink(exe, ignored).filename() != "RUNNING"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fs::read_symlink(exe, ignored).filename(), "RUNNING");

  int error = 0;
  PatchFile* patch = PatchFile::Open("RUNNING", StampAsWritten, 4096, error);
  ASSERT_NE(patch, nullptr) << error;
  const int32_t at = static_cast<int32_t>(before.size() - 20);
  patch->WriteAt(at, reinterpret_cast<const uint8_t*>("PATCHED"), 7);
  EXPECT_EQ(patch->TakeStatus(), 0);
  delete patch;

  std::string want = before;
  want.replace(static_cast<std::size_t>(at), 7, "PATCHED");
  EXPECT_EQ(ReadBytes("RUNNING"), want);
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended; its process number would mean
  // that the patch had brought it down.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the program still runs";
  kill(child, SIGKILL);
  // Collects the killed child, which would otherwise stay in the process table until the test
  // program ends.
  waitpid(child, &status, 0);
}

TEST(DosDateTime, PacksAndUnpacksInTwoSecondSteps) {
  int y, mo, d, h, mi, s;
  // Seconds are stored halved: 59 / 2 = 29, which unpacks to 58. Years count from 1980, and the 98
  // for 2078 sets the top bit of the 32, so the value must be handled as unsigned.
  UnpackDosDateTime(PackDosDateTime(2078, 12, 31, 23, 59, 59), y, mo, d, h, mi, s);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({2078, 12, 31, 23, 59, 58}));
  // The earliest date has year 0, month 1 at bit 21 and day 1 at bit 16; month and day start at 1,
  // so the packed value is not 0.
  EXPECT_EQ(PackDosDateTime(1980, 1, 1, 0, 0, 0), (1u << 21) | (1u << 16));
}

}  // namespace
}  // namespace talwyn
