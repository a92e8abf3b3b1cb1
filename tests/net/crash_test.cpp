// A writer stopped in the middle of save-mode changes, dead (SIGKILL) or by an end signal
// (SIGTERM, SIGHUP) that runs its exit procedures: the dialog file holds its journal, the
// next workstation to open the store replays it, and the store is sound and holds exactly
// the changes that were complete. On the test bed the writer works through one mount and
// the next workstation through the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "net/net_fixture.h"
#include "platform/console.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

// The writer's file layer: the n-th write after arming sends the process the signal before
// the write is done.
struct CrashPlan {
  FileServices real{};
  int writes = 0;
  int crashAt = 0;
  int signal = SIGKILL;
};
CrashPlan crashPlan;

int CrashingWrite(FileHandle handle, const void* buffer, uint32_t count, uint32_t& done) {
  if (++crashPlan.writes == crashPlan.crashAt) raise(crashPlan.signal);
  return crashPlan.real.Write(handle, buffer, count, done);
}

int CrashingWriteAt(FileHandle handle, int64_t position, const void* buffer, uint32_t count,
                    uint32_t& done) {
  if (++crashPlan.writes == crashPlan.crashAt) raise(crashPlan.signal);
  return crashPlan.real.WriteAt(handle, position, buffer, count, done);
}

void ArmCrash(int crashAt, int sig) {
  crashPlan.real = Files();
  crashPlan.writes = 0;
  crashPlan.crashAt = crashAt;
  crashPlan.signal = sig;
  FileServices crashing = crashPlan.real;
  crashing.Write = CrashingWrite;
  crashing.WriteAt = CrashingWriteAt;
  InstallFileServices(crashing);
}

class CrashTest : public WorkstationsTest {
 protected:
  std::string Store(int ws) const { return DirOf(ws) + "MAIL"; }

  void MakeStore() {
    Child c = StartChild([&](ChildIo&) {
      if (!BeWorkstation(NetMsNet, 1)) return 1;
      Fileblock* f = nullptr;
      CreateSharedFileblock(f, Store(1), TestRecordLength, 2, TestKeys());
      if (!EngineOk()) return 2;
      TakeFileblockLock(f);
      for (int i = 0; i < 70; ++i) {   // enough keys for a split on the next inserts
        int32_t r = 0;
        SharedInsertRecord(f, r, TestRecord("BASE" + std::to_string(i)).data());
        SharedKeyInsert(f, 1, r, "B" + std::to_string(100 + i));
        SharedKeyInsert(f, 2, r, "S");
      }
      DropFileblockLock(f);
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 3;
    });
    ASSERT_EQ(WaitChild(c), 0);
  }

  // Writer on workstation 2, in save mode: each change, under one exclusive lock, is record
  // + two keys, with removals of base records in every third. Reports every call that
  // completed, "end" once the change's calls are all made and "done" once the lock is
  // dropped (the change is whole on the disk then).
  int RunWriter(int crashAt, int sig, std::string& report) {
    Child writer = StartChild([&](ChildIo& io) {
      if (!BeWorkstation(NetMsNet, 2)) return 1;
      if (sig != SIGKILL) InstallTerminalConsole();   // the program's signal handling
      Fileblock* f = nullptr;
      OpenSharedFileblock(f, Store(2));
      if (!EngineOk() || !f->SaveMode) return 2;
      ArmCrash(crashAt, sig);
      for (int i = 0; i < 12; ++i) {
        TakeFileblockLock(f);
        if (!EngineOk()) return 3;
        int32_t r = 0;
        SharedInsertRecord(f, r, TestRecord("NEW" + std::to_string(i)).data());
        if (!EngineOk()) return 4;
        SendLine(io.report, "record " + std::to_string(r));
        SharedKeyInsert(f, 1, r, "N" + std::to_string(100 + i));
        if (!EngineOk()) return 5;
        SendLine(io.report, "key1 N" + std::to_string(100 + i));
        SharedKeyInsert(f, 2, r, "S");
        if (!EngineOk()) return 6;
        SendLine(io.report, "key2 " + std::to_string(r));
        if (i % 3 == 2) {
          const int32_t old = 1 + i;   // base record i + 1 has key B(100 + i)
          SharedKeyRemove(f, 1, old, "B" + std::to_string(100 + i));
          if (!EngineOk()) return 7;
          SendLine(io.report, "unkey1 B" + std::to_string(100 + i));
          SharedKeyRemove(f, 2, old, "S");
          if (!EngineOk()) return 8;
          SendLine(io.report, "unkey2 " + std::to_string(old));
          SharedRemoveRecord(f, old);
          if (!EngineOk()) return 9;
          SendLine(io.report, "unrecord " + std::to_string(old));
        }
        SendLine(io.report, "end " + std::to_string(i));
        DropFileblockLock(f);
        if (!EngineOk()) return 10;
        SendLine(io.report, "done " + std::to_string(i));
      }
      RemoveFaultFiles();
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 11;
    });
    return WaitChild(writer, &report);
  }

  // Stops the writer with sig at every stride-th write in turn and checks what the next
  // open finds.
  void SweepCrashPoints(int sig, int stride);
};

struct Expected {
  std::set<int32_t> records;
  std::set<std::string> keys1;
  std::set<int32_t> keys2;   // records carrying the key "S"
  bool operator==(const Expected&) const = default;
};

void ApplyLine(Expected& e, const std::string& what, const std::string& value) {
  if (what == "record") e.records.insert(std::stoi(value));
  else if (what == "unrecord") e.records.erase(std::stoi(value));
  else if (what == "key1") e.keys1.insert(value);
  else if (what == "unkey1") e.keys1.erase(value);
  else if (what == "key2") e.keys2.insert(std::stoi(value));
  else if (what == "unkey2") e.keys2.erase(std::stoi(value));
}

// The store as the report allows it: the base and every change that was done; the change in
// flight when the writer stopped may be there as a whole (when all its calls were made, its
// end may have completed) or not at all.
std::vector<Expected> Allowed(const std::string& report) {
  Expected done;
  for (int i = 0; i < 70; ++i) {
    done.records.insert(1 + i);
    done.keys1.insert("B" + std::to_string(100 + i));
    done.keys2.insert(1 + i);
  }
  std::istringstream in(report);
  std::string what, value;
  std::vector<std::pair<std::string, std::string>> inFlight;
  bool ended = false;
  while (in >> what >> value) {
    if (what == "done") {
      for (const auto& [w, v] : inFlight) ApplyLine(done, w, v);
      inFlight.clear();
      ended = false;
    } else if (what == "end") {
      ended = true;
    } else {
      inFlight.push_back({what, value});
    }
  }
  std::vector<Expected> allowed{done};
  if (ended) {
    Expected whole = done;
    for (const auto& [w, v] : inFlight) ApplyLine(whole, w, v);
    allowed.push_back(whole);
  }
  return allowed;
}

std::string Describe(const Expected& e) {
  std::ostringstream out;
  out << e.records.size() << " records, " << e.keys1.size() << " keys in index 1, "
      << e.keys2.size() << " in index 2";
  return out.str();
}

void CrashTest::SweepCrashPoints(int sig, int stride) {
  int journalsLeft = 0, runs = 0;
  for (int crashAt = 1;; crashAt += stride) {
    ASSERT_NO_FATAL_FAILURE(RenewDirectory());
    MakeStore();
    std::string report;
    const int rc = RunWriter(crashAt, sig, report);
    if (rc == 0) break;   // the writer got through: every crash point has been tried
    ASSERT_EQ(rc, 128 + sig) << "crash at write " << crashAt << "\n" << report;
    ++runs;

    const std::vector<uint8_t> dialog = FileBytes(Served("MAIL.DIA"));
    if (DialogMarkerOf(dialog) != 2000 && dialog.size() > 3) ++journalsLeft;

    // The next workstation opens the store (replaying what was left) and reads it.
    Child reader = StartChild([&](ChildIo& io) {
      if (!BeWorkstation(NetMsNet, 5)) return 1;
      Fileblock* f = nullptr;
      OpenSharedFileblock(f, Store(5));
      if (!EngineOk()) {
        SendLine(io.report, "open failed " + std::to_string(EngineError()));
        return 2;
      }
      SendLine(io.report, std::to_string(SharedKeyCount(f, 1)));
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 3;
    });
    std::string count;
    ASSERT_EQ(WaitChild(reader, &count), 0) << "crash at write " << crashAt << ": " << count
                                             << "\n" << report;
    EXPECT_EQ(DialogMarkerOf(FileBytes(Served("MAIL.DIA"))), 2000);

    FileblockContents contents;
    const std::vector<std::string> problems = VerifyFileblockNamed(Served("MAIL"), &contents);
    ASSERT_TRUE(problems.empty()) << "crash at write " << crashAt << ": " << problems[0];
    Expected found;
    found.records = {contents.liveRecords.begin(), contents.liveRecords.end()};
    for (const VerifiedEntry& e : contents.indexes[0].entries) found.keys1.insert(e.key);
    for (const VerifiedEntry& e : contents.indexes[1].entries) found.keys2.insert(e.record);
    const std::vector<Expected> allowed = Allowed(report);
    const bool matches = std::find(allowed.begin(), allowed.end(), found) != allowed.end();
    EXPECT_TRUE(matches) << "crash at write " << crashAt << ": found " << Describe(found)
                         << ", expected " << Describe(allowed[0])
                         << (allowed.size() > 1 ? " or " + Describe(allowed[1]) : "");
    EXPECT_EQ(count, std::to_string(found.keys1.size()) + "\n");
    ASSERT_LT(runs, 400) << "the writer never gets through";
  }
  EXPECT_GT(runs * stride, 20);
  EXPECT_GT(journalsLeft, 0) << "no crash point left a journal behind";
  std::cout << "[ crash ] " << runs << " crash points, " << journalsLeft
            << " journals replayed by the next open\n";
}

// A SIGTERM in the middle of a change ends the program through its exit procedures; the
// exit step must then leave the half-done change's journal alone, as a dead writer does.
// Across the two mounts every network round trip counts, so there the sweep takes every
// thirteenth write (a stride prime to the steps of a change, so each kind of step is met).
TEST_P(CrashTest, WriterStoppedMidChangeLeavesAJournalThatTheNextOpenReplays) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    SweepCrashPoints(sig, OnTwoMounts() ? 13 : 2);
  }
}

// SIGTERM and SIGHUP end the program through its exit procedures. Between changes the
// engine's exit step gives up the exclusive lock (writing fresh notices) and closes the
// store; in the middle of a change of several calls it leaves the change's journal, as a
// writer that died does, and the next open rolls the half-done change back.
TEST_P(CrashTest, EndSignalsRunTheExitStep) {
  for (int sig : {SIGTERM, SIGHUP}) {
    for (bool ended : {true, false}) {
      SCOPED_TRACE(std::string(sig == SIGTERM ? "SIGTERM" : "SIGHUP") +
                   (ended ? ", change ended" : ", change under way"));
      ASSERT_NO_FATAL_FAILURE(RenewDirectory());
      MakeStore();
      Child writer = StartChild([&](ChildIo& io) {
        if (!BeWorkstation(NetMsNet, 2)) return 1;
        InstallTerminalConsole();   // the program's signal handling
        Fileblock* f = nullptr;
        OpenSharedFileblock(f, Store(2));
        TakeFileblockLock(f);
        int32_t r = 0;
        SharedInsertRecord(f, r, TestRecord("LAST").data());
        SharedKeyInsert(f, 1, r, "ZLAST");
        if (ended) SharedEndChange(f);
        if (!EngineOk()) return 2;
        SendLine(io.report, "locked " + std::to_string(FileBytes(Served("MAIL.DIA")).size()));
        ReadLine(io.control);   // the signal comes while waiting here
        return 3;
      });
      const std::string locked = ReadLine(writer.reportFd);
      if (ended) EXPECT_EQ(locked, "locked 1") << "the ended change's journal is emptied";
      else EXPECT_NE(locked, "locked 1") << "the change under way is in the journal";
      kill(writer.pid, sig);
      EXPECT_EQ(WaitChild(writer), 128 + sig);
      const std::vector<uint8_t> dialog = FileBytes(Served("MAIL.DIA"));
      if (ended) {
        ASSERT_EQ(dialog.size(), 3u + 26u);
        EXPECT_EQ(DialogMarkerOf(dialog), 2000);
        EXPECT_EQ(dialog[3 + 2], 0);
        EXPECT_EQ(dialog[3 + 1], 0xFF);
      } else {
        EXPECT_NE(DialogMarkerOf(dialog), 2000) << "the journal is left for the next open";
        Child reader = StartChild([&](ChildIo&) {
          if (!BeWorkstation(NetMsNet, 5)) return 1;
          Fileblock* f = nullptr;
          OpenSharedFileblock(f, Store(5));
          if (!EngineOk()) return 2;
          CloseSharedFileblock(f);
          return EngineOk() ? 0 : 3;
        });
        ASSERT_EQ(WaitChild(reader), 0);
      }
      FileblockContents contents;
      EXPECT_TRUE(VerifyFileblockNamed(Served("MAIL"), &contents).empty());
      ASSERT_EQ(contents.indexes.size(), 2u);
      EXPECT_EQ(contents.indexes[0].entries.back().key == "ZLAST", ended);
      EXPECT_EQ(contents.liveRecords.size(), ended ? 71u : 70u);
    }
  }
}

// A workstation saving one change after another (a record and its key, as a message is
// saved) is killed from outside, wherever it is; on the test bed it works through one mount
// and the next workstation, which replays what it left, through the other. The kill follows
// the news of a finished change (the next one is starting) or of a record stored (its key
// is on the way). Every change it confirmed is in the store; the one under way is there
// whole or not at all; and the store is sound.
TEST_P(CrashTest, WorkstationKilledWhileSavingIsReplayedByAnother) {
  struct Round { const char* news; int count; };   // the kill follows the count-th such line
  const Round rounds[] = {{"saved", 2}, {"record", 5}, {"saved", 9}, {"record", 14}};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(RenewDirectory());
    MakeStore();
    Child writer = StartChild([&](ChildIo& io) {
      if (!BeWorkstation(NetMsNet, 2)) return 1;
      Fileblock* f = nullptr;
      OpenSharedFileblock(f, Store(2));
      if (!EngineOk()) return 2;
      int retries = 0;
      for (int i = 0;; ++i) {
        if (!RetryConflicts([&] { TakeFileblockLock(f); }, retries)) return 3;
        int32_t r = 0;
        SharedInsertRecord(f, r, TestRecord("NEW" + std::to_string(i)).data());
        if (!EngineOk()) return 4;
        SendLine(io.report, "record " + std::to_string(r));
        SharedKeyInsert(f, 1, r, "N" + std::to_string(1000 + i));
        if (!EngineOk()) return 5;
        if (!RetryConflicts([&] { DropFileblockLock(f); }, retries)) return 6;
        SendLine(io.report, "saved " + std::to_string(i));
      }
    });
    int seen = 0, confirmed = 0;
    const std::string news = std::string(rounds[round].news) + " ";
    while (seen < rounds[round].count) {
      const std::string line = ReadLine(writer.reportFd);
      ASSERT_FALSE(line.empty()) << "the writer stopped: " << WaitChild(writer);
      if (line.rfind(news, 0) == 0) ++seen;
      if (line.rfind("saved ", 0) == 0) confirmed = std::stoi(line.substr(6)) + 1;
    }
    ASSERT_EQ(kill(writer.pid, SIGKILL), 0);
    std::string rest;
    ASSERT_EQ(WaitChild(writer, &rest), 128 + SIGKILL);
    std::istringstream in(rest);
    for (std::string what, value; in >> what >> value;) {
      if (what == "saved") confirmed = std::stoi(value) + 1;
    }
    Child reader = StartChild([&](ChildIo& io) {
      if (!BeWorkstation(NetMsNet, 1)) return 1;
      Fileblock* f = nullptr;
      OpenSharedFileblock(f, Store(1));
      if (!EngineOk()) return 10 + EngineError() % 100;
      SendLine(io.report, std::to_string(SharedKeyCount(f, 1)));
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 3;
    });
    std::string count;
    ASSERT_EQ(WaitChild(reader, &count), 0);
    EXPECT_EQ(DialogMarkerOf(FileBytes(Served("MAIL.DIA"))), 2000);

    FileblockContents contents;
    const std::vector<std::string> problems = VerifyFileblockNamed(Served("MAIL"), &contents);
    ASSERT_TRUE(problems.empty()) << problems.front();
    // The new changes: their keys, each pointing at the record of the same change.
    std::map<int, int32_t> keyed;
    for (const VerifiedEntry& e : contents.indexes[0].entries) {
      if (e.key[0] != 'N') continue;
      const int i = std::stoi(e.key.substr(1)) - 1000;
      EXPECT_TRUE(keyed.emplace(i, e.record).second) << e.key;
      EXPECT_EQ(contents.records[e.record], TestRecord("NEW" + std::to_string(i))) << e.key;
    }
    for (int i = 0; i < confirmed; ++i) EXPECT_TRUE(keyed.count(i)) << "confirmed change " << i;
    EXPECT_LE(keyed.size(), static_cast<std::size_t>(confirmed) + 1);
    if (!keyed.empty()) {
      EXPECT_EQ(keyed.rbegin()->first, static_cast<int>(keyed.size()) - 1) << "a change skipped";
    }
    EXPECT_EQ(contents.liveRecords.size(), 70 + keyed.size()) << "a record without its key";
    EXPECT_EQ(count, std::to_string(70 + keyed.size()) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Sharing, CrashTest, ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts),
                         SharingName);

}  // namespace
}  // namespace talwyn::nettest
