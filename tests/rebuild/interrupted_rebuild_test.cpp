// A rebuild that stops part way never loses a record: the rebuilding process is killed at
// chosen points of both phases, or a file operation fails there, and the next rebuild
// brings back every live record of the original exactly once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/drivers.h"
#include "platform/console.h"
#include "rebuild/rebuild.h"
#include "rebuild_fixture.h"

namespace talwyn::rebuildtest {
namespace {

struct StopPoint {
  int16_t key;      // 0: the copy, k: building index k
  int32_t record;   // records read (copy) or record number (index)
};
void PrintTo(const StopPoint& p, std::ostream* os) {
  *os << "key " << p.key << " record " << p.record;
}
StopPoint stopAt;
void (*stopAction)() = nullptr;

// Progress comes every few records: the first report at or past the point.
void StopThere(int16_t key, int32_t read, int32_t, const uint8_t*, int32_t) {
  if (key == stopAt.key && read >= stopAt.record && stopAction) stopAction();
}

void KillSelf() { ::kill(::getpid(), SIGKILL); }

// Runs the rebuild in a child process that kills itself at the stop point.
int RebuildKilledAt(const std::string& name, StopPoint point) {
  stopAt = point;
  stopAction = KillSelf;
  Rebuild().RebuildProgress = StopThere;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ReconstructFileblock(name, MailLength, 2, MailKeys(), MailKey);
    ::_exit(EngineOk() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Rebuild().RebuildProgress = nullptr;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

class InterruptedRebuildTest : public RebuildTest,
                               public ::testing::WithParamInterface<StopPoint> {};

TEST_P(InterruptedRebuildTest, KilledRebuildLosesNoRecord) {
  const std::vector<StoreRecord> records = MixedMail(300);
  const std::vector<std::string> live = LiveBytes(records);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  const std::string original = FileBytes(Path("DAT"));

  const StopPoint point = GetParam();
  ASSERT_EQ(RebuildKilledAt(name, point), 128 + SIGKILL);

  if (point.key == 0) {
    // The old data file waits, whole, as the save copy.
    EXPECT_EQ(FileBytes(Path("SAV")), original);
  } else {
    EXPECT_FALSE(Exists(Path("SAV")));
  }
  // What was left behind is never taken for a sound store.
  EXPECT_EQ(OpenOutcome(), 10010);

  // A second interruption of the next attempt changes nothing of that.
  ASSERT_EQ(RebuildKilledAt(name, point), 128 + SIGKILL);
  if (point.key == 0) {
    EXPECT_EQ(FileBytes(Path("SAV")), original);
  }

  RebuildMail();
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), live);
  EXPECT_EQ(OpenOutcome(), 0);
}

// The program ending in the middle of a rebuild (Escape in an error box, an end signal)
// runs the engine's exit step, which must leave the half-built store as a killed process
// leaves it: still marked, so that the next start offers the rebuild again.
void EndProgram() { ExitProgram(0); }

TEST_P(InterruptedRebuildTest, ProgramEndDuringTheRebuildLeavesTheStoreMarked) {
  const std::vector<StoreRecord> records = MixedMail(300);
  const std::vector<std::string> live = LiveBytes(records);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);

  stopAt = GetParam();
  stopAction = EndProgram;
  Rebuild().RebuildProgress = StopThere;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The engine as the mail program starts it, with its exit step linked.
    FreePagestack();
    SetHeapBudget(DefaultHeapBudget);
    StartEngine();
    BuildPagestack(HeapFreeTotal() - 20000);
    ReconstructFileblock(name, MailLength, 2, MailKeys(), MailKey);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Rebuild().RebuildProgress = nullptr;
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the program ended from the progress display";
  EXPECT_EQ(OpenOutcome(), 10010);

  RebuildMail();
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), live);
  EXPECT_EQ(OpenOutcome(), 0);
}

INSTANTIATE_TEST_SUITE_P(StopPoints, InterruptedRebuildTest,
                         ::testing::Values(StopPoint{0, 1}, StopPoint{0, 150},
                                           StopPoint{0, 300}, StopPoint{1, 1},
                                           StopPoint{1, 100}, StopPoint{1, 200},
                                           StopPoint{2, 50}, StopPoint{2, 180},
                                           StopPoint{2, 200}));

// A file operation that fails part way ends the run with its code; the store is left for
// the next attempt, which finds every record.
struct FailurePoint {
  StopPoint at;
  bool failRead;   // else the next write fails
};
void PrintTo(const FailurePoint& p, std::ostream* os) {
  PrintTo(p.at, os);
  *os << (p.failRead ? " read fails" : " write fails");
}
FaultPlan plan;
void InjectFault() {
  InstallFaultFiles(plan);
  stopAction = nullptr;
}

class FailedRebuildTest : public RebuildTest,
                          public ::testing::WithParamInterface<FailurePoint> {};

TEST_P(FailedRebuildTest, FailedRebuildKeepsEveryRecordForTheNextAttempt) {
  // Large enough that the copy reports before its end.
  const std::vector<StoreRecord> records = MixedMail(600);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  const std::string original = FileBytes(Path("DAT"));

  const FailurePoint p = GetParam();
  plan = FaultPlan{};
  if (p.failRead) plan.failReadNumber = 1;
  else plan.failWriteNumber = 1;
  stopAt = p.at;
  stopAction = InjectFault;
  Rebuild().RebuildProgress = StopThere;
  RebuildMail();
  EXPECT_FALSE(EngineOk());
  EXPECT_NE(EngineErrorClass(), 1) << EngineError();   // not taken as done by the caller
  EXPECT_TRUE(FaultInjected());
  RemoveFaultFiles();
  Rebuild().RebuildProgress = nullptr;

  if (p.at.key == 0) {
    EXPECT_EQ(FileBytes(Path("SAV")), original);
  }
  EXPECT_EQ(OpenOutcome(), 10010);
  RebuildMail();
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), LiveBytes(records));
}

INSTANTIATE_TEST_SUITE_P(FailurePoints, FailedRebuildTest,
                         ::testing::Values(FailurePoint{{0, 10}, true},
                                           FailurePoint{{0, 10}, false},
                                           FailurePoint{{1, 20}, true},
                                           FailurePoint{{2, 30}, true}));

}  // namespace
}  // namespace talwyn::rebuildtest
