// The save-mode journal under crashes: a journal cut at every length, a full journal over
// files the change had already written, and a machine that stops at any write or commit
// (unsynced writes lost). Each time the next open replays the journal to a sound Fileblock
// holding either the state before the change or, when the change was complete, after it.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "isam/isam_test_util.h"

namespace talwyn::testing {
namespace {

struct Change {
  const char* name;
  FixtureFileblock fixture;
  std::function<bool(Fileblock*)> run;
};

std::vector<Change> Changes() {
  FixtureFileblock fullTree = TwoLevelFixture(std::vector<int>(63, 62), 4);
  const int32_t someRecord = 17;
  // Records 1..63 indexed, 64 and 65 free, 66 live without an entry.
  FixtureFileblock spareRecord = TwoLevelFixture({31, 31}, 0, 2);
  spareRecord.records.push_back("spare");
  return {
      {"key insert splitting a leaf and the root", fullTree,
       [=](Fileblock* f) { return KeyInsertEntry(f, 1, someRecord, OddKey(2000)); }},
      {"key remove merging the root's children", TwoLevelFixture({31, 31}, 2),
       [](Fileblock* f) { return KeyRemoveEntry(f, 1, 4, EvenKey(3)); }},
      {"record insert from the free chain", TwoLevelFixture({31, 31}, 0, 3),
       [](Fileblock* f) {
         int32_t r = 0;
         return InsertRecordBytes(f, RecordText("fresh", 24), r);
       }},
      {"record remove", spareRecord,
       [](Fileblock* f) { return RemoveRecordNumber(f, 66); }},
  };
}

// Copies the dialog file at its first commit: in a private save-mode change with a page
// stack large enough that nothing is evicted, that is the whole journal of the change.
struct JournalCapture {
  FileServices forward{};
  FileHandle dialog = NoHandle;
  std::string dialogPath;
  std::string journal;
  bool taken = false;
};
JournalCapture& Capture() {
  static JournalCapture state;
  return state;
}
int CapturingCommit(FileHandle handle) {
  auto& c = Capture();
  if (!c.taken && handle == c.dialog) {
    c.journal = FileBytes(c.dialogPath);
    c.taken = true;
  }
  return c.forward.Commit(handle);
}

class JournalCut : public ::testing::Test {
 protected:
  EngineSession session{64};
  ScratchDirectory dir;
  std::string base = dir / "BASE";
  std::string work = dir / "WORK";
  std::string done = dir / "DONE";   // the files after the change
  FileblockContents before, after;

  // Runs the change once on DONE and captures its journal.
  void Prepare(const Change& change) {
    WriteFixture(change.fixture, base + ".DAT", base + ".IDX");
    before = SoundContents(base);
    CopyFileblockFiles(base, done);
    Fileblock* f = OpenFileblockNamed(done, true);
    ASSERT_NE(f, nullptr) << Status();
    auto& c = Capture();
    c = JournalCapture{};
    c.forward = Files();
    c.dialog = f->DialogFile.handle;
    c.dialogPath = done + ".DIA";
    FileServices capturing = c.forward;
    capturing.Commit = CapturingCommit;
    InstallFileServices(capturing);
    bool ok = change.run(f);
    InstallFileServices(c.forward);
    ASSERT_TRUE(ok) << change.name << ": " << Status();
    ASSERT_TRUE(c.taken) << change.name << ": the journal was never committed";
    ASSERT_GT(c.journal.size(), 1u);
    after = SoundContents(done);
    ASSERT_TRUE(CloseFileblockHandle(f));
    ASSERT_NE(ContentsDiffer(before, after), "") << change.name << " changed nothing";
  }

  // Repairs WORK and returns its contents.
  FileblockContents Repair(const std::string& where) {
    Fileblock* f = OpenAndRepairNamed(work);
    EXPECT_NE(f, nullptr) << where << ": " << Status();
    if (f) {
      EXPECT_TRUE(CloseFileblockHandle(f)) << where << ": " << Status();
    }
    EXPECT_FALSE(FilePresent(work + ".DIA")) << where << ": the dialog file is left";
    return SoundContents(work);
  }
};

TEST_F(JournalCut, EveryCutOfTheJournalReplaysToTheStateBefore) {
  for (const auto& change : Changes()) {
    ASSERT_NO_FATAL_FAILURE(Prepare(change));
    const std::string journal = Capture().journal;
    const std::string baseData = FileBytes(base + ".DAT"), baseIndex = FileBytes(base + ".IDX");
    // A crash while the journal was written: no page of the change reached the files yet,
    // so a replay of what is there writes back what the files hold and nothing else.
    CopyFileblockFiles(base, work);
    for (size_t cut = 1; cut <= journal.size(); ++cut) {
      std::string where = std::string(change.name) + ", journal cut at " + std::to_string(cut);
      WriteBytes(work + ".DIA", journal.substr(0, cut));
      Fileblock* f = OpenAndRepairNamed(work);
      ASSERT_NE(f, nullptr) << where << ": " << Status();
      ASSERT_TRUE(CloseFileblockHandle(f)) << where << ": " << Status();
      ASSERT_FALSE(FilePresent(work + ".DIA")) << where;
      if (FileBytes(work + ".DAT") != baseData || FileBytes(work + ".IDX") != baseIndex) {
        EXPECT_EQ(ContentsDiffer(SoundContents(work, {}, where), before), "") << where;
        CopyFileblockFiles(base, work);
      }
      if (HasFailure()) return;
    }
    // A crash after the change wrote everything but before the journal was emptied.
    CopyFileblockFiles(done, work);
    WriteBytes(work + ".DIA", journal);
    EXPECT_EQ(ContentsDiffer(Repair(change.name), before), "") << change.name << ", full journal";
  }
}

TEST_F(JournalCut, MarkerOnlyAndUnknownRecordKinds) {
  ASSERT_NO_FATAL_FAILURE(Prepare(Changes()[1]));
  CopyFileblockFiles(base, work);
  WriteBytes(work + ".DIA", std::string(1, '\0') + Le16(2000));
  EXPECT_EQ(ContentsDiffer(Repair("marker only"), before), "");

  // A record kind the journal does not know stops the repair and keeps the journal.
  CopyFileblockFiles(base, work);
  WriteBytes(work + ".DIA", std::string(1, '\0') + Le16(777) + std::string(40, 'x'));
  EXPECT_EQ(OpenAndRepairNamed(work), nullptr);
  EXPECT_EQ(EngineStatusCode(), 10180);
  EXPECT_TRUE(FilePresent(work + ".DIA"));
}

// The machine stops at the n-th write or commit: everything not yet committed is lost.
TEST_F(JournalCut, AStopAtAnyWriteOrCommitRecoversToBeforeOrAfter) {
  for (const auto& change : Changes()) {
    ASSERT_NO_FATAL_FAILURE(Prepare(change));
    for (bool commits : {false, true}) {
      for (int n = 1; n < 400; ++n) {
        std::string where = std::string(change.name) + (commits ? ", commit " : ", write ") +
                            std::to_string(n);
        CopyFileblockFiles(base, work);
        const std::string flag = dir / "injected";
        std::filesystem::remove(flag);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          EngineSession inChild(64);
          Fileblock* f = OpenFileblockNamed(work, true);
          if (!f) ::_exit(3);
          FaultPlan plan;
          (commits ? plan.failCommitNumber : plan.failWriteNumber) = n;
          plan.failAllAfterFirst = true;
          plan.holdUncommitted = true;
          InstallFaultFiles(plan);
          change.run(f);
          bool injected = FaultInjected();
          DropUncommitted();
          if (injected) WriteBytes(flag, "1");
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where;
        FileblockContents now = Repair(where);
        std::string toBefore = ContentsDiffer(now, before);
        std::string toAfter = ContentsDiffer(now, after);
        EXPECT_TRUE(toBefore.empty() || toAfter.empty())
            << where << "\nagainst before:\n" << toBefore << "against after:\n" << toAfter;
        if (HasFailure()) return;
        if (!FilePresent(flag)) break;
      }
    }
  }
}

}  // namespace
}  // namespace talwyn::testing
