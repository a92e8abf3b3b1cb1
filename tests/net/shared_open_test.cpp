// Opening, creating and closing Net-FileBlocks: the dialog file a first open sets up, what a
// missing data file or a held gate does, the repair of a dialog file left without its slot
// area, reads past another program's record lock, and a second single-user copy. On the test
// bed what stands for another machine (a holder of a lock, a damaged dialog file) goes
// through the other mount.
#include <gtest/gtest.h>

#include <fstream>

#include "net/net_fixture.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

class SharedOpenTest : public WorkstationsTest {
 protected:
  std::string Store(int ws) const { return DirOf(ws) + "MAIL"; }
  // The view of the machine that is not workstation ws's.
  std::string Elsewhere(int ws, const std::string& name) const { return DirOf(ws + 1) + name; }
  std::string Dialog() const { return Served("MAIL.DIA"); }

  // Creates the store in this process as workstation ws and closes it again.
  void CreateStore(int ws, int records) { CreateStoreAt(Store(ws), records); }
  void CreateStoreAt(const std::string& store, int records) {
    Fileblock* f = nullptr;
    CreateSharedFileblock(f, store, TestRecordLength, 2, TestKeys());
    ASSERT_TRUE(EngineOk()) << EngineError();
    TakeFileblockLock(f);
    for (int i = 0; i < records; ++i) {
      int32_t r = 0;
      SharedInsertRecord(f, r, TestRecord("R" + std::to_string(i)).data());
      SharedKeyInsert(f, 1, r, "K" + std::to_string(1000 + i));
      ASSERT_TRUE(EngineOk()) << EngineError();
    }
    DropFileblockLock(f);
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
  }

  static void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_P(SharedOpenTest, FirstOpenSetsUpTheDialogFile) {
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 4));
  BuildSmallPagestack();
  CreateStore(4, 3);
  ::unlink(Elsewhere(4, "MAIL.DIA").c_str());

  Fileblock* f = nullptr;
  OpenSharedFileblock(f, Store(4));
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_TRUE(f->SaveMode);
  EXPECT_TRUE(IsSharedFileblock(f));
  EXPECT_EQ(f->NetRecord->SlotLength, 1);
  EXPECT_EQ(f->NetRecord->SlotAreaLength, 26u);
  EXPECT_FALSE(f->NetRecord->Locked || f->NetRecord->Readlocked);
  EXPECT_EQ(LockListCount(*f->NetRecord), 0);

  const std::vector<uint8_t> bytes = FileBytes(Dialog());
  ASSERT_EQ(bytes.size(), 3u + 26u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(DialogMarkerOf(bytes), 2000);
  for (int ws = 0; ws <= 25; ++ws)
    EXPECT_EQ(bytes[3 + ws], (ws == 0 || ws == 4) ? 0x00 : 0xFF) << "slot " << ws;
  CloseSharedFileblock(f);
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(FileExists(Dialog())) << "a shared dialog file outlives the close";
}

// The first run after the creation is journaled like every other: a crash in it leaves a
// store that the next open repairs, never one marked only by its modified flag.
TEST_P(SharedOpenTest, CreateAndOpenBothTurnSaveModeOn) {
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 2));
  BuildSmallPagestack();
  Fileblock* f = nullptr;
  CreateSharedFileblock(f, Store(2), TestRecordLength, 2, TestKeys());
  ASSERT_TRUE(EngineOk());
  EXPECT_TRUE(f->SaveMode);
  EXPECT_TRUE(IsOpenFileblock(f));
  CloseSharedFileblock(f);
  OpenSharedFileblock(f, Store(2));
  ASSERT_TRUE(EngineOk());
  EXPECT_TRUE(f->SaveMode);
  Fileblock* same = f;
  OpenSharedFileblock(same, Store(2));   // that handle is open already
  EXPECT_EQ(EngineError(), 10011);
  CloseSharedFileblock(f);
}

// A single-user copy opens the dialog file unshared. Whatever that does to a look at the
// dialog file, the open still walks the free chains: a broken one is found at the open (and
// leads to the rebuild), not at the next insert.
TEST_P(SharedOpenTest, ABrokenFreeChainIsFoundByTheSingleUserOpen) {
  ASSERT_TRUE(StartAsWorkstation(NetSingleUser, 0));
  BuildSmallPagestack();
  ASSERT_NO_FATAL_FAILURE(CreateStore(0, 3));
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, Store(0));
  ASSERT_TRUE(EngineOk());
  TakeFileblockLock(f);
  SharedKeyRemove(f, 1, 2, "K1001");
  SharedRemoveRecord(f, 2);
  DropFileblockLock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  CloseSharedFileblock(f);
  // The free head links to itself, and the dialog file keeps its lock table, as a program
  // that was killed leaves it.
  std::vector<uint8_t> data = FileBytes(Served("MAIL.DAT"));
  for (int i = 0; i < 4; ++i) data[2 * TestRecordLength + i] = i == 0 ? 2 : 0;
  WriteFile(Elsewhere(0, "MAIL.DAT"), data);
  std::vector<uint8_t> dialog = {0, 0xD0, 0x07};
  dialog.resize(3 + 2, 0);
  WriteFile(Elsewhere(0, "MAIL.DIA"), dialog);
  OpenSharedFileblock(f, Store(0));
  EXPECT_EQ(EngineError(), 10430);
  EXPECT_EQ(f, nullptr);
}

TEST_P(SharedOpenTest, MissingDataFileFailsAndErasesTheNewDialogFile) {
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 2));
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, DirOf(2) + "NOSUCH");
  EXPECT_EQ(EngineError(), 9903);
  EXPECT_EQ(EngineErrorClass(), 1);
  EXPECT_EQ(f, nullptr);
  EXPECT_FALSE(FileExists(Served("NOSUCH.DIA")));
}

TEST_P(SharedOpenTest, CloseOfAHandleNotOpen) {
  Fileblock* f = nullptr;
  CloseSharedFileblock(f);
  EXPECT_EQ(EngineError(), 10080);
}

TEST_P(SharedOpenTest, DialogFileWithoutSlotAreaIsRepairedByTheNextOpen) {
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 8));
  BuildSmallPagestack();
  CreateStore(8, 5);
  struct Case { const char* what; std::vector<uint8_t> bytes; };
  const Case cases[] = {
      {"only the gate byte", {0}},
      {"an empty journal", {0, 0xD0, 0x07}},   // the end marker 2000 right after the gate
      {"a file cut after 2 bytes", {0, 0xD0}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    WriteFile(Elsewhere(8, "MAIL.DIA"), c.bytes);
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, Store(8));
    ASSERT_TRUE(EngineOk()) << c.what << ": " << EngineError();
    // A marker without slots passes the open and is mended by the first read's lock.
    int32_t r = 0;
    SharedKeyFindExact(f, 1, r, "K1004");
    EXPECT_TRUE(EngineOk()) << c.what;
    EXPECT_EQ(r, 5);
    const std::vector<uint8_t> bytes = FileBytes(Dialog());
    ASSERT_EQ(bytes.size(), 3u + 26u) << c.what;
    EXPECT_EQ(DialogMarkerOf(bytes), 2000) << c.what;
    for (int ws = 1; ws <= 25; ++ws)
      EXPECT_EQ(bytes[3 + ws], ws == 8 ? 0 : 0xFF) << c.what << " slot " << ws;
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk());
  }
  EXPECT_TRUE(VerifyFileblockNamed(Served("MAIL")).empty());
}

TEST_P(SharedOpenTest, DialogFileWithOnlyItsGateIsRepairedBySynchronize) {
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 8));
  BuildSmallPagestack();
  CreateStore(8, 5);
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, Store(8));
  ASSERT_TRUE(EngineOk());
  // As if another workstation had stopped right after taking the exclusive lock.
  ASSERT_EQ(::truncate(Elsewhere(8, "MAIL.DIA").c_str(), 1), 0);
  TakeFileblockReadlock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_TRUE(f->NetRecord->Readlocked);
  ASSERT_EQ(LockListCount(*f->NetRecord), 1);   // ends holding the own slot
  EXPECT_EQ(f->NetRecord->LockList->items[0].offset, 3u + 8u);
  const std::vector<uint8_t> bytes = FileBytes(Dialog());
  ASSERT_EQ(bytes.size(), 3u + 26u);
  EXPECT_EQ(DialogMarkerOf(bytes), 2000);
  for (int ws = 1; ws <= 25; ++ws) EXPECT_EQ(bytes[3 + ws], ws == 8 ? 0 : 0xFF) << ws;
  DropFileblockLock(f);
  CloseSharedFileblock(f);
  EXPECT_TRUE(EngineOk());
}

TEST_P(SharedOpenTest, ReadPastAnotherProgramsRecordLock) {
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 3));
  BuildSmallPagestack();
  CreateStore(3, 4);
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, Store(3));
  ASSERT_TRUE(EngineOk());

  struct Case { int64_t lockStart, lockLength; int code; bool restRead; };
  const Case cases[] = {
      {3 * TestRecordLength, 4, 10205, true},        // only the link of record 3
      {3 * TestRecordLength, 10, 10387, false},      // more of the record
      {3 * TestRecordLength + 20, 4, 10387, false},  // inside the rest
      {5 * TestRecordLength, 4, 0, true},            // another record: a plain read
  };
  for (const Case& c : cases) {
    Child holder = StartChild([&](ChildIo& io) {
      ClearEngineStatus();
      DosFile file = DosAssign(Elsewhere(3, "MAIL.DAT"));
      DosOpen(file, true);
      if (!EngineOk()) return 10 + EngineError() % 100;
      const int locked = Files().LockRegion(file.handle, c.lockStart, c.lockLength);
      if (locked != 0) return 100 + locked;
      SendLine(io.report, "locked");
      ReadLine(io.control);
      return 0;
    });
    if (ReadLine(holder.reportFd) != "locked") {
      ADD_FAILURE() << "holder: " << WaitChild(holder);
      continue;
    }
    std::string buffer(TestRecordLength, '#');
    ReadRecordPastLock(f, 3, buffer.data());
    EXPECT_EQ(EngineError(), c.code) << c.lockStart << "+" << c.lockLength;
    if (c.code == 10205) {
      EXPECT_EQ(EngineErrorClass(), 1);
      EXPECT_EQ(buffer.substr(0, 4), "####") << "the link is left as it was";
    }
    if (c.restRead) {
      EXPECT_EQ(buffer.substr(4, 2), "R2");
    }
    SendLine(holder.controlFd, "done");
    EXPECT_EQ(WaitChild(holder), 0);
  }
  CloseSharedFileblock(f);
}

// A second workstation that opens while another holds the gate byte (in the middle of its
// own open, or holding the exclusive lock) is refused with a conflict to retry and changes
// nothing; the retry after the gate is free opens the store, repairing a journal left behind.
TEST_P(SharedOpenTest, OpenWhileAnotherHoldsTheGateIsRefusedAndRetried) {
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 6));
  BuildSmallPagestack();
  CreateStore(6, 4);
  const std::vector<uint8_t> asClosed = FileBytes(Dialog());
  struct Case { const char* what; std::vector<uint8_t> dialog; };
  const Case cases[] = {
      {"a valid slot area", asClosed},
      {"a journal cut short", {0, 5, 0, 1, 0}},   // a page record of index 1, cut
      {"only the gate byte", {0}},
  };
  for (const Case& c : cases) {
    WriteFile(Elsewhere(6, "MAIL.DIA"), c.dialog);
    Child holder = StartChild([&](ChildIo& io) {
      ClearEngineStatus();
      DosFile file = DosAssign(Elsewhere(6, "MAIL.DIA"));
      DosOpen(file, true);
      if (!EngineOk()) return 10;
      if (Files().LockRegion(file.handle, 0, 1) != DosOk) return 11;
      SendLine(io.report, "gate");
      ReadLine(io.control);
      return 0;
    });
    ASSERT_EQ(ReadLine(holder.reportFd), "gate") << c.what;
    const std::vector<uint8_t> dataBefore = FileBytes(Served("MAIL.DAT"));

    Fileblock* f = nullptr;
    OpenSharedFileblock(f, Store(6));
    EXPECT_EQ(EngineError(), 10355) << c.what;
    EXPECT_EQ(EngineErrorClass(), 2) << c.what;
    EXPECT_EQ(f, nullptr) << c.what;
    EXPECT_EQ(FileBytes(Dialog()), c.dialog) << c.what;
    EXPECT_EQ(FileBytes(Served("MAIL.DAT")), dataBefore) << c.what;

    SendLine(holder.controlFd, "free");
    ASSERT_EQ(WaitChild(holder), 0) << c.what;
    OpenSharedFileblock(f, Store(6));
    ASSERT_TRUE(EngineOk()) << c.what << ": " << EngineError();
    EXPECT_EQ(SharedKeyCount(f, 1), 4) << c.what;
    const std::vector<uint8_t> bytes = FileBytes(Dialog());
    ASSERT_EQ(bytes.size(), 3u + 26u) << c.what;
    EXPECT_EQ(DialogMarkerOf(bytes), 2000) << c.what;
    EXPECT_EQ(bytes[3 + 6], 0) << c.what;
    CloseSharedFileblock(f);
    ASSERT_TRUE(EngineOk()) << c.what;
  }
  EXPECT_TRUE(VerifyFileblockNamed(Served("MAIL")).empty());
}

// A second copy in single-user operation meets the first one's files and keeps out (the
// first copy works through the first mount of the test bed, the second through the other).
TEST_P(SharedOpenTest, SecondSingleUserCopyCannotOpenTheStores) {
  struct Case { uint8_t firstType; int firstWs; };
  const Case cases[] = {{NetSingleUser, 0}, {NetMsNet, 7}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(RenewDirectory());
    const std::string firstStore = shared.first + "MAIL", secondStore = shared.second + "MAIL";
    Child first = StartChild([&](ChildIo& io) {
      if (!BeWorkstation(c.firstType, c.firstWs)) return 1;
      Fileblock* f = nullptr;
      CreateStoreAt(firstStore, 3);
      OpenSharedFileblock(f, firstStore);
      if (!EngineOk()) return 2;
      SendLine(io.report, "open");
      ReadLine(io.control);
      TakeFileblockLock(f);
      int32_t r = 0;
      SharedInsertRecord(f, r, TestRecord("LAST").data());
      SharedKeyInsert(f, 1, r, "K9999");
      DropFileblockLock(f);
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 3;
    });
    ASSERT_EQ(ReadLine(first.reportFd), "open");
    const std::vector<uint8_t> dataBefore = FileBytes(Served("MAIL.DAT"));

    Child second = StartChild([&](ChildIo& io) {
      if (!BeWorkstation(NetSingleUser, 0)) return 1;
      Fileblock* f = nullptr;
      OpenSharedFileblock(f, secondStore);
      SendLine(io.report, std::to_string(EngineError()) + " " + std::to_string(f != nullptr));
      CreateSharedFileblock(f, secondStore, TestRecordLength, 2, TestKeys());
      SendLine(io.report, std::to_string(EngineOk()) + " " + std::to_string(f != nullptr &&
                                                                           IsOpenFileblock(f)));
      return 0;
    });
    std::string report;
    ASSERT_EQ(WaitChild(second, &report), 0);
    EXPECT_EQ(report, "10140 0\n0 0\n") << int(c.firstType);
    EXPECT_EQ(FileBytes(Served("MAIL.DAT")), dataBefore);

    SendLine(first.controlFd, "go on");
    ASSERT_EQ(WaitChild(first), 0) << int(c.firstType);
    FileblockContents contents;
    EXPECT_TRUE(VerifyFileblockNamed(Served("MAIL"), &contents).empty());
    ASSERT_EQ(contents.indexes.size(), 2u);
    EXPECT_EQ(contents.indexes[0].entries.size(), 4u);
    EXPECT_EQ(contents.liveRecords.size(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharedOpenTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

}  // namespace
}  // namespace talwyn::nettest
