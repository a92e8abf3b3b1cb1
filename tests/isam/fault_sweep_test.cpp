// Every journaled change in save mode, with each of its file calls failing in turn (the
// first, the second, ... until a run injects no fault): after the failure, after a close,
// and after a crash with a reopen that replays the journal, the Fileblock holds exactly what
// it held before the failing operation, free chains included.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "isam/isam_test_util.h"

namespace talwyn::testing {
namespace {

struct Step {
  const char* what;
  std::function<bool(Fileblock*)> run;
  int failCode;  // what a failure rolled back from the journal reports
};

struct Sweep {
  const char* name;
  FixtureFileblock fixture;
  std::vector<Step> steps;
};

std::vector<Sweep> Sweeps() {
  auto insertRecord = [](const std::string& text) {
    return Step{"insert record",
                [text](Fileblock* f) {
                  int32_t r = 0;
                  return InsertRecordBytes(f, RecordText(text, 24), r);
                },
                10001};
  };
  auto keyInsert = [](int32_t r, const std::string& key) {
    return Step{"key insert", [r, key](Fileblock* f) { return KeyInsertEntry(f, 1, r, key); },
                10003};
  };
  auto keyRemove = [](int32_t r, const std::string& key) {
    return Step{"key remove", [r, key](Fileblock* f) { return KeyRemoveEntry(f, 1, r, key); },
                10004};
  };
  auto removeRecord = [](int32_t r) {
    return Step{"remove record", [r](Fileblock* f) { return RemoveRecordNumber(f, r); }, 10002};
  };
  // Full leaves under a full root: an insert splits the leaf and the root and grows the
  // tree, taking three pages from a free chain of four.
  FixtureFileblock fullTree = TwoLevelFixture(std::vector<int>(63, 62), 4);
  // Three records on the free chain: the insert takes the head, whose link to the next
  // free record must come back on a rollback.
  FixtureFileblock freeRecords = TwoLevelFixture({31, 31}, 2, 3);
  const int32_t fullTreeNext = static_cast<int32_t>(fullTree.records.size()) + 1;
  const int32_t freeHead = freeRecords.freeRecords.front();
  return {
      {"insert record and key into a full tree with free pages", fullTree,
       {insertRecord("new"), keyInsert(fullTreeNext, OddKey(100))}},
      {"insert record and key taking a free record", freeRecords,
       {insertRecord("new"), keyInsert(freeHead, OddKey(3))}},
      {"key insert balancing with the right neighbour", TwoLevelFixture({62, 40}),
       {keyInsert(1, OddKey(5))}},
      {"key insert into the last leaf balancing to the left", TwoLevelFixture({61, 62}),
       {keyInsert(1, OddKey(70))}},
      {"remove key and record, merging the root's only children", freeRecords,
       {keyRemove(4, EvenKey(3)), removeRecord(4)}},
      {"key remove borrowing from the neighbour", TwoLevelFixture({31, 34}, 1),
       {keyRemove(4, EvenKey(3))}},
      {"key remove of a root item", TwoLevelFixture({40, 40}),
       {keyRemove(41, EvenKey(40))}},
      {"key remove of a leaf's last entry in a three-leaf tree", TwoLevelFixture({31, 31, 31}, 1),
       {keyRemove(95, EvenKey(94))}},
  };
}

enum class FaultKind { Write, ShortWrite, Read, Commit, DriveNotReady };

const char* KindName(FaultKind k) {
  switch (k) {
    case FaultKind::Write: return "failed write";
    case FaultKind::ShortWrite: return "short write";
    case FaultKind::Read: return "failed read";
    case FaultKind::Commit: return "failed commit";
    case FaultKind::DriveNotReady: return "drive not ready";
  }
  return "?";
}

FaultPlan PlanFor(FaultKind kind, int n) {
  FaultPlan p;
  switch (kind) {
    case FaultKind::Write: p.failWriteNumber = n; break;
    case FaultKind::ShortWrite: p.shortWriteNumber = n; break;
    case FaultKind::Read: p.failReadNumber = n; break;
    case FaultKind::Commit: p.failCommitNumber = n; break;
    case FaultKind::DriveNotReady: p.driveNotReadyNumber = n; break;
  }
  return p;
}

class FaultSweep : public ::testing::Test {
 protected:
  EngineSession session{8};
  ScratchDirectory dir;
  std::string base = dir / "BASE";
  std::string work = dir / "WORK";
  // snapshots[i]: the Fileblock before step i; the last one after every step.
  std::vector<FileblockContents> snapshots;

  void Prepare(const Sweep& sweep) {
    WriteFixture(sweep.fixture, base + ".DAT", base + ".IDX");
    snapshots.clear();
    snapshots.push_back(SoundContents(base));
    CopyFileblockFiles(base, work);
    Fileblock* f = OpenFileblockNamed(work, true);
    ASSERT_NE(f, nullptr) << Status();
    for (const auto& step : sweep.steps) {
      ASSERT_TRUE(step.run(f)) << step.what << ": " << Status();
      snapshots.push_back(SoundContents(work));
    }
    ASSERT_TRUE(CloseFileblockHandle(f)) << Status();
  }

  // Runs the steps until one fails; the index of the failing step, or steps.size().
  static size_t RunSteps(const Sweep& sweep, Fileblock* f, int& code) {
    code = 0;
    for (size_t i = 0; i < sweep.steps.size(); ++i)
      if (!sweep.steps[i].run(f)) {
        code = EngineStatusCode();
        return i;
      }
    return sweep.steps.size();
  }

  void ExpectState(size_t snapshot, const std::string& where) {
    FileblockContents now = SoundContents(work, {}, where);
    EXPECT_EQ(ContentsDiffer(now, snapshots[snapshot]), "") << where;
  }
};

TEST_F(FaultSweep, EveryFaultLeavesTheStateBeforeTheFailingStep) {
  for (const auto& sweep : Sweeps()) {
    ASSERT_NO_FATAL_FAILURE(Prepare(sweep));
    for (FaultKind kind : {FaultKind::Write, FaultKind::ShortWrite, FaultKind::Read,
                           FaultKind::Commit, FaultKind::DriveNotReady}) {
      for (int n = 1; n < 400; ++n) {
        std::string where = std::string(sweep.name) + ", " + KindName(kind) + " " +
                            std::to_string(n);
        CopyFileblockFiles(base, work);
        Fileblock* f = OpenFileblockNamed(work, true);
        ASSERT_NE(f, nullptr) << where << ": " << Status();
        InstallFaultFiles(PlanFor(kind, n));
        int code = 0;
        size_t failed = RunSteps(sweep, f, code);
        bool injected = FaultInjected();
        RemoveFaultFiles();
        // Either the step worked and its change is whole, or it failed and changed nothing
        // (a rollback reports the step's own code; a failure before any change may report
        // the file layer's code).
        if (failed < sweep.steps.size()) {
          EXPECT_TRUE(code == sweep.steps[failed].failCode || !EngineErrorText(code).empty())
              << where << ": " << sweep.steps[failed].what << " failed with " << Status();
          // The engine itself sees the state before the step.
          std::vector<Entry> seen;
          ASSERT_TRUE(ScanIndex(f, 1, seen, 5000)) << where << ": " << Status();
          std::vector<Entry> expected;
          for (const auto& e : snapshots[failed].indexes[0].entries)
            expected.push_back({e.key, e.record});
          EXPECT_EQ(seen, expected) << where;
        }
        ExpectState(failed, where + ", before close");
        ASSERT_TRUE(CloseFileblockHandle(f)) << where << ": " << Status();
        ExpectState(failed, where + ", after close");
        f = OpenAndRepairNamed(work);
        ASSERT_NE(f, nullptr) << where << ": " << Status();
        ASSERT_TRUE(CloseFileblockHandle(f)) << where << ": " << Status();
        ExpectState(failed, where + ", after reopen");
        if (!injected) break;
        if (HasFailure()) return;
      }
    }
  }
}

// The process stops right after the failure (every later write failing too, so the
// rollback cannot run): the next open replays the journal and gets the state back.
TEST_F(FaultSweep, ACrashAfterAFailedRollbackIsRepairedAtTheNextOpen) {
  for (const auto& sweep : Sweeps()) {
    ASSERT_NO_FATAL_FAILURE(Prepare(sweep));
    for (int n = 1; n < 400; ++n) {
      std::string where = std::string(sweep.name) + ", write " + std::to_string(n);
      CopyFileblockFiles(base, work);
      const std::string result = dir / "result";
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        EngineSession inChild(8);
        Fileblock* f = OpenFileblockNamed(work, true);
        if (!f) ::_exit(3);
        FaultPlan plan;
        plan.failWriteNumber = n;
        plan.failAllAfterFirst = true;
        InstallFaultFiles(plan);
        int code = 0;
        size_t failed = RunSteps(sweep, f, code);
        bool injected = FaultInjected();
        RemoveFaultFiles();
        WriteBytes(result, std::to_string(failed) + " " + std::to_string(code) + " " +
                               (injected ? "1" : "0"));
        ::_exit(0);  // no close: as if the machine stopped here
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where;
      size_t failed = 0;
      int code = 0, injected = 0;
      std::sscanf(FileBytes(result).c_str(), "%zu %d %d", &failed, &code, &injected);
      if (failed < sweep.steps.size()) {
        EXPECT_FALSE(EngineErrorText(code).empty()) << where << ": " << code;
      }
      Fileblock* f = OpenAndRepairNamed(work);
      ASSERT_NE(f, nullptr) << where << ": " << Status();
      ASSERT_TRUE(CloseFileblockHandle(f)) << where << ": " << Status();
      ExpectState(failed, where);
      EXPECT_FALSE(FilePresent(work + ".DIA")) << where;
      if (!injected) break;
      if (HasFailure()) return;
    }
  }
}

// A rollback that could not write leaves its journal; closing the Fileblock then must not
// throw the journal away, or the half-done change could never be undone.
TEST_F(FaultSweep, CloseAfterAFailedRollbackKeepsTheJournal) {
  const Sweep sweep = Sweeps()[0];
  ASSERT_NO_FATAL_FAILURE(Prepare(sweep));
  // Fail the first page write of the key insert and everything after it.
  for (int n = 1; n < 400; ++n) {
    CopyFileblockFiles(base, work);
    Fileblock* f = OpenFileblockNamed(work, true);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(sweep.steps[0].run(f)) << Status();
    FaultPlan plan;
    plan.failWriteNumber = n;
    plan.failAllAfterFirst = true;
    InstallFaultFiles(plan);
    bool ok = sweep.steps[1].run(f);
    int code = EngineStatusCode();
    RemoveFaultFiles();
    if (ok) {
      ASSERT_TRUE(CloseFileblockHandle(f));
      break;
    }
    CloseFileblockHandle(f);
    if (code != 10180) continue;
    f = OpenAndRepairNamed(work);
    ASSERT_NE(f, nullptr) << "write " << n << ": " << Status();
    ASSERT_TRUE(CloseFileblockHandle(f));
    ExpectState(1, "write " + std::to_string(n));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace talwyn::testing
