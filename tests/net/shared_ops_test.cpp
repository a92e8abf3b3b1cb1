// What the shared operations do to synchronise, and when they need not: a read on files
// opened unshared (single user) takes no lock and reads no dialog file once this
// workstation knows the dialog file as it left it; shared files (a network, or a failed
// network start) lock and read their own slot at every read. A journal that a failed
// rollback left is replayed before the next read or change in single user as well. The end
// of an exclusive lock under which nothing was changed leaves the slot area as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "net/net_fixture.h"

namespace talwyn::nettest {
namespace {

// Region locks taken through the installed file layer while it lives.
class LockCounter {
 public:
  LockCounter() {
    forward() = Files();
    locks() = 0;
    FileServices counting = forward();
    counting.LockRegion = [](FileHandle h, int64_t start, int64_t length) {
      ++locks();
      return forward().LockRegion(h, start, length);
    };
    InstallFileServices(counting);
  }
  ~LockCounter() { InstallFileServices(forward()); }
  static int& locks() {
    static int n = 0;
    return n;
  }

 private:
  static FileServices& forward() {
    static FileServices f{};
    return f;
  }
};

enum class Start { SingleUser, Network, FailedNetwork };

class SharedOpsTest : public NetTest {
 protected:
  std::string Store() const { return dir + "MAIL"; }

  // Starts the engine's network as the mail program would; a failed start (type 2 without
  // a workstation number) goes on with the single-user driver and files opened shared.
  void StartAs(Start start) {
    unsetenv("WORKSTATION");
    if (start == Start::Network) setenv("WORKSTATION", "4", 1);
    SetRequestedNetworkType(start == Start::SingleUser ? NetSingleUser : NetMsNet);
    StartNetwork(start != Start::SingleUser);
    ASSERT_EQ(EngineError(), start == Start::FailedNetwork ? 10310 : 0);
    BuildSmallPagestack();
  }

  // Each case of a table starts again: a fresh engine and an empty directory.
  void StartCaseAfresh() {
    StopEngine();
    FreshEngine();
    RemoveDirectory(dir);
    dir = MakeTempDirectory();
  }

  // A store of a few records with keys on both indexes, open as f.
  void MakeStore(int records = 6) {
    CreateSharedFileblock(f, Store(), TestRecordLength, 2, TestKeys());
    ASSERT_TRUE(EngineOk()) << EngineError();
    TakeFileblockLock(f);
    for (int i = 0; i < records; ++i) {
      int32_t r = 0;
      SharedInsertRecord(f, r, TestRecord("R" + std::to_string(i)).data());
      SharedKeyInsert(f, 1, r, "K" + std::to_string(1000 + i));
      SharedKeyInsert(f, 2, r, "D" + std::to_string(i % 3));
    }
    DropFileblockLock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
  }

  std::vector<uint8_t> DialogBytes() const { return FileBytes(dir + "MAIL.DIA"); }
  void PutDialogByte(int64_t offset, uint8_t value) const {
    std::fstream out(dir + "MAIL.DIA", std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.put(static_cast<char>(value));
  }
  int32_t AllocatedOnDisk() const {
    const std::vector<uint8_t> data = FileBytes(dir + "MAIL.DAT");
    return data.size() < 12 ? -1 : static_cast<int32_t>(data[8] | data[9] << 8 |
                                                         data[10] << 16 | data[11] << 24);
  }

  // Under the exclusive lock, the data header changed with its before-image journaled, and
  // the rollback unable to write: the lock's end leaves the journal in the dialog file.
  void LeaveAFailedRollback(int32_t& allocated) {
    TakeFileblockLock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
    uint8_t image[HeaderImageSize];
    SectionHeaderImage(f, 0, image);
    JournalHeader(f, 0, image, NoFreeChainValue);
    allocated = f->Sections[0].Allocated;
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
    DropFileblockLock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
    ASSERT_EQ(AllocatedOnDisk(), allocated + 7);
    ASSERT_NE(DialogMarkerOf(DialogBytes()), 2000) << "the journal is kept";
  }

  Fileblock* f = nullptr;
};

TEST_F(SharedOpsTest, ReadsSynchroniseOnlyWhereAnotherWorkstationCanBe) {
  struct Case {
    const char* name;
    Start start;
    bool synchronises;
  };
  const Case cases[] = {{"single user", Start::SingleUser, false},
                        {"network", Start::Network, true},
                        {"failed network start", Start::FailedNetwork, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCaseAfresh();
    ASSERT_NO_FATAL_FAILURE(StartAs(c.start));
    ASSERT_NO_FATAL_FAILURE(MakeStore());
    std::string key;
    int32_t r = 0;
    SharedKeyRewind(f, 1);
    SharedKeyStepForward(f, 1, r, key);   // pages cached, the own slot read once
    ASSERT_TRUE(EngineOk());

    constexpr int Steps = 5;
    InstallFaultFiles(FaultPlan{});   // counts the reads
    int locks = 0;
    {
      LockCounter counter;
      for (int i = 0; i < Steps; ++i) SharedKeyStepForward(f, 1, r, key);
      EXPECT_TRUE(EngineOk()) << EngineError();
      char record[TestRecordLength];
      SharedReadRecord(f, r, record);
      EXPECT_TRUE(EngineOk()) << EngineError();
      locks = counter.locks();
    }
    const int reads = FaultReadsSeen();
    RemoveFaultFiles();
    EXPECT_EQ(key, "K1005");
    if (c.synchronises) {
      EXPECT_EQ(locks, Steps + 1) << "the own slot, at every call";
      EXPECT_GE(reads, 2 * (Steps + 1) + 1) << "marker and own slot, at every call";
    } else {
      EXPECT_EQ(locks, 0);
      EXPECT_EQ(reads, 1) << "the record alone";
    }
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk());
  }
}

// The slot area of files opened shared has a slot for every number a network gives, also
// on a desk whose network start failed (number 0, MaxWSNumber 0): its exclusive lock then
// covers every other workstation's slot, and its notices reach every one. Files opened
// unshared keep the one slot of single user.
TEST_F(SharedOpsTest, TheSlotAreaOfSharedFilesHasASlotForEveryNumber) {
  struct Case {
    const char* name;
    Start start;
    uint32_t slots;
  };
  const Case cases[] = {{"single user", Start::SingleUser, 1},
                        {"network", Start::Network, 26},
                        {"failed network start", Start::FailedNetwork, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCaseAfresh();
    ASSERT_NO_FATAL_FAILURE(StartAs(c.start));
    ASSERT_NO_FATAL_FAILURE(MakeStore());
    EXPECT_EQ(f->NetRecord->SlotAreaLength, c.slots);
    const std::vector<uint8_t> dialog = DialogBytes();
    ASSERT_EQ(dialog.size(), 3u + c.slots);
    EXPECT_EQ(DialogMarkerOf(dialog), 2000);
    for (uint32_t k = 1; k < c.slots; ++k)
      EXPECT_EQ(dialog[3 + k], k == 4 && c.start == Start::Network ? 0 : 0xFF) << "slot " << k;
    TakeFileblockLock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
    bool areaHeld = false;
    for (const LockListNode* n = f->NetRecord->LockList; n; n = n->next)
      for (int i = 0; i < n->count; ++i)
        areaHeld = areaHeld || (n->items[i].offset == 3 && n->items[i].length == c.slots);
    EXPECT_TRUE(areaHeld);
    DropFileblockLock(f);
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk());
  }
}

// No writer's notices reach slot 0 (a publish leaves it as it was), so a desk on slot 0 with
// its files opened shared takes every lock as "everything changed": it reloads every header
// and forgets every cached page, though its slot says nothing. A workstation whose start
// worked keeps them while its slot is empty. Neither writes its slot at a read.
TEST_F(SharedOpsTest, ADeskThatNoNoticeReachesReloadsEverythingAtEveryLock) {
  struct Case {
    const char* name;
    Start start;
    bool reloads;
  };
  const Case cases[] = {{"network", Start::Network, false},
                        {"failed network start", Start::FailedNetwork, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCaseAfresh();
    ASSERT_NO_FATAL_FAILURE(StartAs(c.start));
    ASSERT_NO_FATAL_FAILURE(MakeStore());
    int32_t r = 0;
    TakeFileblockReadlock(f);   // both finds under one lock: both indexes' pages cached
    SharedKeyFindExact(f, 1, r, "K1003");
    SharedKeyFindExact(f, 2, r, "D1");
    DropFileblockLock(f);
    ASSERT_TRUE(EngineOk());
    ASSERT_GT(CachedPages(f, 1), 0);
    ASSERT_GT(CachedPages(f, 2), 0);
    const std::vector<uint8_t> dialog = DialogBytes();
    for (int round = 0; round < 2; ++round) {
      f->Sections[0].Allocated = -77;   // marks that show which headers are read again
      f->Sections[1].EntryCount = -11;
      f->Sections[2].EntryCount = -22;
      TakeFileblockReadlock(f);
      ASSERT_TRUE(EngineOk()) << EngineError();
      EXPECT_EQ(f->Sections[0].Allocated, c.reloads ? 6 : -77);
      EXPECT_EQ(f->Sections[1].EntryCount, c.reloads ? 6 : -11);
      EXPECT_EQ(f->Sections[2].EntryCount, c.reloads ? 6 : -22);
      EXPECT_EQ(CachedPages(f, 1) == 0, c.reloads);
      EXPECT_EQ(CachedPages(f, 2) == 0, c.reloads);
      f->Sections[0].Allocated = 6;
      f->Sections[1].EntryCount = f->Sections[2].EntryCount = 6;
      SharedKeyFindExact(f, 1, r, "K1004");   // under the Readlock: the pages come back
      EXPECT_EQ(r, 5);
      SharedKeyFindExact(f, 2, r, "D1");
      EXPECT_TRUE(EngineOk());
      DropFileblockLock(f);
      ASSERT_TRUE(EngineOk());
    }
    EXPECT_EQ(DialogBytes(), dialog);
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk());
  }
}

// A dialog file with a valid slot area of one slot (what files opened unshared have, and
// what a desk whose network start failed wrote before) is taken up by a desk that opens the
// store shared: a network number's own slot lies past the end, so its first read finds the
// slot area not valid and rebuilds it whole; slot 0 (a failed start) is there, and the
// desk's first change writes the whole area. Every slot ends all-changed but the
// desk's own and slot 0, and the records are all found.
TEST_F(SharedOpsTest, ADialogFileOfOneSlotIsTakenUpByASharedDesk) {
  for (Start start : {Start::Network, Start::FailedNetwork}) {
    SCOPED_TRACE(start == Start::Network ? "network" : "failed network start");
    StartCaseAfresh();
    ASSERT_NO_FATAL_FAILURE(StartAs(Start::SingleUser));
    ASSERT_NO_FATAL_FAILURE(MakeStore());
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk());
    {
      std::ofstream out(dir + "MAIL.DIA", std::ios::binary | std::ios::trunc);
      out.write("\0\xD0\x07\0", 4);   // gate, marker 2000, slot 0 empty
    }
    StopEngine();
    FreshEngine();

    ASSERT_NO_FATAL_FAILURE(StartAs(start));
    OpenSharedFileblock(f, Store());
    ASSERT_TRUE(EngineOk()) << EngineError();
    int32_t r = 0;
    SharedKeyFindExact(f, 1, r, "K1005");
    EXPECT_TRUE(EngineOk()) << EngineError();
    EXPECT_EQ(r, 6);
    TakeFileblockLock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
    SharedInsertRecord(f, r, TestRecord("R6").data());
    SharedKeyInsert(f, 1, r, "K1006");
    DropFileblockLock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
    const std::vector<uint8_t> dialog = DialogBytes();
    ASSERT_EQ(dialog.size(), 3u + 26u);
    EXPECT_EQ(DialogMarkerOf(dialog), 2000);
    const int own = start == Start::Network ? 4 : 0;
    for (int k = 1; k <= 25; ++k) EXPECT_EQ(dialog[3 + k], k == own ? 0 : 0xFF) << "slot " << k;
    SharedKeyFindExact(f, 1, r, "K1006");
    EXPECT_TRUE(EngineOk()) << EngineError();
    EXPECT_EQ(r, 7);
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk());
  }
}

// Single user opens its files unshared, so no one else can change them; but a journal that
// a failed rollback left is the workstation's own doing, and is replayed before the next
// read as before the next change.
TEST_F(SharedOpsTest, SingleUserReplaysAJournalLeftByAFailedRollback) {
  for (bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "the next call reads" : "the next call changes");
    StartCaseAfresh();
    ASSERT_NO_FATAL_FAILURE(StartAs(Start::SingleUser));
    ASSERT_NO_FATAL_FAILURE(MakeStore());
    SharedKeyCount(f, 1);   // the dialog file known as this workstation left it
    int32_t allocated = 0;
    ASSERT_NO_FATAL_FAILURE(LeaveAFailedRollback(allocated));

    if (readFirst) {
      EXPECT_EQ(SharedKeyCount(f, 1), 6);
      EXPECT_TRUE(EngineOk()) << EngineError();
    } else {
      TakeFileblockLock(f);
      ASSERT_TRUE(EngineOk()) << EngineError();
    }
    EXPECT_EQ(AllocatedOnDisk(), allocated) << "the journal was replayed";
    EXPECT_EQ(f->Sections[0].Allocated, allocated);
    if (!readFirst) {
      int32_t r = 0;
      SharedInsertRecord(f, r, TestRecord("AFTER").data());
      SharedKeyInsert(f, 1, r, "K2000");
      ASSERT_TRUE(EngineOk()) << EngineError();
      DropFileblockLock(f);
      ASSERT_TRUE(EngineOk()) << EngineError();
      EXPECT_EQ(r, allocated + 1);
    }
    EXPECT_EQ(DialogMarkerOf(DialogBytes()), 2000);
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk());
  }
}

// A journal is replayed under the exclusive lock, which on a dialog file that was deleted
// excludes no workstation that opened the store since: it is never replayed there, and the
// read says why.
TEST_F(SharedOpsTest, AJournalInADeletedDialogFileIsNotReplayed) {
  ASSERT_NO_FATAL_FAILURE(StartAs(Start::Network));
  ASSERT_NO_FATAL_FAILURE(MakeStore());
  int32_t allocated = 0;
  ASSERT_NO_FATAL_FAILURE(LeaveAFailedRollback(allocated));
  ASSERT_EQ(unlink((dir + "MAIL.DIA").c_str()), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SharedKeyCount(f, 1);
    EXPECT_EQ(EngineError(), 10306);
    TakeFileblockLock(f);
    EXPECT_EQ(EngineError(), 10306);
    EXPECT_FALSE(f->NetRecord->Locked);
    EXPECT_EQ(LockListCount(*f->NetRecord), 0) << "no lock is kept";
  }
  EXPECT_EQ(AllocatedOnDisk(), allocated + 7) << "nothing written back";
  CloseSharedFileblock(f);
  EXPECT_TRUE(EngineOk()) << EngineError();
}

// In save mode the end of an exclusive lock writes notices when there is something to tell:
// a lock under which nothing was changed leaves the dialog file as it found it (another
// workstation's notices as they were) and writes no file; a change, or a slot area rebuilt
// when the lock was taken, gives every other workstation the all-changed notice.
TEST_F(SharedOpsTest, TheEndOfALockWritesNoticesWhenThereIsSomethingToTell) {
  ASSERT_NO_FATAL_FAILURE(StartAs(Start::Network));
  ASSERT_NO_FATAL_FAILURE(MakeStore());
  const int64_t slot9 = 3 + 9;
  enum class Under { Nothing, AChange, ARebuiltSlotArea };
  for (Under under : {Under::Nothing, Under::AChange, Under::ARebuiltSlotArea}) {
    SCOPED_TRACE(static_cast<int>(under));
    if (under == Under::ARebuiltSlotArea) {
      // A writer stopped right after its journal was emptied: the gate byte alone.
      std::ofstream(dir + "MAIL.DIA", std::ios::binary | std::ios::trunc).put('\0');
    } else {
      PutDialogByte(slot9, 0x00);   // workstation 9 has read its notices
    }
    const std::vector<uint8_t> before = DialogBytes();
    InstallFaultFiles(FaultPlan{});
    TakeFileblockLock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
    if (under == Under::AChange) {
      int32_t r = 0;
      SharedInsertRecord(f, r, TestRecord("NEW").data());
      SharedKeyInsert(f, 2, r, "D9");
    }
    DropFileblockLock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
    const int writes = FaultWritesSeen();
    RemoveFaultFiles();
    const std::vector<uint8_t> after = DialogBytes();
    if (under == Under::Nothing) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(writes, 0);
    } else {
      ASSERT_EQ(after.size(), 3u + 26u);
      EXPECT_EQ(DialogMarkerOf(after), 2000);
      EXPECT_EQ(after[slot9], 0xFF);
      EXPECT_EQ(after[3 + 4], 0) << "the writer's own slot";
    }
  }
  EXPECT_EQ(SharedKeyCount(f, 1), 6);
  EXPECT_EQ(SharedKeyCount(f, 2), 7);
  CloseSharedFileblock(f);
  EXPECT_TRUE(EngineOk());
}

}  // namespace
}  // namespace talwyn::nettest
