// The save-mode journal under crashes: a journal cut at every length, a full journal over
// files the change had already written, and a power loss at any write of a change (each
// file keeping its bytes at its last commit or its current bytes, in every combination).
// Each time the next open replays the journal to a sound Fileblock holding either the state
// before the change or, when the change was complete, after it. Changes of one call and of
// several calls made as one change.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "isam/isam_test_util.h"
#include "isam/power_loss.h"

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
  // Three free records and four free pages: the record and the pages of the split come
  // from the chains.
  FixtureFileblock fullTreeFreeRecords = TwoLevelFixture(std::vector<int>(63, 62), 4, 3);
  // Several calls in one frame; false at the first that fails.
  auto asOneChange = [](std::function<bool(Fileblock*)> calls) {
    return [calls](Fileblock* f) {
      BeginChange(f);
      if (!EngineOk() || !calls(f)) return false;
      EndChange(f);
      return EngineOk();
    };
  };
  return {
      {"record and key as one change, both from the free chains", fullTreeFreeRecords,
       asOneChange([](Fileblock* f) {
         int32_t r = 0;
         return InsertRecordBytes(f, RecordText("message", 24), r) &&
                KeyInsertEntry(f, 1, r, OddKey(2000));
       })},
      {"a kill: the record's link and its key removal as one change", TwoLevelFixture({31, 31}, 2),
       asOneChange([](Fileblock* f) {
         std::string record;
         if (!ReadRecordBytes(f, 4, 24, record)) return false;
         record.replace(0, 4, Le32(-1));
         WriteRecord(f, 4, record.data());
         return EngineOk() && KeyRemoveEntry(f, 1, 4, EvenKey(3));
       })},
      {"key and record removed as one change", TwoLevelFixture({31, 31}, 2, 2),
       asOneChange([](Fileblock* f) {
         return KeyRemoveEntry(f, 1, 4, EvenKey(3)) && RemoveRecordNumber(f, 4);
       })},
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

// Copies the dialog file at each commit that finds a journal in it: the last is the whole
// journal of the change (an earlier one may be the commit before a page written early).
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
  if (handle == c.dialog) {
    std::string bytes = FileBytes(c.dialogPath);
    if (bytes.size() > 1) {
      c.journal = bytes;
      c.taken = true;
    }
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

// The power-loss model: the machine stops at the n-th write of the change; each file keeps
// its committed or its current bytes. The next start (a child) repairs the store, which
// must verify and hold the state before or after the change.
TEST_F(JournalCut, APowerLossAtAnyWriteRecoversToBeforeOrAfter) {
  for (const auto& change : Changes()) {
    ASSERT_NO_FATAL_FAILURE(Prepare(change));
    powerloss::Sweep sweep;
    sweep.store = work;
    sweep.prepare = [&] { CopyFileblockFiles(base, work); };
    Fileblock* f = nullptr;
    sweep.start = [&] {
      new EngineSession(64);   // ends with the child, as the machine does
      f = OpenFileblockNamed(work, true);
      return f != nullptr;
    };
    sweep.change = [&] { change.run(f); };
    sweep.judge = [&](const std::string& where) {
      const int rc = powerloss::InChild([&] {
        EngineSession inChild(64);
        Fileblock* reopened = OpenAndRepairNamed(work);
        if (!reopened) return 10;
        return CloseFileblockHandle(reopened) ? 0 : 11;
      });
      if (rc != 0) return std::string(change.name) + ": the repairing open failed (" +
                          std::to_string(rc) + ")";
      FileblockContents now = SoundContents(work, {}, std::string(change.name) + ", " + where);
      std::string toBefore = ContentsDiffer(now, before);
      std::string toAfter = ContentsDiffer(now, after);
      if (toBefore.empty() || toAfter.empty()) return std::string();
      return std::string(change.name) + "\nagainst before:\n" + toBefore + "against after:\n" +
             toAfter;
    };
    const int states = powerloss::Run(sweep);
    if (HasFailure()) return;
    EXPECT_GT(states, 3) << change.name;
  }
}

}  // namespace
}  // namespace talwyn::testing
