// The POSIX file layer: DOS error numbers, sharing modes, region locks and their mandatory
// effect on reads and writes, name changes refused while another open holds a file, and the
// whole-file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/files.h"
#include "files_fixture.h"

namespace talwyn {
namespace {

// Drives the file layer through the table Files() returns, on real files, and checks the DOS error
// numbers and the bytes left on disk. Successful opens mostly go through the fixture's helpers,
// while calls expected to be refused use the table directly. Conflicts are played by two opens in
// one process, or by a forked child that StartChild, WaitReady and FinishChild keep in step over
// two pipes. hookCalls shows which conflicts count as critical errors: reads and writes of locked
// bytes do, open and lock calls do not.
TEST(FileErrorsTest, ErrnoBecomesDosErrorNumber) {
  struct Case { int error; bool opening; int dos; };
  // The opening flag decides the answer for EINVAL: DosInvalidAccess while opening a file,
  // DosGeneralFailure otherwise.
  const Case cases[] = {
      {ENOENT, false, DosFileNotFound},   {ENOTDIR, false, DosPathNotFound},
      {ENAMETOOLONG, false, DosPathNotFound}, {ELOOP, false, DosPathNotFound},
      {EMFILE, false, DosTooManyOpen},    {ENFILE, true, DosTooManyOpen},
      {EACCES, false, DosAccessDenied},   {EPERM, false, DosAccessDenied},
      {EROFS, true, DosAccessDenied},     {EISDIR, true, DosAccessDenied},
      {EBADF, false, DosInvalidHandle},   {EINVAL, true, DosInvalidAccess},
      {EINVAL, false, DosGeneralFailure}, {EXDEV, false, DosNotSameDevice},
      {EIO, false, DosDriveNotReady},     {ENOSPC, false, DosDiskFull},
      {EDQUOT, false, DosDiskFull},       {EEXIST, false, DosAlreadyExists},
      {EPIPE, false, DosGeneralFailure},  {0, false, DosOk},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DosErrorForErrno(c.error, c.opening), c.dos) << "errno " << c.error;
}

TEST_F(FilesTest, MissingFileAndMissingDirectoryAreTold) {
  Put(Path("PLAIN"), "x");
  // Starts as a value other than NoHandle, so the check below proves that a failed open overwrites
  // it.
  FileHandle h = 5;
  FileFacts facts;
  EXPECT_EQ(Files().Open(Path("MAIL.DAT"), true, h), DosFileNotFound);
  EXPECT_EQ(h, NoHandle);
  // POSIX reports ENOENT for a missing file and for a missing directory alike, so the layer has to
  // tell the two apart itself.
  EXPECT_EQ(Files().Open(Path("NODIR/MAIL.DAT"), true, h), DosPathNotFound);
  EXPECT_EQ(Files().Create(Path("NODIR/MAIL.DAT"), false, h), DosPathNotFound);
  // PLAIN is a file used as a directory, which counts as a bad path and not as a missing file.
  EXPECT_EQ(Files().Open(Path("PLAIN/MAIL.DAT"), false, h), DosPathNotFound);
  EXPECT_EQ(Files().Facts(Path("MAIL.DAT"), facts), DosFileNotFound);
  EXPECT_EQ(Files().Facts(Path("NODIR/MAIL.DAT"), facts), DosPathNotFound);
  EXPECT_EQ(Files().Delete(Path("MAIL.DAT")), DosFileNotFound);
  EXPECT_EQ(Files().Open(dir, false, h), DosAccessDenied);   // a directory
  EXPECT_TRUE(hookCalls.empty());
}

TEST_F(FilesTest, ReadWriteAndSeek) {
  FileHandle h = CreateOk(Path("F"), false);
  uint32_t done = 0;
  ASSERT_EQ(Files().Write(h, "hello world", 11, done), DosOk);
  EXPECT_EQ(done, 11u);
  int64_t at = -1;
  // Moving by 0 from origin 1, the current position, is how the position is asked for.
  EXPECT_EQ(Files().Seek(h, 0, 1, at), DosOk);
  EXPECT_EQ(at, 11);
  // Origin 2 counts from the end: 11 - 5 = 6, where "world" begins.
  EXPECT_EQ(Files().Seek(h, -5, 2, at), DosOk);
  EXPECT_EQ(at, 6);
  char buffer[16] = {};
  ASSERT_EQ(Files().Read(h, buffer, 16, done), DosOk);
  EXPECT_EQ(std::string(buffer, done), "world");
  ASSERT_EQ(Files().Read(h, buffer, 16, done), DosOk);   // at the end: nothing, no error
  EXPECT_EQ(done, 0u);
  // The origins are 0, 1 and 2; another number is refused.
  EXPECT_EQ(Files().Seek(h, 0, 3, at), DosInvalidFunction);
  // 64-bit positions: well past 4 GB (a sparse file).
  const int64_t far = int64_t(5) << 30;
  // One byte at 5 GiB makes the size far + 1, and the read of 4 bytes there comes back with just
  // that one. A position kept in 32 bits anywhere on the way would land elsewhere.
  ASSERT_EQ(WriteAt(h, far, "z"), DosOk);
  FileFacts facts;
  ASSERT_EQ(Files().HandleFacts(h, facts), DosOk);
  EXPECT_EQ(facts.size, far + 1);
  std::string back;
  ASSERT_EQ(ReadAt(h, far, 4, back), DosOk);
  EXPECT_EQ(back, "z");
}

TEST_F(FilesTest, ZeroByteWriteSetsLengthAtPosition) {
  FileHandle h = CreateOk(Path("F"), true);
  ASSERT_EQ(WriteAt(h, 0, "0123456789"), DosOk);
  struct Case { int64_t position; int64_t size; };
  // The order matters: 10 bytes are cut to 4, extended to 9, then cut to 1, so both directions are
  // covered. The position stays where the write was made.
  for (Case c : {Case{4, 4}, Case{9, 9}, Case{1, 1}}) {
    ASSERT_EQ(WriteAt(h, c.position, ""), DosOk);
    FileFacts facts;
    ASSERT_EQ(Files().HandleFacts(h, facts), DosOk);
    EXPECT_EQ(facts.size, c.size);
    int64_t at = -1;
    EXPECT_EQ(Files().Seek(h, 0, 1, at), DosOk);
    EXPECT_EQ(at, c.position);
  }
  EXPECT_EQ(Get(Path("F")), "0");
}

TEST_F(FilesTest, CreateTruncatesAnExistingFile) {
  Put(Path("F"), "old contents");
  FileHandle h = CreateOk(Path("F"), false);
  FileFacts facts;
  // Asked through the open handle, so the old contents must be gone at the create and not just at
  // the close.
  ASSERT_EQ(Files().HandleFacts(h, facts), DosOk);
  EXPECT_EQ(facts.size, 0);
}

TEST_F(FilesTest, HandlesNotOpenHereAreInvalid) {
  FileHandle closed = CreateOk(Path("F"), false);
  CloseOk(closed);
  char buffer[4];
  uint32_t done = 0;
  int64_t at = 0;
  FileHandle copy = 0;
  FileFacts facts;
  // closed was valid a moment ago and 4000 was never opened; both must be refused like NoHandle,
  // by each call that takes a handle.
  for (FileHandle h : {NoHandle, closed, 0, 4000}) {   // 0: standard input is not a file of ours
    EXPECT_EQ(Files().Close(h), DosInvalidHandle) << h;
    EXPECT_EQ(Files().Read(h, buffer, 4, done), DosInvalidHandle);
    EXPECT_EQ(Files().Write(h, "abcd", 4, done), DosInvalidHandle);
    EXPECT_EQ(Files().Seek(h, 0, 0, at), DosInvalidHandle);
    EXPECT_EQ(Files().Duplicate(h, copy), DosInvalidHandle);
    // copy began as 0, so a failed duplicate has to set it to NoHandle.
    EXPECT_EQ(copy, NoHandle);
    EXPECT_EQ(Files().Commit(h), DosInvalidHandle);
    EXPECT_EQ(Files().LockRegion(h, 0, 1), DosInvalidHandle);
    EXPECT_EQ(Files().UnlockRegion(h, 0, 1), DosInvalidHandle);
    EXPECT_EQ(Files().HandleFacts(h, facts), DosInvalidHandle);
  }
}

// Counts this process's open descriptors in Linux's /proc. The directory iterator holds one
// itself, so a count is only good for comparing with another from this function.
int OpenDescriptorCount() {
  int count = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(FilesTest, SharingModesOfTwoOpens) {
  Put(Path("F"), "data");
  struct Case { bool first, second; int result; };
  const Case cases[] = {
      {true, true, DosOk},
      {true, false, DosSharingViolation},
      {false, true, DosSharingViolation},
      {false, false, DosSharingViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "," << c.second);
    FileHandle first = OpenOk(Path("F"), c.first);
    // Counted while the first open stands, so a difference after the refusal can only come from
    // the second.
    int before = OpenDescriptorCount();
    FileHandle second = 7;
    EXPECT_EQ(Files().Open(Path("F"), c.second, second), c.result);
    if (c.result == DosOk) {
      CloseOk(second);
    } else {
      EXPECT_EQ(second, NoHandle);
      EXPECT_EQ(OpenDescriptorCount(), before);   // the refused open left nothing open
    }
    CloseOk(first);
    // Alone on the file, the second mode succeeds in each row, which shows that the refusal came
    // from the first open and that its close released the file.
    second = OpenOk(Path("F"), c.second);   // free again once the first is closed
    CloseOk(second);
  }
  EXPECT_TRUE(hookCalls.empty());   // an open's sharing conflict is not a critical error
}

TEST_F(FilesTest, CreateTakesTheSharingModeAsked) {
  // A shared create lets a shared open join it but not an unshared one; the unshared create of G
  // keeps even a shared open out.
  FileHandle created = CreateOk(Path("F"), true);
  OpenOk(Path("F"), true);
  FileHandle other = NoHandle;
  EXPECT_EQ(Files().Open(Path("F"), false, other), DosSharingViolation);
  CloseOk(created);
  CreateOk(Path("G"), false);
  EXPECT_EQ(Files().Open(Path("G"), true, other), DosSharingViolation);
}

// Classic POSIX record locks belong to the process, so two opens in one process would never
// conflict. Here a lock has to belong to its open.
TEST_F(FilesTest, RegionLocksBetweenTwoOpensOfOneProcess) {
  Put(Path("F"), "");
  FileHandle a = OpenOk(Path("F"), true);
  FileHandle b = OpenOk(Path("F"), true);
  ASSERT_EQ(Files().LockRegion(a, 10, 5), DosOk);   // beyond the end of an empty file
  EXPECT_EQ(Files().LockRegion(b, 12, 1), DosLockViolation);
  // Bytes 0 to 10 share just byte 10 with a's lock of 10 to 14, and one byte is enough for a
  // conflict.
  EXPECT_EQ(Files().LockRegion(b, 0, 11), DosLockViolation);
  EXPECT_EQ(Files().LockRegion(b, 15, 5), DosOk);   // touching, not overlapping
  EXPECT_EQ(Files().LockRegion(b, 9, 1), DosOk);
  EXPECT_EQ(Files().LockRegion(a, 10, 5), DosOk);   // its own bytes again
  ASSERT_EQ(Files().UnlockRegion(a, 10, 5), DosOk);
  EXPECT_EQ(Files().LockRegion(b, 10, 5), DosOk);
  // The end, 4294967294, does not fit a signed 32-bit number, so the range must be worked out in
  // 64 bits.
  EXPECT_EQ(Files().LockRegion(a, 0x7fffffff, 0x7fffffff), DosOk);   // 32-bit DOS extremes
  EXPECT_EQ(Files().UnlockRegion(a, 1000, 4), DosOk);   // never locked
  EXPECT_TRUE(hookCalls.empty());   // a lock call's conflict goes to the caller only
}

TEST_F(FilesTest, RegionOutsideTheLockableRangeIsRefused) {
  FileHandle h = CreateOk(Path("F"), true);
  struct Case { int64_t start, length; };
  // In order: an empty range, a negative start, a negative length, a range whose second byte is
  // the sentinel, the sentinel itself, and an end that would overflow 64 bits if start and length
  // were simply added.
  for (Case c : {Case{0, 0}, Case{-1, 2}, Case{5, -1}, Case{SharingSentinelOffset - 1, 2},
                 Case{SharingSentinelOffset, 1}, Case{1, INT64_MAX}}) {
    EXPECT_EQ(Files().LockRegion(h, c.start, c.length), DosInvalidParameter) << c.start;
    EXPECT_EQ(Files().UnlockRegion(h, c.start, c.length), DosInvalidParameter) << c.start;
  }
  // The last byte below the sentinel can still be locked.
  EXPECT_EQ(Files().LockRegion(h, SharingSentinelOffset - 1, 1), DosOk);
}

TEST_F(FilesTest, LockedRangeRefusesReadsAndWritesOfOtherOpens) {
  Put(Path("F"), std::string(40, '.'));
  FileHandle owner = OpenOk(Path("F"), true);
  FileHandle other = OpenOk(Path("F"), true);
  ASSERT_EQ(Files().LockRegion(owner, 10, 10), DosOk);
  std::string bytes;
  // Bytes 5 to 14 run into the lock at 10. The whole read is refused, so not even the free bytes 5
  // to 9 are returned.
  EXPECT_EQ(ReadAt(other, 5, 10, bytes), DosLockViolation);
  EXPECT_EQ(bytes, "");
  // Byte 19 is locked and 20 is free; the write is refused as a whole.
  EXPECT_EQ(WriteAt(other, 19, "xy"), DosLockViolation);
  // Each refused transfer calls the hook once, besides returning the error to the caller.
  EXPECT_EQ(hookCalls, (std::vector<int>{DosLockViolation, DosLockViolation}));
  EXPECT_EQ(ReadAt(other, 0, 10, bytes), DosOk);
  EXPECT_EQ(WriteAt(other, 20, "xy"), DosOk);
  // The owner's own lock never blocks it.
  EXPECT_EQ(WriteAt(owner, 10, "OWNER"), DosOk);
  EXPECT_EQ(ReadAt(owner, 8, 10, bytes), DosOk);
  // Read from 8: two dots, the five letters at 10 to 14, and three dots up to 17.
  EXPECT_EQ(bytes, "..OWNER...");
  ASSERT_EQ(Files().UnlockRegion(owner, 10, 10), DosOk);
  EXPECT_EQ(ReadAt(other, 5, 10, bytes), DosOk);
  EXPECT_EQ(hookCalls.size(), 2u);
  EXPECT_EQ(Get(Path("F")), std::string(10, '.') + "OWNER" + std::string(5, '.') + "xy" +
                                std::string(18, '.'));
}

// Bytes an open holds locked need no test of its reads and writes; bytes it gave up, by an
// unlock of part of a range or through a duplicate of its handle, are tested again.
TEST_F(FilesTest, WhatAnOpenNoLongerHoldsIsTestedAgain) {
  Put(Path("F"), std::string(40, '.'));
  FileHandle owner = OpenOk(Path("F"), true);
  FileHandle other = OpenOk(Path("F"), true);
  std::string bytes;
  ASSERT_EQ(Files().LockRegion(owner, 10, 10), DosOk);
  // Splits the lock on 10 to 19 into 10 to 13 and 16 to 19; the other open then takes the gap.
  ASSERT_EQ(Files().UnlockRegion(owner, 14, 2), DosOk);
  ASSERT_EQ(Files().LockRegion(other, 14, 2), DosOk);
  // Bytes 12 to 17 begin and end in ranges the owner still holds but cross the gap, so testing the
  // ends alone would miss the conflict.
  EXPECT_EQ(ReadAt(owner, 12, 6, bytes), DosLockViolation);
  EXPECT_EQ(WriteAt(owner, 15, "x"), DosLockViolation);
  EXPECT_EQ(ReadAt(owner, 10, 4, bytes), DosOk);
  EXPECT_EQ(ReadAt(owner, 16, 4, bytes), DosOk);

  ASSERT_EQ(Files().LockRegion(owner, 30, 5), DosOk);
  FileHandle copy = NoHandle;
  ASSERT_EQ(Files().Duplicate(owner, copy), DosOk);
  // Both handles stand for one open, so this gives up the lock taken through owner. A record of
  // held ranges kept for owner alone would now be out of date.
  ASSERT_EQ(Files().UnlockRegion(copy, 30, 5), DosOk);
  ASSERT_EQ(Files().LockRegion(other, 31, 1), DosOk);
  EXPECT_EQ(ReadAt(owner, 30, 5, bytes), DosLockViolation);
  EXPECT_EQ(ReadAt(copy, 30, 5, bytes), DosLockViolation);
  // Duplicate does not add to the fixture's handles, so the copy is closed by hand.
  ASSERT_EQ(Files().Close(copy), DosOk);
}

TEST_F(FilesTest, DuplicateSharesPositionAndClosingItKeepsTheLocks) {
  Put(Path("F"), "abcdef");
  FileHandle original = OpenOk(Path("F"), true);
  ASSERT_EQ(Files().LockRegion(original, 0, 3), DosOk);
  FileHandle copy = NoHandle;
  ASSERT_EQ(Files().Duplicate(original, copy), DosOk);
  ASSERT_NE(copy, original);
  int64_t at = 0;
  ASSERT_EQ(Files().Seek(copy, 4, 0, at), DosOk);
  ASSERT_EQ(Files().Seek(original, 0, 1, at), DosOk);
  EXPECT_EQ(at, 4);
  // With classic POSIX locks, closing one descriptor drops all of the process's locks on the file.
  // The checks below prove that the lock on 0 to 2 and the sharing mode both outlive this close.
  ASSERT_EQ(Files().Close(copy), DosOk);

  FileHandle other = OpenOk(Path("F"), true);
  EXPECT_EQ(Files().LockRegion(other, 1, 1), DosLockViolation);
  FileHandle unshared = NoHandle;
  EXPECT_EQ(Files().Open(Path("F"), false, unshared), DosSharingViolation);
  // The duplicate is a full handle of the same open: the original may go first too.
  ASSERT_EQ(Files().Duplicate(original, copy), DosOk);
  CloseOk(original);
  EXPECT_EQ(Files().LockRegion(other, 1, 1), DosLockViolation);
  std::string bytes;
  EXPECT_EQ(ReadAt(copy, 0, 3, bytes), DosOk);   // its own lock
  ASSERT_EQ(Files().Close(copy), DosOk);
  // The lock goes with the last handle of the open, not with the first one closed.
  EXPECT_EQ(Files().LockRegion(other, 1, 1), DosOk);
}

// Runs body in a child process that reports on a pipe: the parent waits for "ready", checks,
// then lets the child end.
struct Child {
  // Stays -1 when a pipe or the fork fails, which the caller can test for.
  pid_t pid = -1;
  // Both are the parent's ends. It reads the answer from toParent and never writes to toChild:
  // closing that one is the signal to end.
  int toParent = -1, toChild = -1;
};

template <typename Body>
Child StartChild(Body body) {
  int up[2], down[2];
  Child child;
  if (pipe(up) != 0 || pipe(down) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    close(up[0]);
    // Without this the child would hold a write end of its own pipe, and its read below would
    // never see the end of the file.
    close(down[1]);
    char ok = body() ? 'r' : 'f';
    (void)!write(up[1], &ok, 1);
    // The child waits here with its files open and its locks held, until the parent closes its
    // end.
    char go;
    (void)!read(down[0], &go, 1);
    // _exit skips the exit handlers and stream buffers copied from the parent, so the child does
    // not act as a second test run.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before answering gives WaitReady an end of
  // file and not an endless wait.
  close(up[1]);
  close(down[0]);
  child.toParent = up[0];
  child.toChild = down[1];
  return child;
}

// Gives 'r' when the body succeeded, 'f' when it failed, and 0 when the child ended without an
// answer.
char WaitReady(const Child& child) {
  char answer = 0;
  return read(child.toParent, &answer, 1) == 1 ? answer : 0;
}

int FinishChild(Child& child) {
  // This close wakes the child. The wait below then makes sure it has exited, so its opens and
  // locks are gone when this returns.
  close(child.toChild);
  close(child.toParent);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return status;
}

TEST_F(FilesTest, LocksAndSharingBetweenProcesses) {
  Put(Path("F"), std::string(100, '-'));
  const std::string path = Path("F");
  Child child = StartChild([path] {
    FileHandle h = NoHandle;
    // The handle is not closed in the body; the open and its lock on 50 to 59 last until the child
    // exits.
    return Files().Open(path, true, h) == DosOk && Files().LockRegion(h, 50, 10) == DosOk;
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(WaitReady(child), 'r');

  FileHandle mine = OpenOk(path, true);
  EXPECT_EQ(Files().LockRegion(mine, 55, 1), DosLockViolation);
  EXPECT_EQ(Files().LockRegion(mine, 60, 1), DosOk);
  std::string bytes;
  // 45 to 54 reaches into the child's lock, while 40 to 49 stops just short of it.
  EXPECT_EQ(ReadAt(mine, 45, 10, bytes), DosLockViolation);
  EXPECT_EQ(ReadAt(mine, 40, 10, bytes), DosOk);
  FileHandle unshared = NoHandle;
  EXPECT_EQ(Files().Open(path, false, unshared), DosSharingViolation);
  EXPECT_EQ(Files().Delete(path), DosAccessDenied);

  FinishChild(child);   // its open goes with it, and so do its locks
  EXPECT_EQ(Files().LockRegion(mine, 55, 1), DosOk);
  EXPECT_EQ(ReadAt(mine, 45, 10, bytes), DosOk);
}

TEST_F(FilesTest, UnsharedOpenInAnotherProcessKeepsThisOneOut) {
  Put(Path("F"), "x");
  const std::string path = Path("F");
  Child child = StartChild([path] {
    FileHandle h = NoHandle;
    return Files().Open(path, false, h) == DosOk;
  });
  ASSERT_EQ(WaitReady(child), 'r');
  FileHandle h = NoHandle;
  // An unshared open keeps out both modes; asking for shared access does not help.
  EXPECT_EQ(Files().Open(path, true, h), DosSharingViolation);
  EXPECT_EQ(Files().Open(path, false, h), DosSharingViolation);
  FinishChild(child);
  OpenOk(path, false);
}

TEST_F(FilesTest, NameChangesRefusedWhileAnotherOpenHoldsTheFile) {
  enum Change { Delete, Rename, Create };
  struct Case { bool shared; Change change; bool readOnly; };
  const Case cases[] = {
      {true, Delete, false}, {false, Delete, false}, {true, Rename, false},
      {false, Rename, false}, {true, Create, false}, {false, Create, false},
      {true, Delete, true}, {true, Rename, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shared << " change " << c.change << " ro " << c.readOnly);
    const std::string path = Path("HELD");
    Put(path, "keep me");
    FileHandle holder = OpenOk(path, c.shared);
    // The mode changes only after the holder's open, because an ordinary user could not open a
    // 0444 file for writing.
    if (c.readOnly) {
      ASSERT_EQ(Files().SetMode(path, 0444), DosOk);
    }
    // Run twice, with the file held and then free, so that the first refusal is known to come from
    // the holder.
    auto change = [&] {
      FileHandle created = NoHandle;
      switch (c.change) {
        case Delete: return Files().Delete(path);
        case Rename: return Files().Rename(path, Path("MOVED"));
        case Create: {
          // A create over a held file answers DosAccessDenied, where a conflicting open answers
          // DosSharingViolation.
          int result = Files().Create(path, c.shared, created);
          if (created != NoHandle) Files().Close(created);
          return result;
        }
      }
      return -1;
    };
    EXPECT_EQ(change(), DosAccessDenied);
    // Matters most for Create, which empties an existing file: the holder must be noticed before
    // anything is cut.
    EXPECT_EQ(Get(path), "keep me");
    EXPECT_FALSE(std::filesystem::exists(Path("MOVED")));
    CloseOk(holder);
    EXPECT_EQ(change(), DosOk);
    // Which of the two names is left depends on the change, and remove does not mind a missing
    // file.
    std::filesystem::remove(path);
    std::filesystem::remove(Path("MOVED"));
  }
}

TEST_F(FilesTest, RenameNeverReplaces) {
  Put(Path("A"), "from");
  Put(Path("B"), "target");
  // The plain POSIX rename would silently replace B, so the layer has to refuse an existing
  // target.
  EXPECT_EQ(Files().Rename(Path("A"), Path("B")), DosAccessDenied);
  EXPECT_EQ(Get(Path("A")), "from");
  EXPECT_EQ(Get(Path("B")), "target");
  // A file's own name counts as an existing target as well.
  EXPECT_EQ(Files().Rename(Path("A"), Path("A")), DosAccessDenied);
  EXPECT_EQ(Files().Rename(Path("NONE"), Path("C")), DosFileNotFound);
  EXPECT_EQ(Files().Rename(Path("A"), Path("NODIR/C")), DosPathNotFound);
  ASSERT_EQ(Files().Rename(Path("A"), Path("C")), DosOk);
  EXPECT_FALSE(std::filesystem::exists(Path("A")));
  EXPECT_EQ(Get(Path("C")), "from");
  std::filesystem::create_directory(Path("D"));
  // A directory follows the same rule: refused over an existing file, moved to a free name.
  EXPECT_EQ(Files().Rename(Path("D"), Path("B")), DosAccessDenied);
  EXPECT_EQ(Files().Rename(Path("D"), Path("E")), DosOk);
  EXPECT_TRUE(DirectoryExists(Path("E")));
}

TEST_F(FilesTest, ReplaceFileRenamesOverTheOldFile) {
  Put(Path("NEW"), "new");
  Put(Path("OLD"), "old");
  ASSERT_EQ(Files().ReplaceFile(Path("NEW"), Path("OLD")), DosOk);
  EXPECT_EQ(Get(Path("OLD")), "new");
  EXPECT_FALSE(std::filesystem::exists(Path("NEW")));
  // NEW was used up by the first call; a missing source must leave the old file as it is.
  EXPECT_EQ(Files().ReplaceFile(Path("NEW"), Path("OLD")), DosFileNotFound);
  EXPECT_EQ(Get(Path("OLD")), "new");
}

TEST_F(FilesTest, CommitKeepsFileOpenAtItsPosition) {
  FileHandle h = CreateOk(Path("F"), true);
  ASSERT_EQ(WriteAt(h, 0, "committed"), DosOk);
  ASSERT_EQ(Files().Commit(h), DosOk);
  int64_t at = 0;
  ASSERT_EQ(Files().Seek(h, 0, 1, at), DosOk);
  // The 9 bytes of "committed" put the position at 9, and the commit must not move it.
  EXPECT_EQ(at, 9);
  EXPECT_EQ(Get(Path("F")), "committed");
}

TEST_F(FilesTest, FactsAndModes) {
  Put(Path("F"), "12345");
  ASSERT_EQ(Files().SetMode(Path("F"), 0640), DosOk);
  FileFacts byPath, byHandle;
  ASSERT_EQ(Files().Facts(Path("F"), byPath), DosOk);
  EXPECT_EQ(byPath.size, 5);
  // Only the permission bits are given; the file type is told by isDirectory.
  EXPECT_EQ(byPath.mode, 0640u);
  EXPECT_FALSE(byPath.isDirectory);
  FileHandle h = OpenOk(Path("F"), true);
  ASSERT_EQ(Files().HandleFacts(h, byHandle), DosOk);
  // Device and inode together identify a file, so the path and the handle must agree on them.
  EXPECT_EQ(byHandle.device, byPath.device);
  EXPECT_EQ(byHandle.inode, byPath.inode);
  ASSERT_EQ(Files().Facts(dir, byPath), DosOk);
  EXPECT_TRUE(byPath.isDirectory);
  EXPECT_EQ(Files().SetMode(Path("NONE"), 0644), DosFileNotFound);

  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_FALSE(DirectoryExists(Path("F")));
  EXPECT_FALSE(DirectoryExists(Path("NONE")));
  EXPECT_FALSE(DirectoryExists(""));
  int64_t total = 0, free = 0;
  ASSERT_TRUE(DiskSpace(dir, total, free));
  EXPECT_GT(total, 0);
  EXPECT_LE(free, total);
  EXPECT_FALSE(DiskSpace(Path("NONE"), total, free));
}

TEST_F(FilesTest, CurrentDirectoryIsAbsoluteWithoutTrailingSlash) {
  std::string before = CurrentDirectory();
  ASSERT_EQ(chdir((dir + "/").c_str()), 0);
  // The system reports the path with symbolic links resolved, so the comparison needs the
  // canonical form of dir.
  EXPECT_EQ(CurrentDirectory(), std::filesystem::canonical(dir).string());
  ASSERT_EQ(chdir("/"), 0);
  // For the root the slash is the whole name and has to stay.
  EXPECT_EQ(CurrentDirectory(), "/");
  // The current directory belongs to the whole process, and dir is about to be removed.
  ASSERT_EQ(chdir(before.c_str()), 0);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // The directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FilesTest, WholeFilesWrittenSafelyAndReadBack) {
  const std::string path = Path("TALWYN.CFG");
  std::string bytes;
  EXPECT_EQ(ReadWholeFile(path, bytes), DosFileNotFound);
  ASSERT_EQ(WriteWholeFileSafely(path, "first\r\n"), DosOk);
  ASSERT_EQ(ReadWholeFile(path, bytes), DosOk);
  EXPECT_EQ(bytes, "first\r\n");
  std::string big(200000, '\0');
  // Multiples of 7 modulo 256 run through all byte values, zeros and line ends included, so a text
  // conversion or a stop at a zero byte would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(WriteWholeFileSafely(path, big, 0755), DosOk);
  ASSERT_EQ(ReadWholeFile(path, bytes), DosOk);
  EXPECT_EQ(bytes, big);
  FileFacts facts;
  ASSERT_EQ(Files().Facts(path, facts), DosOk);
  EXPECT_EQ(facts.mode, 0755u);
  // Empty contents are valid: the old bytes go and an empty file stays.
  ASSERT_EQ(WriteWholeFileSafely(path, ""), DosOk);
  ASSERT_EQ(ReadWholeFile(path, bytes), DosOk);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"TALWYN.CFG"});   // no temporary left
  EXPECT_EQ(WriteWholeFileSafely(Path("NODIR/X"), "x"), DosPathNotFound);
}

TEST_F(FilesTest, ReadOnlyWholeFileCanBeRead) {
  Put(Path("TALWYN.EXE"), "program");
  ASSERT_EQ(Files().SetMode(Path("TALWYN.EXE"), 0444), DosOk);
  std::string bytes;
  // Works on a 0444 file because reading needs no write access, unlike Open.
  ASSERT_EQ(ReadWholeFile(Path("TALWYN.EXE"), bytes), DosOk);
  EXPECT_EQ(bytes, "program");
}

// Files this user may read but not write. Run as an unprivileged user: as root, in a child
// that gives its rights up first.
TEST_F(FilesTest, FilesWeMayNotWrite) {
  Put(Path("RO"), "read only");
  Put(Path("HELD"), "held");
  Put(Path("FREE"), "free");
  // Deleting and renaming need write access to the directory, not to the file, and the child runs
  // as another user.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  for (const char* name : {"RO", "HELD", "FREE"})
    ASSERT_EQ(Files().SetMode(Path(name), 0444), DosOk);
  FileHandle holder = OpenOk(Path("HELD"), true);   // root may open it read/write
  ASSERT_NE(holder, NoHandle);
  const std::string d = dir;
  auto checks = [d] {
    // Each check has its own bit, so the exit status names all that failed: 5 means the first and
    // the third.
    int failed = 0;
    FileHandle h = NoHandle;
    std::string bytes;
    if (Files().Open(d + "/RO", true, h) != DosAccessDenied) failed |= 1;
    if (ReadWholeFile(d + "/RO", bytes) != DosOk || bytes != "read only") failed |= 2;
    // HELD and FREE have the same mode. Only the open in the parent differs, so it must be the
    // reason that one is refused and the other deleted.
    if (Files().Delete(d + "/HELD") != DosAccessDenied) failed |= 4;
    if (Files().Rename(d + "/HELD", d + "/MOVED") != DosAccessDenied) failed |= 8;
    if (Files().Delete(d + "/FREE") != DosOk) failed |= 16;
    return failed;
  };
  if (getuid() != 0) {
    EXPECT_EQ(checks(), 0);
    return;
  }
  // Rights given up with setuid do not come back, so a child drops them and this process keeps its
  // own for the cleanup.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since a process that is no longer root may not change it. 100 cannot
    // be mistaken for a sum of the check bits, which is 31 at most.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(checks());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace talwyn
