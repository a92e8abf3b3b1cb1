// The dialog-file lock between workstations (each a separate process, on one disk and on
// either mount of the test bed): Readlocks against the exclusive lock, lock conflicts
// reported with their own codes, and change notices that make a reader reload exactly what a
// writer changed. Also the lock list and slot geometry.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "net/net_fixture.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

class LockingTest : public WorkstationsTest {
 protected:
  std::string Store(int ws) const { return DirOf(ws) + "MAIL"; }

  // A store with a few records and keys on both indexes, made by workstation 1 (type 2).
  void MakeStore(int records = 40) {
    Child c = StartChild([&](ChildIo&) {
      if (!BeWorkstation(NetMsNet, 1)) return 1;
      Fileblock* f = nullptr;
      CreateSharedFileblock(f, Store(1), TestRecordLength, 2, TestKeys());
      if (!EngineOk()) return 2;
      TakeFileblockLock(f);
      if (!EngineOk()) return 3;
      for (int i = 0; i < records; ++i) {
        int32_t r = 0;
        SharedInsertRecord(f, r, TestRecord("R" + std::to_string(i)).data());
        SharedKeyInsert(f, 1, r, "K" + std::to_string(1000 + i));
        SharedKeyInsert(f, 2, r, "D" + std::to_string(i % 7));
        if (!EngineOk()) return 4;
      }
      DropFileblockLock(f);
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 5;
    });
    ASSERT_EQ(WaitChild(c), 0);
  }
};

TEST(SlotGeometry, SlotLengthAndAreaFollowTheIndexCount) {
  struct Case { int indexes; uint16_t slot; uint32_t area; };
  const Case cases[] = {{0, 1, 26}, {2, 1, 26}, {6, 1, 26}, {7, 2, 52}, {15, 3, 78}, {50, 7, 182}};
  for (const Case& c : cases) {
    EXPECT_EQ(SlotLengthFor(c.indexes), c.slot) << c.indexes;
    EXPECT_EQ(SlotLengthFor(c.indexes) * 26u, c.area) << c.indexes;
  }
}

TEST(ChangeSets, BitsAndTheAllChangedSet) {
  ChangeSet set;
  for (int bit : {0, 2, 3, 9, 51}) ChangeSetAdd(set, bit);
  EXPECT_EQ(set.bytes[0], 0x0D);
  EXPECT_EQ(set.bytes[1], 0x02);
  EXPECT_EQ(set.bytes[6], 0x08);
  EXPECT_TRUE(ChangeSetHas(set, 9));
  EXPECT_FALSE(ChangeSetHas(set, 1));
  for (uint8_t b : AllChangedSet().bytes) EXPECT_EQ(b, 0xFF);
}

TEST(LockList, GrowsByNodesAndShrinksFromTheFirst) {
  SetHeapBudget(DefaultHeapBudget);
  NetRecord net;
  for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(AddLockEntry(net, {7, i, 1}));
  EXPECT_EQ(LockListCount(net), 40);
  ASSERT_NE(net.LockList, nullptr);
  EXPECT_EQ(net.LockList->count, 8);   // 16 + 16 + 8, the newest node in front
  RemoveLockEntry(net, {7, 3, 1});     // in the last node: the first node's last item fills in
  EXPECT_EQ(LockListCount(net), 39);
  RemoveLockEntry(net, {7, 3, 1});     // not there any more: nothing happens
  RemoveLockEntry(net, {8, 4, 1});     // another handle: not the same entry
  EXPECT_EQ(LockListCount(net), 39);
  for (uint32_t i = 32; i < 40; ++i) RemoveLockEntry(net, {7, i, 1});
  RemoveLockEntry(net, {7, 31, 1});    // the emptied first node has been freed
  EXPECT_EQ(LockListCount(net), 30);
  ReleaseLockList(net);
  EXPECT_EQ(net.LockList, nullptr);
  EXPECT_EQ(HeapFreeTotal(), DefaultHeapBudget);
}

TEST(LockList, NoHeapForANodeIs10398) {
  SetHeapBudget(16);
  NetRecord net;
  ClearEngineStatus();
  EXPECT_FALSE(AddLockEntry(net, {1, 0, 1}));
  EXPECT_EQ(EngineError(), 10398);
  SetHeapBudget(DefaultHeapBudget);
}

TEST_P(LockingTest, ReadlockMakesTheExclusiveLockFailAtOnce) {
  MakeStore();
  Child reader = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 1)) return 1;
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, Store(1));
    TakeFileblockReadlock(f);
    if (!EngineOk()) return 2;
    SendLine(io.report, "readlocked");
    ReadLine(io.control);
    // The other workstation left nothing locked: this Readlock becomes the exclusive lock.
    TakeFileblockLock(f);
    if (!EngineOk()) return 3;
    DropFileblockLock(f);
    CloseSharedFileblock(f);
    return EngineOk() ? 0 : 4;
  });
  ASSERT_EQ(ReadLine(reader.reportFd), "readlocked");

  Child writer = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 2)) return 1;
    Net().MaxLockTries = 1;
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, Store(2));
    if (!EngineOk()) return 2;
    TakeFileblockLock(f);
    std::ostringstream out;
    out << EngineError() << " " << EngineErrorClass() << " " << LockListCount(*f->NetRecord)
        << " " << f->NetRecord->Locked;
    SendLine(io.report, out.str());
    // Readers do not keep each other out.
    int32_t r = 0;
    SharedKeyFindExact(f, 1, r, "K1005");
    SendLine(io.report, std::to_string(EngineError()) + " " + std::to_string(r));
    CloseSharedFileblock(f);
    return 0;
  });
  std::string report;
  ASSERT_EQ(WaitChild(writer, &report), 0);
  EXPECT_EQ(report, "10330 2 0 0\n0 6\n");
  SendLine(reader.controlFd, "go");
  EXPECT_EQ(WaitChild(reader), 0);
}

TEST_P(LockingTest, ExclusiveLockKeepsOthersOut) {
  MakeStore();
  // A workstation that had the store open before the lock was taken.
  Child other = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 9)) return 1;
    Net().MaxLockTries = 1;
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, Store(9));
    if (!EngineOk()) return 2;
    SendLine(io.report, "open");
    ReadLine(io.control);
    std::ostringstream out;
    int32_t r = 0;
    std::string key = "K";
    std::vector<uint8_t> buffer(TestRecordLength);
    SharedKeyFindExact(f, 1, r, "K1005");
    out << EngineError() << "/" << EngineErrorClass();
    SharedKeyFindAtLeast(f, 1, r, key);
    out << " " << EngineError();
    SharedReadRecord(f, 1, buffer.data());
    out << " " << EngineError();
    out << " " << SharedKeyCount(f, 1) << ":" << EngineError();
    TakeFileblockReadlock(f);
    out << " " << EngineError();
    TakeFileblockLock(f);
    out << " " << EngineError();
    SharedWriteRecord(f, 1, buffer.data());
    out << " " << EngineError();
    out << " " << LockListCount(*f->NetRecord);
    SendLine(io.report, out.str());
    ReadLine(io.control);
    // Once the lock is gone the same find works.
    SharedKeyFindExact(f, 1, r, "K1005");
    SendLine(io.report, std::to_string(EngineError()) + " " + std::to_string(r));
    CloseSharedFileblock(f);
    return 0;
  });
  ASSERT_EQ(ReadLine(other.reportFd), "open");
  Child writer = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 4)) return 1;
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, Store(4));
    if (!EngineOk()) return 2;
    TakeFileblockLock(f);
    if (!EngineOk()) return 3;
    SendLine(io.report, "locked");
    ReadLine(io.control);
    DropFileblockLock(f);
    CloseSharedFileblock(f);
    return EngineOk() ? 0 : 3;
  });
  ASSERT_EQ(ReadLine(writer.reportFd), "locked");
  SendLine(other.controlFd, "go");
  EXPECT_EQ(ReadLine(other.reportFd), "10364/2 10365 10363 0:10386 10332 10330 10375 0");

  // A workstation that opens now meets the gate.
  Child late = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 12)) return 1;
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, Store(12));
    SendLine(io.report, std::to_string(EngineError()) + " " + std::to_string(EngineErrorClass()) +
                            " " + std::to_string(IsOpenFileblock(f)));
    return 0;
  });
  std::string lateReport;
  ASSERT_EQ(WaitChild(late, &lateReport), 0);
  EXPECT_EQ(lateReport, "10355 2 0\n");

  SendLine(writer.controlFd, "drop");
  ASSERT_EQ(WaitChild(writer), 0);
  SendLine(other.controlFd, "again");
  std::string rest;
  ASSERT_EQ(WaitChild(other, &rest), 0);
  EXPECT_EQ(rest, "0 6\n");
}

// Workstation 3 changes index 2 outside save mode; workstation 5 picks up exactly that.
TEST_P(LockingTest, NoticesNameWhatChanged) {
  const std::string dialogPath = Served("MAIL.DIA");
  Child ws3 = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 3)) return 1;
    Fileblock* f = nullptr;
    CreateSharedFileblock(f, Store(3), TestRecordLength, 2, TestKeys());
    if (!EngineOk() || !f->SaveMode) return 2;
    f->SaveMode = false;   // the notices outside save mode name only what changed
    TakeFileblockLock(f);
    for (int i = 0; i < 200; ++i) {
      int32_t r = 0;
      SharedInsertRecord(f, r, TestRecord("R" + std::to_string(i)).data());
      SharedKeyInsert(f, 1, r, "K" + std::to_string(1000 + i));
      SharedKeyInsert(f, 2, r, "D" + std::to_string(i));
    }
    DropFileblockLock(f);
    if (!EngineOk()) return 3;
    SendLine(io.report, "created");
    ReadLine(io.control);
    TakeFileblockLock(f);
    int32_t r = 0;
    SharedInsertRecord(f, r, TestRecord("NEW").data());
    SharedKeyInsert(f, 2, r, "D999");
    if (!EngineOk()) return 4;
    DropFileblockLock(f);
    if (!EngineOk()) return 5;
    SendLine(io.report, "changed");
    ReadLine(io.control);
    CloseSharedFileblock(f);
    return EngineOk() ? 0 : 6;
  });
  ASSERT_EQ(ReadLine(ws3.reportFd), "created");

  Child ws5 = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 5)) return 1;
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, shared.second + "MAIL");   // the other machine
    if (!EngineOk()) return 2;
    // Fill the cache of both indexes under one Readlock (which also reads the notices of
    // the store's making).
    TakeFileblockReadlock(f);
    int32_t r = 0;
    for (const char* key : {"K1010", "K1190"}) SharedKeyFindExact(f, 1, r, key);
    for (const char* key : {"D10", "D190"}) SharedKeyFindExact(f, 2, r, key);
    DropFileblockLock(f);
    if (!EngineOk() || CachedPages(f, 1) == 0 || CachedPages(f, 2) == 0) return 3;
    SendLine(io.report, "cached");
    ReadLine(io.control);

    // Marks that show which headers are read again.
    const int pages1 = CachedPages(f, 1);
    f->Sections[0].Allocated = -77;
    f->Sections[1].EntryCount = -11;
    f->Sections[2].EntryCount = -22;
    for (KeySection& s : f->Sections) s.PathValid = true;
    TakeFileblockReadlock(f);
    std::ostringstream out;
    out << EngineError() << " alloc " << f->Sections[0].Allocated << " e1 "
        << f->Sections[1].EntryCount << " e2 " << f->Sections[2].EntryCount << " pages1 "
        << (CachedPages(f, 1) == pages1 ? "kept" : "dropped") << " pages2 " << CachedPages(f, 2)
        << " paths";
    for (const KeySection& s : f->Sections) out << " " << s.PathValid;
    SendLine(io.report, out.str());
    ReadLine(io.control);
    f->Sections[1].EntryCount = 200;   // never written: the files are shared
    DropFileblockLock(f);
    CloseSharedFileblock(f);
    return EngineOk() ? 0 : 4;
  });
  ASSERT_EQ(ReadLine(ws5.reportFd), "cached");

  const std::vector<uint8_t> before = FileBytes(dialogPath);
  ASSERT_EQ(before.size(), 3u + 26u);
  ASSERT_EQ(DialogMarkerOf(before), 2000);
  EXPECT_EQ(before[3 + 5], 0);   // workstation 5 has read its notices
  SendLine(ws3.controlFd, "change");
  ASSERT_EQ(ReadLine(ws3.reportFd), "changed");

  const std::vector<uint8_t> after = FileBytes(dialogPath);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(DialogMarkerOf(after), 2000);
  EXPECT_EQ(after[3 + 0], before[3 + 0]) << "slot 0 keeps its content";
  EXPECT_EQ(after[3 + 3], 0) << "the writer's own slot";
  for (int ws = 1; ws <= 25; ++ws) {
    if (ws == 3) continue;
    // Bits 0 (data file), 2 (index 2) and 3 (the modified bit of two indexes).
    EXPECT_EQ(after[3 + ws], before[3 + ws] | 0x0D) << "slot " << ws;
  }

  SendLine(ws5.controlFd, "readlock");
  const std::string seen = ReadLine(ws5.reportFd);
  EXPECT_EQ(seen, "0 alloc 201 e1 -11 e2 201 pages1 kept pages2 0 paths 0 0 0");
  EXPECT_EQ(FileBytes(dialogPath)[3 + 5], 0) << "workstation 5 zeroed its slot";
  SendLine(ws5.controlFd, "close");
  EXPECT_EQ(WaitChild(ws5), 0);
  SendLine(ws3.controlFd, "close");
  EXPECT_EQ(WaitChild(ws3), 0);
}

// In save mode an exclusive lock under which nothing was changed tells the others nothing:
// a reader on the other machine keeps its cached pages; the next lock that changes the
// store makes it drop them and read the change.
TEST_P(LockingTest, ALockThatChangedNothingLeavesTheOthersTheirCaches) {
  MakeStore();
  Child writer = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 3)) return 1;
    Fileblock* f = nullptr;
    int retries = 0;
    if (!RetryConflicts([&] { OpenSharedFileblock(f, Store(3)); }, retries)) return 2;
    SendLine(io.report, "open");
    for (bool change : {false, true}) {
      ReadLine(io.control);
      if (!RetryConflicts([&] { TakeFileblockLock(f); }, retries)) return 3;
      if (change) {
        int32_t r = 0;
        SharedInsertRecord(f, r, TestRecord("NEW").data());
        SharedKeyInsert(f, 1, r, "K0999");
      }
      DropFileblockLock(f);
      if (!EngineOk()) return 4;
      SendLine(io.report, "done");
    }
    ReadLine(io.control);
    CloseSharedFileblock(f);
    return EngineOk() ? 0 : 5;
  });
  ASSERT_EQ(ReadLine(writer.reportFd), "open");
  Child reader = StartChild([&](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 5)) return 1;
    Fileblock* f = nullptr;
    int retries = 0;
    if (!RetryConflicts([&] { OpenSharedFileblock(f, shared.second + "MAIL"); }, retries))
      return 2;
    for (int round = 0; round < 3; ++round) {
      int32_t r = 0;
      if (!RetryConflicts([&] { SharedKeyFindExact(f, 1, r, "K1005"); }, retries)) return 3;
      const int pages = CachedPages(f, 1);
      SendLine(io.report, std::to_string(round) + (pages > 0 ? " cached" : " none"));
      ReadLine(io.control);
      if (!RetryConflicts([&] { TakeFileblockReadlock(f); }, retries)) return 4;
      SendLine(io.report, std::string(CachedPages(f, 1) == pages ? "kept " : "dropped ") +
                              std::to_string(SharedKeyCount(f, 1)));
      DropFileblockLock(f);
    }
    CloseSharedFileblock(f);
    return EngineOk() ? 0 : 5;
  });
  ASSERT_EQ(ReadLine(reader.reportFd), "0 cached");
  SendLine(reader.controlFd, "look");
  EXPECT_EQ(ReadLine(reader.reportFd), "kept 40") << "nobody locked";
  ASSERT_EQ(ReadLine(reader.reportFd), "1 cached");
  SendLine(writer.controlFd, "lock");
  ASSERT_EQ(ReadLine(writer.reportFd), "done");
  SendLine(reader.controlFd, "look");
  EXPECT_EQ(ReadLine(reader.reportFd), "kept 40") << "a lock that changed nothing";
  ASSERT_EQ(ReadLine(reader.reportFd), "2 cached");
  SendLine(writer.controlFd, "change");
  ASSERT_EQ(ReadLine(writer.reportFd), "done");
  SendLine(reader.controlFd, "look");
  EXPECT_EQ(ReadLine(reader.reportFd), "dropped 41") << "a lock that changed the store";
  EXPECT_EQ(WaitChild(reader), 0);
  SendLine(writer.controlFd, "close");
  EXPECT_EQ(WaitChild(writer), 0);
}

TEST_P(LockingTest, RepeatedLocksTouchNoFile) {
  MakeStore(3);
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 6));
  BuildSmallPagestack();
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, Store(6));
  ASSERT_TRUE(EngineOk());

  DropFileblockLock(f);   // free: nothing to do
  EXPECT_TRUE(EngineOk());

  TakeFileblockReadlock(f);
  ASSERT_TRUE(EngineOk());
  InstallFaultFiles(FaultPlan{});
  TakeFileblockReadlock(f);
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(FaultReadsSeen() + FaultWritesSeen(), 0);
  RemoveFaultFiles();

  TakeFileblockLock(f);   // from the Readlock
  ASSERT_TRUE(EngineOk());
  EXPECT_FALSE(f->NetRecord->Readlocked);
  EXPECT_EQ(LockListCount(*f->NetRecord), 2);   // gate and slot area
  InstallFaultFiles(FaultPlan{});
  TakeFileblockLock(f);
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(FaultReadsSeen() + FaultWritesSeen(), 0);
  RemoveFaultFiles();

  TakeFileblockReadlock(f);   // back to a Readlock: the own slot only
  ASSERT_TRUE(EngineOk());
  EXPECT_TRUE(f->NetRecord->Readlocked);
  EXPECT_FALSE(f->NetRecord->Locked);
  EXPECT_EQ(LockListCount(*f->NetRecord), 1);
  EXPECT_EQ(f->NetRecord->LockList->items[0].offset, 3u + 6u);

  // A change needs the exclusive lock, a Readlock is not enough.
  const std::string record = TestRecord("X");
  SharedWriteRecord(f, 1, record.data());
  EXPECT_EQ(EngineError(), 10375);
  int32_t r = 0;
  SharedInsertRecord(f, r, record.data());
  EXPECT_EQ(EngineError(), 10376);
  SharedRemoveRecord(f, 1);
  EXPECT_EQ(EngineError(), 10377);
  SharedKeyInsert(f, 1, 1, "NEWKEY");
  EXPECT_EQ(EngineError(), 10378);
  SharedKeyRemove(f, 1, 1, "K1000");
  EXPECT_EQ(EngineError(), 10379);

  DropAllLocks(f);
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(LockListCount(*f->NetRecord), 0);
  CloseSharedFileblock(f);
  EXPECT_TRUE(EngineOk());
}

// A save-mode change whose rollback failed leaves its journal in the dialog file. Dropping
// the exclusive lock must keep it for the next lock to replay, not write notices over it.
TEST_P(LockingTest, DropKeepsAJournalThatWasNotReplayed) {
  MakeStore(5);
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 3));
  BuildSmallPagestack();
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, Store(3));
  ASSERT_TRUE(EngineOk()) << EngineError();
  TakeFileblockLock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  // The before-image of the data header, then the header changed, and the rollback of the
  // change unable to write.
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, 0, image);
  JournalHeader(f, 0, image, NoFreeChainValue);
  ASSERT_TRUE(EngineOk());
  const int32_t allocated = f->Sections[0].Allocated;
  f->Sections[0].Allocated = allocated + 7;
  StoreSectionHeader(f, 0, 0);
  ASSERT_TRUE(EngineOk());
  const std::vector<uint8_t> journal = FileBytes(Served("MAIL.DIA"));
  ASSERT_EQ(journal.size(), 1u + JournalHeaderRecordBytes);
  FaultPlan plan;
  plan.failWriteNumber = 1;
  plan.failAllAfterFirst = true;
  InstallFaultFiles(plan);
  SharedAbandonChange(f);
  RemoveFaultFiles();
  EXPECT_EQ(EngineError(), 10180);

  DropFileblockLock(f);
  EXPECT_TRUE(EngineOk()) << EngineError();
  EXPECT_FALSE(f->NetRecord->Locked);
  EXPECT_EQ(LockListCount(*f->NetRecord), 0);
  EXPECT_EQ(FileBytes(Served("MAIL.DIA")), journal) << "the journal is kept";

  // The next lock replays it and writes fresh notices.
  TakeFileblockReadlock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(f->Sections[0].Allocated, allocated);
  const std::vector<uint8_t> dialog = FileBytes(Served("MAIL.DIA"));
  ASSERT_EQ(dialog.size(), 3u + 26u);
  EXPECT_EQ(DialogMarkerOf(dialog), 2000);
  DropFileblockLock(f);
  CloseSharedFileblock(f);
  EXPECT_TRUE(EngineOk());
}

// The same failed rollback, and the exclusive lock turned into a Readlock: notices would
// write over the journal (and leave the half-undone change in the files). The exclusive
// lock goes whole instead, and the Readlock is taken anew, which replays the journal.
TEST_P(LockingTest, TurningTheLockIntoAReadlockNeverWritesOverAJournal) {
  MakeStore(5);
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 3));
  BuildSmallPagestack();
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, Store(3));
  ASSERT_TRUE(EngineOk()) << EngineError();
  TakeFileblockLock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, 0, image);
  JournalHeader(f, 0, image, NoFreeChainValue);
  const int32_t allocated = f->Sections[0].Allocated;
  f->Sections[0].Allocated = allocated + 7;
  StoreSectionHeader(f, 0, 0);
  ASSERT_TRUE(EngineOk());
  FaultPlan plan;
  plan.failWriteNumber = 1;
  plan.failAllAfterFirst = true;
  InstallFaultFiles(plan);
  SharedAbandonChange(f);
  RemoveFaultFiles();
  ASSERT_EQ(EngineError(), 10180);

  TakeFileblockReadlock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_TRUE(f->NetRecord->Readlocked);
  EXPECT_FALSE(f->NetRecord->Locked);
  EXPECT_EQ(LockListCount(*f->NetRecord), 1) << "the own slot alone";
  EXPECT_EQ(f->Sections[0].Allocated, allocated);
  DropFileblockLock(f);
  CloseSharedFileblock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  const std::vector<uint8_t> data = FileBytes(Served("MAIL.DAT"));
  ASSERT_GE(data.size(), 12u);
  EXPECT_EQ(data[8] | data[9] << 8 | data[10] << 16 | data[11] << 24, allocated)
      << "the journal was replayed";
  EXPECT_EQ(DialogMarkerOf(FileBytes(Served("MAIL.DIA"))), 2000);
  EXPECT_TRUE(VerifyFileblockNamed(Served("MAIL")).empty());
}

INSTANTIATE_TEST_SUITE_P(Sharing, LockingTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

}  // namespace
}  // namespace talwyn::nettest
