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

// Where each record of a journal of the fixtures (KeyLen 5) starts.
std::vector<size_t> RecordStarts(const std::string& journal) {
  std::vector<size_t> starts;
  for (size_t at = 1; at + 2 <= journal.size();) {
    starts.push_back(at);
    const int kind = ReadLe16(journal, at);
    at += kind == 1000 ? 34 : static_cast<size_t>(6 + kind * (5 + 9) + 8);
  }
  return starts;
}

// A torn tail (the length grew, the data did not arrive, or a record was cut short) is
// dropped and the records before it are replayed; anything else that is not a record
// fails with 10180 and writes nothing: the files stay as they were and the journal stays.
TEST_F(JournalCut, TornTailsAreDroppedAndOtherDamageWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare(Changes()[0]));
  const std::string journal = Capture().journal;
  const std::vector<size_t> starts = RecordStarts(journal);
  ASSERT_GE(starts.size(), 3u);
  const size_t last = starts.back(), second = starts[1];
  // What a repair over DONE makes of a dialog file: its status and the files.
  struct Outcome {
    int status;
    std::string data, index;
    bool operator==(const Outcome&) const = default;
  };
  auto repairOver = [&](const std::string& dialog) {
    CopyFileblockFiles(done, work);
    WriteBytes(work + ".DIA", dialog);
    Fileblock* f = OpenAndRepairNamed(work);
    const int status = EngineStatusCode();
    if (f) CloseFileblockHandle(f);
    return Outcome{status, FileBytes(work + ".DAT"), FileBytes(work + ".IDX")};
  };
  // Every record but the last written back: a journal cut where its last record begins.
  const Outcome allButLast = repairOver(journal.substr(0, last));
  ASSERT_NE(allButLast.data + allButLast.index,
            FileBytes(done + ".DAT") + FileBytes(done + ".IDX"));

  auto zeroed = [](std::string bytes, size_t from, size_t count) {
    bytes.replace(from, count, std::string(count, '\0'));
    return bytes;
  };
  std::string badPage = journal;   // the first page record names a page beyond the file
  auto page = std::find_if(starts.begin(), starts.end(),
                           [&](size_t at) { return ReadLe16(journal, at) != 1000; });
  ASSERT_NE(page, starts.end());
  testing::Put(badPage, *page + 6 + ReadLe16(journal, *page) * 14, Le32(999999));
  std::string badSection = journal;   // the last record names section 77
  ASSERT_EQ(ReadLe16(journal, last), 1000);
  testing::Put(badSection, last + 2, Le16(77));
  std::string badKind = journal;   // the second record has a kind the journal does not know
  testing::Put(badKind, second, Le16(777));
  struct Case {
    const char* name;
    std::string dialog;
    enum { Before, AllButLast, Refused } result;
  } cases[] = {
      {"zeros after the last record", journal + std::string(64, '\0'), Case::Before},
      {"the last record zero-filled", zeroed(journal, last, journal.size() - last),
       Case::AllButLast},
      {"the last record cut short", journal.substr(0, last + 10), Case::AllButLast},
      {"zeros from the middle of the last record",
       zeroed(journal, last + 6, journal.size() - last - 6), Case::Refused},
      {"a page beyond the index file", badPage, Case::Refused},
      {"a section that does not exist, at the end", badSection, Case::Refused},
      {"an unknown record kind in the middle", badKind, Case::Refused},
  };
  const Outcome untouched{10180, FileBytes(done + ".DAT"), FileBytes(done + ".IDX")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = repairOver(c.dialog);
    switch (c.result) {
      case Case::Before:
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(ContentsDiffer(SoundContents(work), before), "");
        break;
      case Case::AllButLast:
        EXPECT_TRUE(outcome == allButLast);
        break;
      case Case::Refused:
        EXPECT_TRUE(outcome == untouched) << "status " << outcome.status;
        EXPECT_EQ(FileBytes(work + ".DIA"), c.dialog) << "the journal stays";
        break;
    }
  }
}

// The repairing open replays the journal before it checks the files against their headers:
// a change stopped in its middle can leave a header that the files do not fit yet.
TEST_F(JournalCut, TheRepairingOpenReplaysBeforeItChecks) {
  struct Case {
    const char* name;
    Change change;
    // From BASE and DONE, the data file a stop in the middle left.
    std::function<std::string(const std::string& base, const std::string& done)> stopped;
  };
  const FixtureFileblock noFreeRecords = TwoLevelFixture({31, 31});
  FixtureFileblock spareRecord = TwoLevelFixture({31, 31});   // record 64 has no entry
  spareRecord.records.push_back("spare");
  const std::vector<Case> cases = {
      {"the header counts a new record that never reached the file",
       {"record insert at the end", noFreeRecords,
        [](Fileblock* f) {
          int32_t r = 0;
          return InsertRecordBytes(f, RecordText("fresh", 24), r);
        }},
       [](const std::string& base, const std::string& done) {
         return done.substr(0, 21) + base.substr(21);
       }},
      {"the header's free head is a record whose link was not written",
       {"record remove", spareRecord,
        [](Fileblock* f) { return RemoveRecordNumber(f, 64); }},
       [](const std::string& base, const std::string& done) {
         return done.substr(0, 21) + base.substr(21);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Prepare(c.change));
    CopyFileblockFiles(done, work);
    WriteBytes(work + ".DAT", c.stopped(FileBytes(base + ".DAT"), FileBytes(done + ".DAT")));
    WriteBytes(work + ".DIA", Capture().journal);
    Fileblock* plain = nullptr;
    OpenFileblockByName(plain, work);   // the plain open finds the damage
    EXPECT_EQ(EngineStatusCode(), 10430);
    EXPECT_EQ(ContentsDiffer(Repair(c.name), before), "");
  }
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

// A move to history rewrites the record (its Status) between two key changes. The journal
// gives the keys and headers back but not the record's bytes after its link, so a stop in
// the end of the change leaves the state before it, after it, or before it with the record
// already rewritten, nothing else.
TEST_F(JournalCut, APowerLossInAMoveLeavesTheKeysWholeAndAtMostTheRecordRewritten) {
  const Change move{"a move: key removed, record rewritten, key inserted",
                    TwoLevelFixture({31, 31}, 2),
                    [](Fileblock* f) {
                      BeginChange(f);
                      std::string record;
                      if (!KeyRemoveEntry(f, 1, 4, EvenKey(3)) ||
                          !ReadRecordBytes(f, 4, 24, record))
                        return false;
                      record[4] = 'O';
                      WriteRecord(f, 4, record.data());
                      if (!EngineOk() || !KeyInsertEntry(f, 1, 4, "OLD06")) return false;
                      EndChange(f);
                      return EngineOk();
                    }};
  ASSERT_NO_FATAL_FAILURE(Prepare(move));
  FileblockContents beforeRewritten = before;
  beforeRewritten.records[4] = after.records[4];
  int rewrittenOnly = 0;
  powerloss::Sweep sweep;
  sweep.store = work;
  sweep.prepare = [&] { CopyFileblockFiles(base, work); };
  Fileblock* f = nullptr;
  sweep.start = [&] {
    new EngineSession(64);
    f = OpenFileblockNamed(work, true);
    return f != nullptr;
  };
  sweep.change = [&] { move.run(f); };
  sweep.judge = [&](const std::string& where) {
    const int rc = powerloss::InChild([&] {
      EngineSession inChild(64);
      Fileblock* reopened = OpenAndRepairNamed(work);
      return reopened && CloseFileblockHandle(reopened) ? 0 : 10;
    });
    if (rc != 0) return std::string("the repairing open failed");
    FileblockContents now = SoundContents(work, {}, where);
    if (ContentsDiffer(now, before).empty() || ContentsDiffer(now, after).empty())
      return std::string();
    if (ContentsDiffer(now, beforeRewritten).empty()) {
      ++rewrittenOnly;
      return std::string();
    }
    return "neither before nor after:\n" + ContentsDiffer(now, before);
  };
  powerloss::Run(sweep);
  EXPECT_GT(rewrittenOnly, 0) << "the record is rewritten before its change is whole";
}

}  // namespace
}  // namespace talwyn::testing
