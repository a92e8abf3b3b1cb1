// Records, the free-record chain and the data header, in and out of save mode.
#include <gtest/gtest.h>

#include <string>

#include "isam/isam.h"
#include "isam_test_util.h"
#include "platform/heap.h"

namespace talwyn {
namespace {

using testing::FileBytes;
using testing::ReadLe32;
using testing::ScratchDirectory;

// Tests the data file through record calls on one open Fileblock, checking both what the engine
// holds in memory and the bytes on disk. Record n starts at byte n * L, and a freed record keeps
// the number of the next free one in its first four bytes. Some tests install a fault plan to
// count writes or make a chosen write fail, and remove it before making further checks.
constexpr int L = 30;

// Pads with zero bytes to L so that whole records can be compared; a text longer than L would give
// a string longer than a record.
std::string Text(const std::string& t) {
  std::string r(L, '\0');
  r.replace(0, t.size(), t);
  return r;
}

class DataFileTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    CreateFileblock(f, name, L, 1, MakeIndexSpecification({{8, 0}}));
    ASSERT_TRUE(EngineOk());
  }
  int32_t Insert(const std::string& text) {
    int32_t r = 0;
    std::string bytes = Text(text);
    InsertRecord(f, r, bytes.data());
    EXPECT_TRUE(EngineOk()) << EngineError();
    return r;
  }
  // Leaves the engine status unchecked, so a test can also use it to look at the link inside a
  // freed record.
  std::string Read(int32_t r) {
    std::string bytes(L, '\0');
    ReadRecord(f, r, bytes.data());
    return bytes;
  }
  // Must stay declared before name, whose initializer uses it.
  ScratchDirectory dir;
  std::string name = dir / "DATA";
  Fileblock* f = nullptr;
};

TEST_F(DataFileTest, FreedRecordsAreReusedLastFreedFirst) {
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(Insert("r" + std::to_string(i)), i);
  RemoveRecord(f, 5);
  RemoveRecord(f, 9);
  ASSERT_TRUE(EngineOk());
  // Removing 5 and then 9 makes the chain 9, 5. Two inserts use it up, and the third extends the
  // file from 10 records to 11.
  EXPECT_EQ(f->Sections[0].FreeHead, 9);
  EXPECT_EQ(ReadLe32(Read(9), 0), 5);
  EXPECT_EQ(RecordsInUse(f), 8);
  EXPECT_EQ(Insert("a"), 9);
  EXPECT_EQ(Insert("b"), 5);
  EXPECT_EQ(Insert("c"), 11);
  EXPECT_EQ(Read(5), Text("b"));
}

TEST_F(DataFileTest, HeaderReachesTheFileAtCloseAndFlagOnlyOnce) {
  Insert("one");
  Insert("two");
  std::string data = FileBytes(name + ".DAT");
  EXPECT_EQ(data[20], 1);
  EXPECT_EQ(ReadLe32(data, 8), 0);   // Allocated still only in memory
  CloseFileblock(f);
  data = FileBytes(name + ".DAT");
  EXPECT_EQ(data.substr(0, 21), testing::DataHeaderBytes(-1, 0, 2, L, 1, 0));
  // The reopen makes the next insert the first change again, with byte 20 back at 0.
  OpenFileblockByName(f, name);
  ASSERT_TRUE(EngineOk());
  // The first change writes byte 20; the second writes no header byte.
  FaultPlan plan;
  InstallFaultFiles(plan);
  Insert("three");
  int first = FaultWritesSeen();
  Insert("four");
  int second = FaultWritesSeen() - first;
  RemoveFaultFiles();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
}

TEST_F(DataFileTest, RecordNumbersOutsideTheFileAreRefused) {
  Insert("one");
  struct Case {
    int32_t number;
    int read, write, remove;
  };
  // With one record in the file, 0 and -3 lie below the range and 2 is just past its end.
  for (Case c : {Case{0, 10070, 10130, 10135}, Case{-3, 10070, 10130, 10135},
                 Case{2, 10070, 10130, 10135}}) {
    std::string bytes(L, 'x');
    ReadRecord(f, c.number, bytes.data());
    EXPECT_EQ(EngineError(), c.read) << c.number;
    WriteRecord(f, c.number, bytes.data());
    EXPECT_EQ(EngineError(), c.write) << c.number;
    RemoveRecord(f, c.number);
    EXPECT_EQ(EngineError(), c.remove) << c.number;
  }
  EXPECT_EQ(RecordsInUse(f), 1);
}

TEST_F(DataFileTest, FailedWriteOfANewRecordGivesItsNumberBack) {
  Insert("one");
  RemoveRecord(f, 1);
  // The chain is now empty, so the failing insert has to extend the file; Allocated must return
  // from 2 to 1.
  Insert("two");                      // takes 1 from the chain
  FaultPlan plan;
  plan.failWriteNumber = 1;
  InstallFaultFiles(plan);
  int32_t r = 0;
  std::string bytes = Text("x");
  InsertRecord(f, r, bytes.data());
  RemoveFaultFiles();
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(f->Sections[0].Allocated, 1);
  EXPECT_EQ(Insert("y"), 2);
}

TEST_F(DataFileTest, DamagedFreeChainIsReportedNotFollowed) {
  Insert("one");
  Insert("two");
  RemoveRecord(f, 2);
  // Record 2's link points far outside the file.
  std::string bytes = Text("");
  // Stored low byte first, the link reads 1000007Fh.
  bytes[0] = 0x7F;
  bytes[3] = 0x10;
  DosWriteAt(f->DataFile, 2 * L, L, bytes.data());
  int32_t r = 0;
  InsertRecord(f, r, bytes.data());
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineError(), 10430);
}

// Save mode: a failing remove leaves the record live with its own first four bytes.
TEST_F(DataFileTest, RolledBackRemoveKeepsTheRecordAsItWas) {
  CloseFileblock(f);
  OpenFileblockByName(f, name);
  Insert("keep me");
  Insert("other");
  // Gives the chain a head, so removing record 1 must overwrite its first bytes with a link to 2.
  RemoveRecord(f, 2);
  StartPrivateSaveMode(f);
  ASSERT_TRUE(EngineOk());
  // Fails the first write, then the second and so on, until a removal finishes before reaching the
  // chosen write.
  for (int n = 1; n < 10; ++n) {
    FaultPlan plan;
    plan.failWriteNumber = n;
    InstallFaultFiles(plan);
    RemoveRecord(f, 1);
    bool injected = FaultInjected();
    RemoveFaultFiles();
    if (!injected) {
      EXPECT_TRUE(EngineOk());
      break;
    }
    EXPECT_EQ(EngineError(), 10002) << n;
    EXPECT_EQ(Read(1), Text("keep me")) << n;
    EXPECT_EQ(f->Sections[0].FreeHead, 2) << n;
    EXPECT_EQ(RecordsInUse(f), 1) << n;
  }
  // Holds only if a removal finally went through, so it also catches a loop that ran out of tries.
  EXPECT_EQ(f->Sections[0].FreeHead, 1);
  EXPECT_EQ(FileBytes(name + ".DIA").size(), 1u);
}

}  // namespace
}  // namespace talwyn
