// Shared Fileblocks under the power-loss model: a workstation makes a change of several calls
// under one exclusive lock (a message save, a kill, a removal) and the machine stops at any
// write of it; each of the DAT, IDX and DIA files keeps its committed or its current bytes.
// The next workstation to start (a child) opens the store, which must verify and hold the
// state before or after the change: the journal and the files are forced to disk as a
// private Fileblock's are.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "isam/isam_test_util.h"
#include "isam/power_loss.h"
#include "net/net_fixture.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

using testing::ContentsDiffer;

struct SharedChange {
  const char* name;
  int baseRecords;   // records (with both keys) in the store before the change
  std::function<bool(Fileblock*)> calls;   // under the exclusive lock; false on a failure
};

// Record r of the base has key K(100 + r) in index 1 and "S" in index 2.
std::string BaseKey(int r) { return "K" + std::to_string(100 + r); }

std::vector<SharedChange> Changes() {
  return {
      {"the first message save after the creation", 0,
       [](Fileblock* f) {
         int32_t r = 0;
         SharedInsertRecord(f, r, TestRecord("FIRST").data());
         if (EngineOk()) SharedKeyInsert(f, 1, r, "FIRST");
         if (EngineOk()) SharedKeyInsert(f, 2, r, "S");
         return EngineOk();
       }},
      {"a message save that splits both indexes", 62,
       [](Fileblock* f) {
         int32_t r = 0;
         SharedInsertRecord(f, r, TestRecord("NEW").data());
         if (EngineOk()) SharedKeyInsert(f, 1, r, "K1300");
         if (EngineOk()) SharedKeyInsert(f, 2, r, "S");
         return EngineOk();
       }},
      {"a kill: the record's link and both key removals", 70,
       [](Fileblock* f) {
         std::string record = TestRecord("BASE");
         SharedReadRecord(f, 9, record.data());
         record.replace(0, 4, testing::Le32(-1));
         if (EngineOk()) SharedWriteRecord(f, 9, record.data());
         if (EngineOk()) SharedKeyRemove(f, 1, 9, BaseKey(9));
         if (EngineOk()) SharedKeyRemove(f, 2, 9, "S");
         return EngineOk();
       }},
      {"two records removed with their keys", 70,
       [](Fileblock* f) {
         for (int32_t r : {20, 21}) {
           SharedKeyRemove(f, 1, r, BaseKey(r));
           if (EngineOk()) SharedKeyRemove(f, 2, r, "S");
           if (EngineOk()) SharedRemoveRecord(f, r);
           if (!EngineOk()) return false;
         }
         return true;
       }},
  };
}

class SharedPowerLossTest : public NetTest {
 protected:
  std::string Store() const { return dir + "MAIL"; }
  std::string Base() const { return dir + "BASE"; }

  // The store of the change's base, made by workstation 1 and kept as BASE.*.
  void MakeBase(int records) {
    const int rc = powerloss::InChild([&] {
      if (!BeWorkstation(NetMsNet, 1)) return 1;
      Fileblock* f = nullptr;
      CreateSharedFileblock(f, Store(), TestRecordLength, 2, TestKeys());
      if (!EngineOk()) return 2;
      TakeFileblockLock(f);
      for (int r = 1; r <= records && EngineOk(); ++r) {
        int32_t got = 0;
        SharedInsertRecord(f, got, TestRecord("BASE" + std::to_string(r)).data());
        if (EngineOk()) SharedKeyInsert(f, 1, got, BaseKey(r));
        if (EngineOk()) SharedKeyInsert(f, 2, got, "S");
      }
      if (!EngineOk()) return 3;
      DropFileblockLock(f);
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 4;
    });
    ASSERT_EQ(rc, 0);
    testing::CopyFileblockFiles(Store(), Base());
  }

  // Workstation 2 opens the store; in the child that makes the change.
  Fileblock* OpenAsWriter() {
    if (!BeWorkstation(NetMsNet, 2)) return nullptr;
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, Store());
    return EngineOk() ? f : nullptr;
  }

  static void RunChange(Fileblock* f, const SharedChange& change) {
    TakeFileblockLock(f);
    if (!EngineOk()) return;
    if (change.calls(f)) SharedEndChange(f);
    else SharedAbandonChange(f);
    DropFileblockLock(f);
  }
};

TEST_F(SharedPowerLossTest, APowerLossAtAnyWriteOfAChangeLeavesItWholeOrAbsent) {
  for (const SharedChange& change : Changes()) {
    SCOPED_TRACE(change.name);
    ASSERT_NO_FATAL_FAILURE(MakeBase(change.baseRecords));
    const FileblockContents before = testing::SoundContents(Store());
    const int done = powerloss::InChild([&] {
      Fileblock* f = OpenAsWriter();
      if (!f) return 1;
      RunChange(f, change);
      if (!EngineOk()) return 2;
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 3;
    });
    ASSERT_EQ(done, 0);
    const FileblockContents after = testing::SoundContents(Store());
    ASSERT_NE(ContentsDiffer(before, after), "");

    powerloss::Sweep sweep;
    sweep.store = Store();
    sweep.prepare = [&] { testing::CopyFileblockFiles(Base(), Store()); };
    Fileblock* f = nullptr;
    sweep.start = [&] { return (f = OpenAsWriter()) != nullptr; };
    sweep.change = [&] { RunChange(f, change); };
    sweep.judge = [&](const std::string& where) -> std::string {
      const int rc = powerloss::InChild([&] {
        if (!BeWorkstation(NetMsNet, 5)) return 10;
        Fileblock* reopened = nullptr;
        OpenSharedFileblock(reopened, Store());
        if (!EngineOk()) return 11;
        CloseSharedFileblock(reopened);
        return EngineOk() ? 0 : 12;
      });
      if (rc != 0) return "the next workstation's open failed (" + std::to_string(rc) + ")";
      FileblockContents now = testing::SoundContents(Store(), {}, where);
      const std::string toBefore = ContentsDiffer(now, before);
      const std::string toAfter = ContentsDiffer(now, after);
      if (toBefore.empty() || toAfter.empty()) return "";
      return "against before:\n" + toBefore + "against after:\n" + toAfter;
    };
    EXPECT_GT(powerloss::Run(sweep), 10);
    if (HasFailure()) return;
  }
}

// What a message save forces to disk, single user and on a network alike: the journal,
// the data file, the index file, the emptied journal; nothing when the lock changes nothing.
struct CommitLog {
  FileServices forward{};
  Fileblock* f = nullptr;
  std::string order;   // J, D, I per commit
};
CommitLog& Log() {
  static CommitLog log;
  return log;
}
int LoggingCommit(FileHandle handle) {
  CommitLog& log = Log();
  if (log.f) {
    if (handle == log.f->DialogFile.handle) log.order += 'J';
    else if (handle == log.f->DataFile.handle) log.order += 'D';
    else if (handle == log.f->IndexFile.handle) log.order += 'I';
    else log.order += '?';
  }
  return log.forward.Commit(handle);
}

TEST_F(SharedPowerLossTest, AMessageSaveForcesFourWritesToDisk) {
  for (uint8_t type : {NetSingleUser, NetMsNet}) {
    SCOPED_TRACE(type == NetSingleUser ? "single user" : "network");
    ASSERT_NO_FATAL_FAILURE(MakeBase(62));
    const int rc = powerloss::InChild([&] {
      FreshEngine();
      if (!StartAsWorkstation(type, 2)) return 1;
      BuildSmallPagestack();
      Fileblock* f = nullptr;
      OpenSharedFileblock(f, Store());
      if (!EngineOk()) return 2;
      Log() = CommitLog{Files(), f, ""};
      FileServices logging = Log().forward;
      logging.Commit = LoggingCommit;
      InstallFileServices(logging);
      const auto save = [&](const std::string& key) {
        TakeFileblockLock(f);
        int32_t r = 0;
        SharedInsertRecord(f, r, TestRecord(key).data());
        if (EngineOk()) SharedKeyInsert(f, 1, r, key);
        if (EngineOk()) SharedEndChange(f);
        if (EngineOk()) DropFileblockLock(f);
        return EngineOk();
      };
      if (!save("K1300") || Log().order != "JDIJ") return 10;   // a split of the leaf
      Log().order.clear();
      if (!save("K1301") || Log().order != "JDIJ") return 11;
      Log().order.clear();
      TakeFileblockLock(f);
      SharedEndChange(f);
      DropFileblockLock(f);
      if (!EngineOk() || !Log().order.empty()) return 12;
      InstallFileServices(Log().forward);
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace talwyn::nettest
