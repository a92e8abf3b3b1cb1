// Damage met in use leads to the rebuild: through the shared operations each damaged copy of
// the small fixture answers rightly until it reports the damage (as through the engine),
// and then its data file stays marked, whatever this or another workstation writes and at
// every close, so the next open fails with 10010 and the program offers the rebuild. An
// open that finds the damage fails with a code that offers the rebuild as well.
#include <gtest/gtest.h>

#include "isam/damage_fixture.h"
#include "net/net_fixture.h"

namespace talwyn::nettest {
namespace {

namespace dt = talwyn::testing;

// The codes with which a failed open leads the mail program to the rebuild question.
bool OffersRebuild(int code) {
  return code == 10010 || code == 10430 || code == 10180 || code == 10120 || code == 10060;
}

uint8_t ModifiedFlag(const std::string& dataPath) {
  const std::vector<uint8_t> bytes = FileBytes(dataPath);
  return bytes.size() > 20 ? bytes[20] : 0xFF;
}

struct Cursor {
  std::string key;
  int32_t record = 0;
};

// One call through the network layer; changes under the exclusive lock.
dt::Outcome SharedCall(Fileblock* f, Cursor& at, const dt::Call& c) {
  using dt::CallKind;
  dt::Outcome o;
  auto locked = [&](auto change) {
    TakeFileblockLock(f);
    if (!EngineOk()) return;
    change();
    const int code = dt::EngineStatusCode();
    DropFileblockLock(f);
    if (code != 0) SetEngineError(code);
  };
  switch (c.kind) {
    case CallKind::Count: o.record = SharedKeyCount(f, 1); break;
    case CallKind::Rewind: SharedKeyRewind(f, 1); break;
    case CallKind::FindExact:
      at.key = c.key;
      SharedKeyFindExact(f, 1, at.record, c.key);
      break;
    case CallKind::FindAtLeast:
      at.key = c.key;
      SharedKeyFindAtLeast(f, 1, at.record, at.key);
      break;
    case CallKind::FindAbove:
      at.key = c.key;
      SharedKeyFindAbove(f, 1, at.record, at.key);
      break;
    case CallKind::FindEntry:
      at = {c.key, c.record};
      SharedKeyFindEntry(f, 1, at.record, at.key, static_cast<int16_t>(c.mode));
      break;
    case CallKind::Forward: SharedKeyStepForward(f, 1, at.record, at.key); break;
    case CallKind::Backward: SharedKeyStepBackward(f, 1, at.record, at.key); break;
    case CallKind::Insert: locked([&] { SharedKeyInsert(f, 1, c.record, c.key); }); break;
    case CallKind::Remove: locked([&] { SharedKeyRemove(f, 1, c.record, c.key); }); break;
    case CallKind::Read:
      o.bytes.assign(dt::DamageRecordLength, '\0');
      SharedReadRecord(f, c.record, o.bytes.data());
      break;
  }
  o.code = dt::EngineStatusCode();
  if (c.kind != CallKind::Count && c.kind != CallKind::Read) {
    o.key = at.key;
    o.record = at.record;
  }
  return o;
}

void WriteDamaged(const dt::DamageCase& d, const std::string& name) {
  dt::FixtureFileblock fb = dt::DamageFixture();
  if (d.damage) d.damage(fb);
  dt::WriteFixture(fb, name + ".DAT", name + ".IDX");
  if (!d.bytes) return;
  std::string data = dt::FileBytes(name + ".DAT"), index = dt::FileBytes(name + ".IDX");
  d.bytes(data, index);
  dt::WriteBytes(name + ".DAT", data);
  dt::WriteBytes(name + ".IDX", index);
}

class DamageMarkTest : public NetTest, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_TRUE(StartAsWorkstation(GetParam(), 1));
    BuildSmallPagestack();
  }
  // A record added under the lock: the data header is written again.
  static void AddRecord(Fileblock* f) {
    TakeFileblockLock(f);
    int32_t r = 0;
    SharedInsertRecord(f, r, std::string(static_cast<size_t>(RecordLength(f)), '\0').data());
    DropFileblockLock(f);
  }
};

TEST_P(DamageMarkTest, DamageMetInUseMarksTheStoreForTheRebuild) {
  for (const dt::DamageCase& d : dt::DamageTable()) {
    for (dt::ScriptKind script : dt::AllScripts) {
      if (!d.anyFirstContact && script != dt::ScriptKind::Finds) continue;
      SCOPED_TRACE(std::string(d.what) + ", script " + std::to_string(static_cast<int>(script)));
      for (const char* base : {"S", "D"}) {
        for (const char* ext : {".DAT", ".IDX", ".DIA"}) ::unlink((dir + base + ext).c_str());
      }
      dt::WriteFixture(dt::DamageFixture(), dir + "S.DAT", dir + "S.IDX");
      WriteDamaged(d, dir + "D");
      Fileblock* copies[2] = {nullptr, nullptr};
      OpenSharedFileblock(copies[0], dir + "S");
      ASSERT_TRUE(EngineOk()) << EngineError();
      OpenSharedFileblock(copies[1], dir + "D");
      if (!EngineOk()) {
        EXPECT_TRUE(OffersRebuild(EngineError())) << EngineError();
        CloseSharedFileblock(copies[0]);
        continue;
      }
      Cursor cursors[2];
      int stoppedWith = 0;
      const std::string trouble = dt::RunInLockstep(
          script,
          [&](int copy, const dt::Call& c) {
            return SharedCall(copies[copy], cursors[copy], c);
          },
          stoppedWith);
      EXPECT_EQ(trouble, "");
      EXPECT_NE(stoppedWith, 0) << "the damage was never reported";
      EXPECT_TRUE(copies[1]->Damaged);
      EXPECT_FALSE(copies[0]->Damaged);
      // A later change writes the data header again; the mark stays, and the close keeps it.
      AddRecord(copies[1]);
      EXPECT_TRUE(EngineOk()) << EngineError();
      EXPECT_EQ(ModifiedFlag(dir + "D.DAT"), 1);
      CloseSharedFileblock(copies[1]);
      CloseSharedFileblock(copies[0]);
      EXPECT_EQ(ModifiedFlag(dir + "D.DAT"), 1);
      EXPECT_EQ(ModifiedFlag(dir + "S.DAT"), 0);
      OpenSharedFileblock(copies[1], dir + "D");
      EXPECT_EQ(EngineError(), 10010);
      if (copies[1]) CloseSharedFileblock(copies[1]);
    }
  }
}

// Outside save mode the unlock of each change writes the flag back to 0, but not over a
// damage mark. (A new store is in save mode from its creation; the Fileblock is taken out
// of it here for that path.)
TEST_P(DamageMarkTest, AStoreOutsideSaveModeKeepsTheMarkAtUnlockAndClose) {
  Fileblock* f = nullptr;
  CreateSharedFileblock(f, dir + "NEW", TestRecordLength, 2, TestKeys());
  ASSERT_TRUE(EngineOk()) << EngineError();
  ASSERT_TRUE(f->SaveMode);
  f->SaveMode = false;
  AddRecord(f);
  ASSERT_EQ(ModifiedFlag(dir + "NEW.DAT"), 0);
  MarkFileblockDamaged(f);
  EXPECT_EQ(ModifiedFlag(dir + "NEW.DAT"), 1);
  AddRecord(f);
  EXPECT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(ModifiedFlag(dir + "NEW.DAT"), 1);
  CloseSharedFileblock(f);
  EXPECT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(ModifiedFlag(dir + "NEW.DAT"), 1);
  OpenSharedFileblock(f, dir + "NEW");
  EXPECT_EQ(EngineError(), 10010);
}

class DamageMarkWorkstationsTest : public WorkstationsTest {};

// Workstation 1 meets the damage; workstation 2, which has the store open too, goes on
// writing its data header, learns of the mark from the notices of 1's next change, and
// closes: the mark is still there for the next start. On the test bed each works through a
// mount of its own.
TEST_P(DamageMarkWorkstationsTest, AnotherWorkstationNeverWritesTheMarkAway) {
  WriteDamaged(dt::DamageTable()[3], dir + "D");   // two items of a leaf swapped
  const std::string served = Served("D.DAT");
  auto addRecord = [](Fileblock* f) {
    int retries = 0;
    if (!RetryConflicts([&] { TakeFileblockLock(f); }, retries)) return false;
    int32_t r = 0;
    SharedInsertRecord(f, r, std::string(dt::DamageRecordLength, '\0').data());
    const bool ok = EngineOk();
    DropFileblockLock(f);
    return ok && EngineOk();
  };
  Child first = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 1)) return 1;
    Fileblock* f = nullptr;
    int retries = 0;
    if (!RetryConflicts([&] { OpenSharedFileblock(f, DirOf(1) + "D"); }, retries)) return 2;
    SendLine(io.report, "open");
    ReadLine(io.control);
    int32_t r = 0;
    SharedKeyFindExact(f, 1, r, dt::DamageKey(4));   // into the damaged leaf
    SendLine(io.report, std::to_string(EngineError()) + " " + std::to_string(f->Damaged));
    ReadLine(io.control);
    if (!addRecord(f)) return 3;   // its notices name every section
    SendLine(io.report, "changed");
    ReadLine(io.control);
    CloseSharedFileblock(f);
    return EngineOk() ? 0 : 4;
  });
  ASSERT_EQ(ReadLine(first.reportFd), "open");
  Child second = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 2)) return 1;
    Fileblock* f = nullptr;
    int retries = 0;
    if (!RetryConflicts([&] { OpenSharedFileblock(f, DirOf(2) + "D"); }, retries)) return 2;
    // A first change takes up every notice left so far: what comes later is news.
    if (!addRecord(f)) return 3;
    SendLine(io.report, "open");
    ReadLine(io.control);
    if (!addRecord(f)) return 3;
    SendLine(io.report, "added " + std::to_string(ModifiedFlag(served)) + " " +
                            std::to_string(f->Damaged));
    ReadLine(io.control);
    if (!addRecord(f)) return 4;
    SendLine(io.report, "knows " + std::to_string(f->Damaged));
    ReadLine(io.control);
    CloseSharedFileblock(f);
    return EngineOk() ? 0 : 5;
  });
  ASSERT_EQ(ReadLine(second.reportFd), "open");
  SendLine(first.controlFd, "find");
  EXPECT_EQ(ReadLine(first.reportFd), "10010 1");
  SendLine(second.controlFd, "add");
  EXPECT_EQ(ReadLine(second.reportFd), "added 1 0");   // its header left the mark alone
  SendLine(first.controlFd, "change");
  EXPECT_EQ(ReadLine(first.reportFd), "changed");
  SendLine(second.controlFd, "add");
  EXPECT_EQ(ReadLine(second.reportFd), "knows 1");
  SendLine(second.controlFd, "close");
  SendLine(first.controlFd, "close");
  EXPECT_EQ(WaitChild(second), 0);
  EXPECT_EQ(WaitChild(first), 0);
  EXPECT_EQ(ModifiedFlag(served), 1);
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 1));
  BuildSmallPagestack();
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, DirOf(1) + "D");
  EXPECT_EQ(EngineError(), 10010);
}

INSTANTIATE_TEST_SUITE_P(Sharing, DamageMarkWorkstationsTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

INSTANTIATE_TEST_SUITE_P(Networks, DamageMarkTest, ::testing::Values(NetSingleUser, NetMsNet),
                         [](const auto& info) {
                           return info.param == NetSingleUser ? "SingleUser" : "MsNet";
                         });

}  // namespace
}  // namespace talwyn::nettest
