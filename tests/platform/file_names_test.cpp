// Names and the files they name: create only when new, opens that meet a rename or delete
// of another process, the facts of a file deleted while open, and the directory syncs that
// make new, renamed and removed entries last.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/files_fixture.h"

namespace talwyn {
namespace {

TEST_F(FilesTest, CreateNewOnlyWhenTheNameIsFree) {
  const std::string path = Path("NEW");
  FileHandle h = NoHandle;
  ASSERT_EQ(Files().CreateNew(path, true, h), DosOk);
  handles.push_back(h);
  EXPECT_EQ(WriteAt(h, 0, "first"), DosOk);
  FileHandle again = NoHandle;
  EXPECT_EQ(Files().CreateNew(path, true, again), DosAlreadyExists);
  EXPECT_EQ(again, NoHandle);
  EXPECT_EQ(Files().CreateNew(path, false, again), DosAlreadyExists);
  EXPECT_EQ(Get(path), "first");
  EXPECT_TRUE(hookCalls.empty()) << "a taken name is an answer, not a critical error";
  // It was opened shared: another shared open joins it, an unshared one is kept out.
  OpenOk(path, true);
  EXPECT_EQ(Files().Open(path, false, again), DosSharingViolation);
  EXPECT_EQ(Files().CreateNew(Path("NODIR/NEW"), true, again), DosPathNotFound);
}

// A child process that runs body as often as it can until the parent closes its pipe.
struct Churner {
  pid_t pid = -1;
  int stop = -1;
};
template <typename Body>
Churner StartChurner(Body body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[1]);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    char c;
    while (read(pipeFds[0], &c, 1) < 0 && errno == EAGAIN) {
      body();
      usleep(20);   // changes one after the other, as programs make them
    }
    _exit(0);
  }
  close(pipeFds[0]);
  return {pid, pipeFds[1]};
}
void StopChurner(Churner& c) {
  close(c.stop);
  waitpid(c.pid, nullptr, 0);
}

// What the file layer does before it renames or deletes a name, without the directory
// syncs (which would slow the other process down too much to meet the opens): mark the name
// as changing, make sure no open holds the file, then change it.
bool TakeNameForChange(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = NameChangeOffset;
  request.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &request) == 0) {
    struct flock probe = request;
    probe.l_start = SharingSentinelOffset;
    if (fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK) return true;
  }
  ::close(fd);
  return false;
}
void NewFileAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// Opens of path, as often as given, while another process runs churn: how many opened,
// how many of those held a file other than the one path names, how many were refused.
struct OpenCounts {
  int opened = 0, strays = 0, refused = 0;
};
template <typename Churn>
OpenCounts OpenWhileChurning(const std::string& path, int opens, Churn churn) {
  OpenCounts counts;
  Churner churner = StartChurner(churn);
  if (churner.pid <= 0) return counts;
  for (int i = 0; i < opens; ++i) {
    FileHandle h = NoHandle;
    const int result = Files().Open(path, true, h);
    if (result != DosOk) {
      if (result != DosFileNotFound) ++counts.refused;
      continue;
    }
    ++counts.opened;
    FileFacts held, named;
    const bool same = Files().HandleFacts(h, held) == DosOk && held.links > 0 &&
                      Files().Facts(path, named) == DosOk && named.inode == held.inode &&
                      named.device == held.device;
    if (!same) ++counts.strays;
    Files().Close(h);
  }
  StopChurner(churner);
  return counts;
}

// While another process keeps putting a new file in the place of the old one (renamed
// away, as a rebuild's save copy, or deleted) as fast as it can, every open that succeeds
// holds the file its path names, and keeps it: the name cannot change under it.
TEST_F(FilesTest, AnOpenThatMeetsARenameOrDeleteHoldsTheNamedFile) {
  const std::string path = Path("MAIL.DAT"), save = Path("MAIL.SAV");
  struct Case {
    const char* what;
    void (*churn)(const std::string& path, const std::string& save);
  };
  const Case cases[] = {
      {"renamed away, a new one made",
       [](const std::string& p, const std::string& s) {
         int fd = -1;
         if (!TakeNameForChange(p, fd)) return;
         ::unlink(s.c_str());
         if (::rename(p.c_str(), s.c_str()) == 0) NewFileAt(p);
         ::close(fd);
       }},
      {"deleted, a new one made",
       [](const std::string& p, const std::string&) {
         int fd = -1;
         if (!TakeNameForChange(p, fd)) return;
         if (::unlink(p.c_str()) == 0) NewFileAt(p);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, "data");
    const OpenCounts counts = OpenWhileChurning(path, 10000, [&] { c.churn(path, save); });
    EXPECT_GT(counts.opened, 0);
    EXPECT_EQ(counts.strays, 0) << "of " << counts.opened << " opens";
  }
}

// The same through the file layer's own rename, delete and create: an open that meets one
// of them waits for it and opens the new file; none is refused.
TEST_F(FilesTest, ARenameOrDeleteNeverFailsAnOpen) {
  const std::string path = Path("MAIL.DAT"), save = Path("MAIL.SAV");
  struct Case {
    const char* what;
    void (*churn)(const std::string& path, const std::string& save);
  };
  const Case cases[] = {
      {"renamed away, a new one made",
       [](const std::string& p, const std::string& s) {
         Files().Delete(s);
         FileHandle h = NoHandle;
         if (Files().Rename(p, s) == DosOk && Files().CreateNew(p, true, h) == DosOk)
           Files().Close(h);
       }},
      {"deleted, a new one made",
       [](const std::string& p, const std::string&) {
         FileHandle h = NoHandle;
         if (Files().Delete(p) == DosOk && Files().CreateNew(p, true, h) == DosOk)
           Files().Close(h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(path, "data");
    const OpenCounts counts = OpenWhileChurning(path, 5000, [&] { c.churn(path, save); });
    EXPECT_GT(counts.opened, 0);
    EXPECT_EQ(counts.strays, 0);
    EXPECT_EQ(counts.refused, 0) << "of " << counts.opened << " opens";
  }
}

TEST_F(FilesTest, AFileDeletedWhileOpenHasNoLinks) {
  const std::string path = Path("GONE");
  Put(path, "x");
  FileHandle h = OpenOk(path, true);
  FileFacts facts;
  ASSERT_EQ(Files().HandleFacts(h, facts), DosOk);
  EXPECT_EQ(facts.links, 1u);
  ASSERT_EQ(::unlink(path.c_str()), 0);   // as a program outside the system does
  ASSERT_EQ(Files().HandleFacts(h, facts), DosOk);
  EXPECT_EQ(facts.links, 0u);
}

// Every entry made, renamed or removed is synced before the call returns (both directories
// of a rename between two); truncating an existing file or a refused change syncs nothing.
TEST_F(FilesTest, DirectoryEntriesThatChangeAreSynced) {
  std::filesystem::create_directory(Path("OTHER"));
  Put(Path("OLD"), "x");
  FileHandle held = OpenOk(Path("OLD"), true);
  struct Case {
    const char* what;
    int (*change)(const std::string& dir);
    int result, syncs;
  };
  const Case cases[] = {
      {"create of a new file",
       [](const std::string& d) {
         FileHandle h = NoHandle;
         const int r = Files().Create(d + "/A", false, h);
         Files().Close(h);
         return r;
       },
       DosOk, 1},
      {"create over an existing file",
       [](const std::string& d) {
         FileHandle h = NoHandle;
         const int r = Files().Create(d + "/A", false, h);
         Files().Close(h);
         return r;
       },
       DosOk, 0},
      {"create only when new",
       [](const std::string& d) {
         FileHandle h = NoHandle;
         const int r = Files().CreateNew(d + "/B", true, h);
         Files().Close(h);
         return r;
       },
       DosOk, 1},
      {"create only when new of a taken name",
       [](const std::string& d) {
         FileHandle h = NoHandle;
         return Files().CreateNew(d + "/B", true, h);
       },
       DosAlreadyExists, 0},
      {"rename in one directory",
       [](const std::string& d) { return Files().Rename(d + "/A", d + "/C"); }, DosOk, 1},
      {"rename into another directory",
       [](const std::string& d) { return Files().Rename(d + "/C", d + "/OTHER/C"); }, DosOk,
       2},
      {"refused rename", [](const std::string& d) { return Files().Rename(d + "/OLD", d + "/D"); },
       DosAccessDenied, 0},
      {"delete", [](const std::string& d) { return Files().Delete(d + "/B"); }, DosOk, 1},
      {"delete of a missing file", [](const std::string& d) { return Files().Delete(d + "/B"); },
       DosFileNotFound, 0},
  };
  for (const Case& c : cases) {
    const int before = DirectorySyncsSeen();
    EXPECT_EQ(c.change(dir), c.result) << c.what;
    EXPECT_EQ(DirectorySyncsSeen() - before, c.syncs) << c.what;
  }
  CloseOk(held);
}

}  // namespace
}  // namespace talwyn
