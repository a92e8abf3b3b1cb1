// Positioned reads and writes, and the read-only map behind the positioned reads of a file
// opened unshared on a local disk: which files are mapped, that the map shows every write
// and never reads past the file's end, and that a fault while copying out of it (the file
// cut from outside) is answered as a plain read answers it, while every other SIGBUS still
// reaches the action that was there before.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files_fixture.h"
#include "platform/console.h"
#include "platform/files.h"
#include "support_lib/shared_directory.h"

namespace talwyn {
namespace {

int PutAt(FileHandle h, int64_t position, const std::string& bytes) {
  uint32_t done = 0;
  int result = Files().WriteAt(h, position, bytes.data(), static_cast<uint32_t>(bytes.size()), done);
  if (result == DosOk && done != bytes.size()) return -1;
  return result;
}

// What a positioned read gives: its bytes (cut to the count read), or "error N".
std::string GetAt(FileHandle h, int64_t position, uint32_t count) {
  std::string bytes(count, '?');
  uint32_t done = 0;
  if (int result = Files().ReadAt(h, position, bytes.data(), count, done))
    return "error " + std::to_string(result);
  bytes.resize(done);
  return bytes;
}

void SeekTo(FileHandle h, int64_t position) {
  int64_t at = -1;
  ASSERT_EQ(Files().Seek(h, position, 0, at), DosOk);
}

int64_t Position(FileHandle h) {
  int64_t at = -1;
  EXPECT_EQ(Files().Seek(h, 0, 1, at), DosOk);
  return at;
}

int64_t Size(FileHandle h) {
  FileFacts facts;
  EXPECT_EQ(Files().HandleFacts(h, facts), DosOk);
  return facts.size;
}

using PositionedTest = FilesTest;

TEST_F(PositionedTest, TransfersAtAPositionLeaveTheFilePositionAlone) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "unshared");
    const FileHandle h = CreateOk(Path(shared ? "S" : "U"), shared);
    uint32_t done = 0;
    ASSERT_EQ(Files().Write(h, "head", 4, done), DosOk);
    ASSERT_EQ(PutAt(h, 10, "middle"), DosOk);
    EXPECT_EQ(Position(h), 4);
    EXPECT_EQ(GetAt(h, 10, 6), "middle");
    EXPECT_EQ(GetAt(h, 12, 10), "ddle");   // short at the end, no error
    EXPECT_EQ(GetAt(h, 100, 4), "");
    EXPECT_EQ(Position(h), 4);
    // A write at the file position goes on where it was, not after the positioned ones.
    ASSERT_EQ(Files().Write(h, "+", 1, done), DosOk);
    EXPECT_EQ(GetAt(h, 0, 6), std::string("head+\0", 6));
    // A positioned write of 0 bytes sets the length there, cutting or extending.
    for (int64_t length : {int64_t{7}, int64_t{3000}, int64_t{2}}) {
      ASSERT_EQ(PutAt(h, length, ""), DosOk);
      EXPECT_EQ(Size(h), length);
      EXPECT_EQ(Position(h), 5);
    }
    EXPECT_EQ(GetAt(h, 0, 10), "he");
  }
  EXPECT_EQ(GetAt(NoHandle, 0, 1), "error 6");
  EXPECT_EQ(PutAt(4000, 0, "x"), DosInvalidHandle);
}

// Region locks of another open stop positioned transfers of a shared file before anything
// moves, as they stop transfers at the file position.
TEST_F(PositionedTest, LockedRangesStopPositionedTransfersOfASharedFile) {
  const FileHandle mine = CreateOk(Path("F"), true);
  ASSERT_EQ(PutAt(mine, 0, "0123456789"), DosOk);
  const FileHandle other = OpenOk(Path("F"), true);
  ASSERT_EQ(Files().LockRegion(other, 4, 2), DosOk);
  struct Case {
    int64_t position;
    uint32_t count;
    bool free;
  };
  for (Case c : {Case{0, 4, true}, Case{3, 2, false}, Case{5, 5, false}, Case{6, 4, true},
                 Case{0, 10, false}}) {
    SCOPED_TRACE(testing::Message() << c.position << "+" << c.count);
    hookCalls.clear();
    char buffer[10] = {'?', '?', '?', '?', '?', '?', '?', '?', '?', '?'};
    uint32_t done = 99;
    EXPECT_EQ(Files().ReadAt(mine, c.position, buffer, c.count, done),
              c.free ? DosOk : DosLockViolation);
    if (!c.free) {
      EXPECT_EQ(done, 0u);
      EXPECT_EQ(buffer[0], '?');
      EXPECT_EQ(PutAt(mine, c.position, std::string(c.count, 'w')), DosLockViolation);
      EXPECT_EQ(hookCalls, (std::vector<int>{DosLockViolation, DosLockViolation}));
    }
  }
  EXPECT_EQ(Get(Path("F")), "0123456789");
  // The own locks of an open never stop it.
  ASSERT_EQ(Files().LockRegion(mine, 0, 2), DosOk);
  EXPECT_EQ(GetAt(mine, 0, 2), "01");
  EXPECT_FALSE(IsMapped(mine));
}

// --- The map ---------------------------------------------------------------------------

class FileMapTest : public FilesTest {
 protected:
  // A file of `size` bytes ("ab..." repeating), opened unshared, read once so it is mapped.
  FileHandle MappedFile(const std::string& name, size_t size) {
    std::string bytes(size, 'a');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    Put(Path(name), bytes);
    const FileHandle h = OpenOk(Path(name), false);
    EXPECT_EQ(GetAt(h, 0, 1), "a");
    EXPECT_TRUE(IsMapped(h));
    return h;
  }
};

TEST_F(FileMapTest, OnlyFilesOpenedUnsharedAreMapped) {
  Put(Path("F"), "contents");
  const FileHandle unshared = OpenOk(Path("F"), false);
  EXPECT_FALSE(IsMapped(unshared));   // not before its first positioned read
  uint32_t done = 0;
  char buffer[8];
  ASSERT_EQ(Files().Read(unshared, buffer, 4, done), DosOk);
  EXPECT_FALSE(IsMapped(unshared));   // reads at the file position are plain reads
  const int64_t reads = FileMapWork().mappedReads;
  EXPECT_EQ(GetAt(unshared, 4, 4), "ents");
  EXPECT_TRUE(IsMapped(unshared));
  EXPECT_EQ(FileMapWork().mappedReads, reads + 1);
  CloseOk(unshared);

  const FileHandle shared = OpenOk(Path("F"), true);
  EXPECT_EQ(GetAt(shared, 0, 8), "contents");
  EXPECT_FALSE(IsMapped(shared));
  CloseOk(shared);

  // A duplicate's writes would not reach the other handle's view: neither is mapped.
  const FileHandle original = OpenOk(Path("F"), false);
  EXPECT_EQ(GetAt(original, 0, 1), "c");
  FileHandle copy = NoHandle;
  ASSERT_EQ(Files().Duplicate(original, copy), DosOk);
  handles.push_back(copy);
  EXPECT_FALSE(IsMapped(original));
  EXPECT_EQ(GetAt(copy, 0, 8), "contents");
  EXPECT_EQ(GetAt(original, 0, 8), "contents");
  EXPECT_FALSE(IsMapped(copy));
  EXPECT_FALSE(IsMapped(original));
}

// Every write through the handle shows in the view at once, and the view follows the file's
// length: past the end a read is short as a plain read is, never bytes of the view.
TEST_F(FileMapTest, TheMapShowsEveryWriteAndNeverReadsPastTheEnd) {
  const FileHandle h = MappedFile("F", 100);
  ASSERT_EQ(PutAt(h, 10, "NEW"), DosOk);
  EXPECT_EQ(GetAt(h, 9, 5), "jNEWn");
  uint32_t done = 0;
  SeekTo(h, 100);
  ASSERT_EQ(Files().Write(h, "tail", 4, done), DosOk);   // at the file position
  EXPECT_EQ(GetAt(h, 98, 10), "uvtail");
  // Cut inside the last page: the bytes past the new end are gone, not zeros.
  ASSERT_EQ(PutAt(h, 50, ""), DosOk);
  EXPECT_EQ(GetAt(h, 48, 10), "wx");
  EXPECT_EQ(GetAt(h, 50, 1), "");
  // Extended by a write of 0 bytes: zeros up to the new end.
  ASSERT_EQ(PutAt(h, 60, ""), DosOk);
  EXPECT_EQ(GetAt(h, 48, 20), "wx" + std::string(10, '\0'));
  // A write at the file position of 0 bytes cuts there too.
  SeekTo(h, 5);
  ASSERT_EQ(Files().Write(h, "", 0, done), DosOk);
  EXPECT_EQ(GetAt(h, 0, 10), "abcde");
  EXPECT_TRUE(IsMapped(h));
}

TEST_F(FileMapTest, TheMapFollowsTheFileAsItGrows) {
  const FileHandle h = MappedFile("F", 10);
  const int64_t maps = FileMapWork().maps;
  // Far past the reach of the first view (over twice the length, at least 1 MiB).
  std::string block(64 * 1024, 'z');
  for (int i = 0; i < 64; ++i) {
    block[0] = static_cast<char>('A' + i % 26);
    ASSERT_EQ(PutAt(h, 10 + int64_t(i) * 65536, block), DosOk);
  }
  const int64_t end = 10 + 64 * 65536;
  EXPECT_EQ(GetAt(h, end - 65536, 3), "Lzz");
  EXPECT_EQ(GetAt(h, end - 2, 8), "zz");
  EXPECT_EQ(GetAt(h, 0, 11), "abcdefghijA");
  EXPECT_TRUE(IsMapped(h));
  EXPECT_GT(FileMapWork().maps, maps);
  EXPECT_EQ(FileMapWork().faults, 0);
}

// Someone outside the program cuts the file under the map: the read that meets the missing
// pages ends short (as a plain read does), the process goes on, and the handle is read the
// plain way from then on.
TEST_F(FileMapTest, AFileCutFromOutsideGivesAShortReadNotACrash) {
  const FileHandle h = MappedFile("F", 64 * 1024);
  EXPECT_EQ(GetAt(h, 40000, 3), "mno");   // 40000 is 12 past a multiple of 26
  ASSERT_EQ(::truncate(Path("F").c_str(), 100), 0);
  const int64_t faults = FileMapWork().faults;
  EXPECT_EQ(GetAt(h, 40000, 10), "");
  EXPECT_EQ(FileMapWork().faults, faults + 1);
  EXPECT_FALSE(IsMapped(h));
  EXPECT_EQ(GetAt(h, 98, 10), "uv");
  EXPECT_FALSE(IsMapped(h));
  // The rest of the program still has its handler: another file maps and reads.
  const FileHandle other = MappedFile("G", 10);
  EXPECT_EQ(GetAt(other, 0, 20), "abcdefghij");
}

// The fault layer sees every positioned transfer as a read or write of its plan; held
// images are what positioned reads see, and once committed the view reads the file at its
// committed length.
TEST_F(FileMapTest, TheFaultLayerSeesEveryPositionedTransfer) {
  const FileHandle h = MappedFile("F", 100);
  FaultPlan plan;
  plan.failWriteNumber = 2;
  plan.failReadNumber = 2;
  InstallFaultFiles(plan);
  EXPECT_EQ(PutAt(h, 0, "A"), DosOk);
  EXPECT_EQ(PutAt(h, 1, "B"), DosDiskFull);
  EXPECT_EQ(GetAt(h, 0, 2), "Ab");
  EXPECT_EQ(GetAt(h, 0, 2), "error 31");
  EXPECT_EQ(FaultWritesSeen(), 2);
  EXPECT_EQ(FaultReadsSeen(), 2);
  RemoveFaultFiles();

  FaultPlan hold;
  hold.holdUncommitted = true;
  InstallFaultFiles(hold);
  ASSERT_EQ(PutAt(h, 20, ""), DosOk);       // cut, held in memory
  ASSERT_EQ(PutAt(h, 2, "held"), DosOk);
  EXPECT_EQ(GetAt(h, 0, 100), "Abheldghijklmnopqrst");
  EXPECT_EQ(Get(Path("F")).size(), 100u);   // nothing on the disk yet
  ASSERT_EQ(Files().Commit(h), DosOk);
  RemoveFaultFiles();
  EXPECT_EQ(GetAt(h, 0, 100), "Abheldghijklmnopqrst");
  EXPECT_EQ(Get(Path("F")), "Abheldghijklmnopqrst");
}

// The exit status of a child that runs body (a failed step exits with a status of 10 or
// more), or 128 and the signal that ended it.
template <typename Body>
int ChildStatus(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);   // a fault handed round in a loop ends the child, not the test run
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

volatile sig_atomic_t busSignals = 0;
void OnBusCount(int) { busSignals = busSignals + 1; }
void OnBusExit42(int) { ::_exit(42); }
void OnBusExit43(int) { ::_exit(43); }

void Catch(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

// The SIGBUS handler of the maps is SIGBUS's action only while a view exists, and every
// signal that is not a fault of a copy out of a view goes to the action it replaced.
TEST_F(FileMapTest, OtherBusErrorsReachThePreviousAction) {
  EXPECT_EQ(ChildStatus([&] {
              Catch(OnBusExit42);
              const FileHandle h = MappedFile("F", 64 * 1024);
              struct sigaction now {};
              sigaction(SIGBUS, nullptr, &now);
              if (now.sa_handler == OnBusExit42) return 10;   // the maps' handler is in place
              // A fault of the program's own, outside any copy out of a view.
              const int fd = ::open(Path("F").c_str(), O_RDONLY);
              auto* bytes = static_cast<volatile char*>(
                  ::mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0));
              if (bytes == MAP_FAILED || ::ftruncate(h, 0) != 0) return 11;
              return 12 + bytes[40000] * 0;
            }),
            42);
  // An action put over the maps' handler while a view exists (a console started late) is
  // stepped over by the next view: a file cut under it still gives a short read.
  EXPECT_EQ(ChildStatus([&] {
              MappedFile("F", 10);
              Catch(OnBusExit43);
              const FileHandle g = MappedFile("G", 64 * 1024);
              if (::truncate(Path("G").c_str(), 100) != 0) return 10;
              return GetAt(g, 40000, 10) == "" ? 0 : 11;
            }),
            0);

  // A SIGBUS sent by someone goes to the action before, which may return; the maps' handler
  // is back for the next read.
  EXPECT_EQ(ChildStatus([&] {
              Catch(OnBusCount);
              const FileHandle g = MappedFile("G", 64 * 1024);
              raise(SIGBUS);
              if (busSignals != 1) return 10;
              if (::truncate(Path("G").c_str(), 100) != 0) return 11;
              return GetAt(g, 40000, 10) == "" ? 0 : 12;
            }),
            0);
  // The mail program installs the terminal's crash handlers first: a file cut under a view
  // is a short read, and a fault of the program's own still goes the terminal's way out
  // and on to the action before it.
  EXPECT_EQ(ChildStatus([&] {
              Catch(OnBusExit42);
              InstallTerminalConsole();
              const FileHandle g = MappedFile("G", 64 * 1024);
              if (::truncate(Path("G").c_str(), 100) != 0) return 10;
              if (GetAt(g, 40000, 10) != "") return 11;
              const FileHandle h = MappedFile("F", 64 * 1024);
              const int fd = ::open(Path("F").c_str(), O_RDONLY);
              auto* bytes = static_cast<volatile char*>(
                  ::mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0));
              if (bytes == MAP_FAILED || ::ftruncate(h, 0) != 0) return 12;
              return 13 + bytes[40000] * 0;
            }),
            42);

  // With the last view gone the previous action is back as it was.
  struct sigaction before {};
  sigaction(SIGBUS, nullptr, &before);
  const FileHandle h = MappedFile("F", 10);
  struct sigaction during {};
  sigaction(SIGBUS, nullptr, &during);
  EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
  CloseOk(h);
  struct sigaction after {};
  sigaction(SIGBUS, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
}

// --- Never a network file ----------------------------------------------------------------

class FileMapSharingTest : public ::testing::TestWithParam<Sharing> {
 protected:
  void SetUp() override {
    ResetFileLayer();
    TALWYN_MAKE_SHARED_DIRECTORY(GetParam(), "talwyn-map", dir);
  }
  void TearDown() override {
    for (FileHandle h : handles) Files().Close(h);
    ResetFileLayer();
    RemoveSharedDirectory(dir);
  }
  SharedDirectory dir;
  std::vector<FileHandle> handles;
};

// On a file system whose clients cache on their own another machine may change the file
// whatever its sharing mode says here: its reads go to the server, never to a map.
TEST_P(FileMapSharingTest, AFileOnANetworkFileSystemIsNeverMapped) {
  FileHandle h = NoHandle;
  ASSERT_EQ(Files().Create(dir.first + "F.DAT", false, h), DosOk);
  handles.push_back(h);
  ASSERT_EQ(PutAt(h, 0, "bytes"), DosOk);
  EXPECT_EQ(GetAt(h, 0, 5), "bytes");
  EXPECT_EQ(IsMapped(h), GetParam() == Sharing::OneDisk);
}

INSTANTIATE_TEST_SUITE_P(Sharing, FileMapSharingTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

}  // namespace
}  // namespace talwyn
