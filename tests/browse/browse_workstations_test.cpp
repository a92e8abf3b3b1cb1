// The browser beside a second workstation (a separate process on the same store, on one disk
// or through the other mount of the test bed): entries the other one adds or removes while
// the browse waits for a key appear or vanish at the next fill of the window, and a record
// the other one holds locked shows the placeholder and cannot be selected until the lock is
// gone.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "browse/browse_fixture.h"
#include "net/net.h"
#include "platform/netware.h"
#include "support_lib/shared_directory.h"

namespace talwyn::browsetest {
namespace {

using Rows = std::vector<std::string>;
// A second workstation: a forked process that runs a body and ends with its result,
// without running this process's exit handlers. report is the write end of a pipe the
// parent reads through reportFd.
struct Child {
  int pid = -1;
  int reportFd = -1;
};

Child StartChild(const std::function<int(int report)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const int pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int rc = 255;
    try {
      rc = body(fds[1]);
    } catch (...) {
    }
    _exit(rc);
  }
  close(fds[1]);
  return Child{pid, fds[0]};
}

// The child's exit code, or 128 + the signal that ended it.
int WaitChild(Child& child) {
  if (child.pid <= 0) return -1;
  close(child.reportFd);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

const std::string Locked = "**   **   **   **   **   **";   // what the painter shows

// A fresh engine in this process, running as workstation ws of an MS-Net network.
bool BeWorkstation(int ws) {
  ResetNetState();
  ResetEngineForTests();
  InstallShell(NoShell());
  SetHeapBudget(DefaultHeapBudget);
  StartEngine();
  setenv("WORKSTATION", std::to_string(ws).c_str(), 1);
  SetRequestedNetworkType(NetMsNet);
  StartNetwork(true);
  if (!EngineOk()) return false;
  BuildPagestack(HeapFreeTotal() - 200000);
  return EngineOk();
}

bool AddShared(Fileblock* f, const std::string& name) { return AddNamed(f, name) != 0; }
bool RemoveShared(Fileblock* f, const std::string& name) { return RemoveNamed(f, name); }

class BrowseWorkstationsTest : public VirtualScreenTest,
                               public ::testing::WithParamInterface<Sharing> {
 protected:
  void SetUp() override {
    VirtualScreenTest::SetUp();
    TALWYN_MAKE_SHARED_DIRECTORY(GetParam(), "talwyn-browse", dir);
    unsetenv("WORKSTATION");
    ASSERT_TRUE(BeWorkstation(1)) << EngineError();
    ResetBrowseSettings();
    ResetBrowserKeys();
    // As the mail program on a network: Readlocks on, the range ends not remembered.
    BrowseReadlocks() = true;
    BrowseScrollStep() = 4;
    name = dir.first + "SHARED";
    otherName = dir.second + "SHARED";
    CreateSharedFileblock(f, name, RecordSize, 2, MakeIndexSpecification({{10, 0}, {10, 1}}));
    ASSERT_TRUE(EngineOk()) << EngineError();
    CloseSharedFileblock(f);
    OpenSharedFileblock(f, name);
    ASSERT_TRUE(EngineOk()) << EngineError();
  }
  void TearDown() override {
    for (Child& c : children) {
      if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        WaitChild(c);
      }
    }
    RemoveFaultFiles();
    if (f) CloseSharedFileblock(f);
    FreePagestack();
    ResetNetState();
    ResetEngineForTests();
    InstallShell(NoShell());
    unsetenv("WORKSTATION");
    ResetBrowseSettings();
    RemoveSharedDirectory(dir);
    VirtualScreenTest::TearDown();
  }

  void AddSeries(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(AddShared(f, SeriesName(prefix, i)));
  }

  // Runs body as workstation 2 on the same store, to its end.
  void OtherWorkstation(const std::function<bool(Fileblock*)>& body) {
    Child child = StartChild([&](int) {
      if (!BeWorkstation(2)) return 2;
      Fileblock* g = nullptr;
      OpenSharedFileblock(g, otherName);
      if (!EngineOk()) return 3;
      const bool done = body(g);
      CloseSharedFileblock(g);
      return done ? 0 : 1;
    });
    EXPECT_EQ(WaitChild(child), 0);
  }

  int32_t RecordOf(const std::string& key) {
    int32_t r = 0;
    SharedKeyFindExact(f, NameIndex, r, key);
    EXPECT_TRUE(EngineOk()) << EngineError();
    return r;
  }

  // Another program locks a record's bytes in the data file until released.
  void HoldRecordLock(int32_t record) {
    ASSERT_EQ(pipe(release), 0);
    const std::string dataPath = otherName + ".DAT";
    Child holder = StartChild([&](int report) {
      close(release[1]);
      FileHandle h = NoHandle;
      if (Files().Open(dataPath, true, h) != DosOk) return 2;
      if (Files().LockRegion(h, int64_t(record) * RecordSize, RecordSize) != DosOk) return 3;
      if (write(report, "locked\n", 7) != 7) return 4;
      char c;
      while (read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      Files().Close(h);
      return 0;
    });
    close(release[0]);
    children.push_back(holder);
    char line[8] = {};
    ASSERT_EQ(read(holder.reportFd, line, 7), 7);
    ASSERT_EQ(std::string(line, 6), "locked");
  }
  void ReleaseRecordLock() {
    ASSERT_EQ(write(release[1], "x", 1), 1);
    close(release[1]);
    EXPECT_EQ(WaitChild(children.back()), 0);
  }

  SharedDirectory dir;
  int release[2] = {-1, -1};
  std::string name, otherName;   // the store as this workstation and the other one see it
  Fileblock* f = nullptr;
  std::vector<Child> children;
};

TEST_P(BrowseWorkstationsTest, EntryAddedElsewhereShowsAtTheNextFill) {
  AddSeries("K", 20);
  BrowseRun run = RunBrowse(
      f, {Down, Down, Plus, Down}, Start{},
      {{1, [&] { OtherWorkstation([](Fileblock* g) { return AddShared(g, "K000A"); }); }}});
  ASSERT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.shown[2].rows, Padded(Names("K", 0, 14), 14)) << "moving shows no change";
  EXPECT_EQ(run.shown[3].rows,
            Rows({"K000A", "K001", "K002", "K003", "K004", "K005", "K006", "K007", "K008",
                  "K009", "K010", "K011", "K012", "K013"}));
  EXPECT_EQ(run.shown[3].highlighted, 3) << "the entry stays on its row";
  EXPECT_EQ(run.Last().highlighted, 4);
}

TEST_P(BrowseWorkstationsTest, EntryRemovedElsewhereVanishesWhenScrolledPast) {
  AddSeries("K", 30);
  // The other workstation removes an entry below the window and one inside it.
  std::vector<Key> keys = Repeat(Down, 13) + std::vector<Key>{Down, Plus};
  BrowseRun run = RunBrowse(f, keys, Start{}, {{0, [&] {
                                                 OtherWorkstation([](Fileblock* g) {
                                                   return RemoveShared(g, "K015") &&
                                                          RemoveShared(g, "K005");
                                                 });
                                               }}});
  ASSERT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.shown[13].rows, Padded(Names("K", 0, 14), 14)) << "not filled yet";
  // Down at the bottom scrolls by the step: K014, K016, K017, K018 come in.
  EXPECT_EQ(run.shown[14].rows,
            Rows({"K004", "K005", "K006", "K007", "K008", "K009", "K010", "K011", "K012",
                  "K013", "K014", "K016", "K017", "K018"}));
  EXPECT_EQ(run.shown[14].highlighted, 11);
  // The refresh rebuilds the whole window: K005 is gone too.
  EXPECT_EQ(run.Last().rows,
            Rows({"K003", "K004", "K006", "K007", "K008", "K009", "K010", "K011", "K012",
                  "K013", "K014", "K016", "K017", "K018"}));
  EXPECT_EQ(run.Last().highlighted, 11);
}

TEST_P(BrowseWorkstationsTest, LockedRecordShowsPlaceholderAndCannotBeSelected) {
  AddSeries("K", 5);
  const int32_t lockedRecord = RecordOf("K002");
  HoldRecordLock(lockedRecord);
  Start start;
  start.escape = false;
  BrowseRun run = RunBrowse(f, {Down, Down, Enter, Plus, Enter}, start,
                            {{3, [&] { ReleaseRecordLock(); }}});
  EXPECT_EQ(run.shown[0].rows, Padded({"K000", "K001", Locked, "K003", "K004"}, 14));
  EXPECT_EQ(callbacks.lockedBuilds, 1);
  EXPECT_EQ(run.shown[3].highlighted, 3) << "Enter on the placeholder did nothing";
  EXPECT_EQ(run.shown[3].rows, run.shown[0].rows);
  EXPECT_EQ(run.shown[4].rows, Padded(Names("K", 0, 5), 14)) << "+ rebuilt the window";
  EXPECT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.command, 2);
  EXPECT_EQ(run.key, "K002");
  EXPECT_EQ(run.recordNumber, lockedRecord);
  EXPECT_EQ(run.record, NameRecord("K002"));
}

TEST_P(BrowseWorkstationsTest, RecordLockedAfterTheFillRefreshesOnSelect) {
  AddSeries("K", 5);
  const int32_t lockedRecord = RecordOf("K002");
  Start start;
  start.escape = false;
  BrowseRun run = RunBrowse(f, {Down, Down, Enter, Plus, Enter}, start,
                            {{2, [&] { HoldRecordLock(lockedRecord); }},
                             {3, [&] { ReleaseRecordLock(); }}});
  EXPECT_EQ(run.shown[2].rows, Padded(Names("K", 0, 5), 14));
  EXPECT_EQ(run.shown[3].rows, Padded({"K000", "K001", Locked, "K003", "K004"}, 14))
      << "the select met the lock and showed the window anew";
  EXPECT_EQ(run.shown[3].highlighted, 3);
  EXPECT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.key, "K002");
  EXPECT_EQ(run.record, NameRecord("K002"));
}

// Region locks taken through the file layer while a browse runs.
int lockCalls = 0;
int (*realLockRegion)(FileHandle, int64_t, int64_t) = nullptr;
int CountingLockRegion(FileHandle handle, int64_t start, int64_t length) {
  ++lockCalls;
  return realLockRegion(handle, start, length);
}

TEST_P(BrowseWorkstationsTest, OneReadlockForTheFillAndOneForTheRecords) {
  AddSeries("K", 30);
  for (bool readlocks : {true, false}) {
    SCOPED_TRACE(readlocks ? "Readlocks" : "temporary Readlocks");
    BrowseReadlocks() = readlocks;
    realLockRegion = Files().LockRegion;
    Files().LockRegion = CountingLockRegion;
    lockCalls = 0;
    BrowseRun run = RunBrowse(f, {}, Start{});
    Files().LockRegion = realLockRegion;
    ASSERT_EQ(run.result, BrowseEnded);
    EXPECT_EQ(run.shown[0].rows, Names("K", 0, 14));
    if (readlocks) {
      EXPECT_EQ(lockCalls, 2);
    } else {
      // Every step and every record read takes a temporary Readlock of its own.
      EXPECT_GE(lockCalls, 28);
    }
  }
}

TEST_P(BrowseWorkstationsTest, LockConflictWithinTheRetriesIsNotSeen) {
  AddSeries("K", 5);
  struct {
    bool readlocks;
    uint16_t retries;
    int16_t result;
  } cases[] = {
      {true, 50, BrowseEnded},
      {true, 1, BrowseEnded},   // the fill goes on under its steps' own Readlocks
      {false, 50, BrowseEnded},
      {false, 1, BrowseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.retries) + (c.readlocks ? " Readlocks" : ""));
    BrowseReadlocks() = c.readlocks;
    BrowseRetries() = c.retries;
    FaultPlan plan;
    plan.failLockNumber = 1;   // the first lock taken meets another workstation's
    InstallFaultFiles(plan);
    BrowseRun run = RunBrowse(f, {}, Start{});
    EXPECT_TRUE(FaultInjected());
    RemoveFaultFiles();
    EXPECT_EQ(run.result, c.result);
    if (c.result == BrowseEnded) {
      EXPECT_EQ(run.shown[0].rows, Padded(Names("K", 0, 5), 14));
    } else {
      EXPECT_EQ(EngineErrorClass(), 2) << EngineError();
      while (PendingKeys() > 0) ReadKey();
    }
  }
}

TEST_P(BrowseWorkstationsTest, ExclusiveLockOutlastingTheRetriesEndsTheBrowse) {
  AddSeries("K", 5);
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  Child holder = StartChild([&](int report) {
    close(release[1]);
    if (!BeWorkstation(2)) return 2;
    Fileblock* g = nullptr;
    OpenSharedFileblock(g, otherName);
    if (!EngineOk()) return 3;
    TakeFileblockLock(g);
    if (!EngineOk()) return 4;
    if (write(report, "locked\n", 7) != 7) return 5;
    char c;
    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    DropFileblockLock(g);
    CloseSharedFileblock(g);
    return 0;
  });
  close(release[0]);
  children.push_back(holder);
  char line[8] = {};
  ASSERT_EQ(read(holder.reportFd, line, 7), 7);

  BrowseRun run = RunBrowse(f, {}, Start{});
  EXPECT_EQ(run.result, BrowseFailed);
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineErrorClass(), 2) << EngineError() << ": a conflict the caller may retry";
  while (PendingKeys() > 0) ReadKey();

  ASSERT_EQ(write(release[1], "x", 1), 1);
  close(release[1]);
  EXPECT_EQ(WaitChild(children.back()), 0);
  run = RunBrowse(f, {}, Start{});
  EXPECT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.shown[0].rows, Padded(Names("K", 0, 5), 14));
}

INSTANTIATE_TEST_SUITE_P(Sharing, BrowseWorkstationsTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

}  // namespace
}  // namespace talwyn::browsetest
