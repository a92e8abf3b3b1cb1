// Fileblock create, open (with its checks), close, erase, repair and the open list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "isam/isam.h"
#include "isam_test_util.h"
#include "platform/heap.h"

namespace talwyn {
namespace {

using testing::FileBytes;
using testing::FilePresent;
using testing::Le32;
using testing::Put;
using testing::ReadLe32;
using testing::ScratchDirectory;
using testing::WriteBytes;

// Takes Fileblocks through create, open, close, erase and repair, and checks both the status code
// and the bytes of the .DAT and .IDX files. MakeMail leaves a sound, closed Fileblock on disk; a
// test then damages it, injects a fault or shrinks the heap, and OpenCode tells how the next open
// answers. Create and open fill the shared handle f, and a close that releases the Fileblock sets
// it to null. Byte 20 of the .DAT file links many of the checks: it is 1 from creation or change
// until a clean close, and an open that finds it set refuses with 10010.
class FileblockTest : public testing::EngineTest {
 protected:
  // MAIL with records of 100 bytes, one index of KeyLen 10, a few entries, closed.
  void MakeMail(int entries = 3) {
    CreateFileblock(f, name, 100, 1, MakeIndexSpecification({{10, 0}}));
    ASSERT_TRUE(EngineOk());
    for (int i = 0; i < entries; ++i) {
      int32_t r = 0;
      std::string record(100, '\0');
      InsertRecord(f, r, record.data());
      KeyInsert(f, 1, r, "K" + std::to_string(i));
    }
    CloseFileblock(f);
    ASSERT_TRUE(EngineOk());
  }
  int OpenCode() {
    OpenFileblockByName(f, name);
    // Saved first, because the close below sets the status anew. Closing also keeps the next
    // OpenCode from being refused as a second open.
    int code = EngineError();
    if (f) CloseFileblock(f);
    return code;
  }
  ScratchDirectory dir;
  std::string name = dir / "MAIL";
  Fileblock* f = nullptr;
};

TEST_F(FileblockTest, CreateWritesTheHeadersAtTheFirstClose) {
  CreateFileblock(f, name, 100, 1, MakeIndexSpecification({{10, 0}}));
  ASSERT_TRUE(EngineOk());
  std::string data = FileBytes(name + ".DAT");
  ASSERT_EQ(data.size(), 100u);
  EXPECT_EQ(data[20], 1);
  // One row for the header of the only index, still all zero: 6 + 62 * (10 + 9) = 1184 bytes.
  EXPECT_EQ(FileBytes(name + ".IDX"), std::string(1184, '\0'));
  EXPECT_EQ(FileblockDataName(f), name + ".DAT");
  CloseFileblock(f);
  ASSERT_TRUE(EngineOk());
  EXPECT_EQ(f, nullptr);
  data = FileBytes(name + ".DAT");
  EXPECT_EQ(data.substr(0, 21), testing::DataHeaderBytes(-1, 0, 0, 100, 1, 0));
  std::string index = FileBytes(name + ".IDX");
  EXPECT_EQ(index.substr(0, 20), testing::IndexHeaderBytes(-1, 0, 0, 1184, 0, false, 0).substr(0, 20));
  EXPECT_EQ(FileblockDataName(nullptr), "");
}

TEST_F(FileblockTest, CreateChecksItsArgumentsBeforeTouchingFiles) {
  MakeMail();
  std::string before = FileBytes(name + ".DAT");
  struct Case {
    int32_t length;
    int16_t count;
    uint8_t keyLen;
    int code;
  };
  // KeyLen 31 and 0 are out of range, a record of 20 bytes cannot hold the 21-byte header kept in
  // record 0, and 51 is one index too many.
  for (Case c : {Case{100, 1, 31, 10055}, Case{100, 1, 0, 10055}, Case{20, 1, 5, 10020},
                 Case{100, 51, 5, 10050}}) {
    IndexSpecification spec{};
    // Every slot is filled, so the 51-index case fails on its count and not on a key length.
    for (auto& k : spec) k.KeyLen = c.keyLen;
    CreateFileblock(f, name, c.length, c.count, spec);
    EXPECT_EQ(EngineError(), c.code);
    EXPECT_EQ(f, nullptr);
  }
  EXPECT_EQ(FileBytes(name + ".DAT"), before);
  // No indexes: no index file, an old one erased.
  CreateFileblock(f, name, 50, 0, IndexSpecification{});
  ASSERT_TRUE(EngineOk());
  EXPECT_FALSE(FilePresent(name + ".IDX"));
  CloseFileblock(f);
  EXPECT_EQ(OpenCode(), 0);
}

TEST_F(FileblockTest, OpenRefusesDamagedOrUnclosedFiles) {
  MakeMail(70);   // two levels, so page rows and chains exist
  const std::string data = FileBytes(name + ".DAT");
  const std::string index = FileBytes(name + ".IDX");
  struct Case {
    const char* what;
    std::string data, index;
    int code;
  };
  auto dataWith = [&](size_t at, const std::string& field) {
    std::string d = data;
    Put(d, at, field);
    return d;
  };
  auto indexWith = [&](size_t at, const std::string& field) {
    std::string i = index;
    Put(i, at, field);
    return i;
  };
  // Each case patches one spot in a sound pair. 1185 fits no key length, since KeyLen 10 gives
  // 1184 and 11 gives 1246; 2486 is what the same formula gives for 31, one above the longest
  // allowed key.
  const Case cases[] = {
      {"marked modified", dataWith(20, std::string(1, '\1')), index, 10010},
      {"more than 50 indexes", dataWith(16, std::string(1, '\x33')), index, 10060},
      {"slot size 1185", data, indexWith(12, Le32(1185)), 10120},
      {"slot size for KeyLen 31", data, indexWith(12, Le32(2486)), 10120},
      {"record length 0", dataWith(12, Le32(0)), index, 10430},
      {"free head beyond allocated", dataWith(0, Le32(5000) + Le32(1)), index, 10430},
      {"data file cut short", data.substr(0, data.size() - 50), index, 10430},
      {"root beyond allocated", data, indexWith(16, Le32(999)), 10010},
      {"index file cut short", data, index.substr(0, index.size() - 100), 10010},
      {"free page chain that never ends", data, indexWith(0, Le32(1) + Le32(1)), 10010},
  };
  for (const Case& c : cases) {
    WriteBytes(name + ".DAT", c.data);
    WriteBytes(name + ".IDX", c.index);
    EXPECT_EQ(OpenCode(), c.code) << c.what;
    EXPECT_EQ(OpenFileblocks().head, nullptr) << c.what;
  }
  WriteBytes(name + ".DAT", data);
  std::filesystem::remove(name + ".IDX");
  EXPECT_EQ(OpenCode(), 10010);
  std::filesystem::remove(name + ".DAT");
  EXPECT_EQ(OpenCode(), 9903);
}

TEST_F(FileblockTest, OpenTwiceAndCloseOfAClosedHandle) {
  MakeMail();
  OpenFileblockByName(f, name);
  ASSERT_TRUE(EngineOk());
  Fileblock* same = f;
  OpenFileblockByName(f, name);
  EXPECT_EQ(EngineError(), 10011);
  EXPECT_EQ(f, same);
  CloseFileblock(f);
  // CloseFileblock clears only the handle it is given, so this copy still holds the old address;
  // it must be recognised as no longer open.
  Fileblock* stale = same;
  CloseFileblock(stale);
  EXPECT_EQ(EngineError(), 10080);
  Fileblock* none = nullptr;
  CloseFileblock(none);
  EXPECT_EQ(EngineError(), 10080);
}

TEST_F(FileblockTest, UnchangedCloseWritesNothingToTheDataFile) {
  MakeMail();
  OpenFileblockByName(f, name);
  int32_t r = 0;
  KeyFindExact(f, 1, r, "K1");
  ASSERT_TRUE(EngineOk());
  // An empty plan makes nothing fail but counts the writes.
  InstallFaultFiles(FaultPlan{});
  CloseFileblock(f);
  int writes = FaultWritesSeen();
  RemoveFaultFiles();
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(writes, 0);
}

TEST_F(FileblockTest, FailedCloseReleasesAndLeavesTheFileMarked) {
  MakeMail();
  OpenFileblockByName(f, name);
  KeyInsert(f, 1, 1, "NEW");
  FaultPlan plan;
  plan.failWriteNumber = 1;   // the dirty page
  InstallFaultFiles(plan);
  CloseFileblock(f);
  RemoveFaultFiles();
  EXPECT_EQ(EngineError(), 10160);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(OpenFileblocks().head, nullptr);
  // The change never reached the index file, so the mark must stay and keep the next open from
  // accepting a pair that does not match.
  EXPECT_EQ(FileBytes(name + ".DAT")[20], 1);
  EXPECT_EQ(OpenCode(), 10010);
}

TEST_F(FileblockTest, DriveNotReadyKeepsTheFileblockOpen) {
  MakeMail();
  OpenFileblockByName(f, name);
  Engine().DriveNotReadyFlag = true;   // as the handler leaves it during the probe
  FileServices files = Files();
  static FileServices forward;
  // Static because the lambda below captures nothing and still has to reach the real services.
  forward = files;
  files.Facts = [](const std::string& path, FileFacts& facts) {
    Engine().DriveNotReadyFlag = true;
    return forward.Facts(path, facts);
  };
  InstallFileServices(files);
  CloseFileblock(f);
  // Put back before the checks, as a failed ASSERT would return with the replacement still
  // installed.
  InstallFileServices(forward);
  EXPECT_EQ(EngineError(), 10110);
  // Unlike a failed write, a drive not ready releases nothing, so the caller can close again once
  // it is.
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(IsOpenFileblock(f));
  CloseFileblock(f);
  EXPECT_TRUE(EngineOk());
}

TEST_F(FileblockTest, EraseAndRepair) {
  EraseFileblock(name);
  EXPECT_EQ(EngineError(), 9903);
  MakeMail();
  WriteBytes(name + ".DIA", std::string(1, '\0'));
  OpenAndRepairFileblock(f, name);   // an empty journal: opens, dialog file erased
  ASSERT_TRUE(EngineOk());
  EXPECT_FALSE(FilePresent(name + ".DIA"));
  CloseFileblock(f);
  OpenAndRepairFileblock(f, name);   // no dialog file at all
  EXPECT_TRUE(EngineOk());
  CloseFileblock(f);
  EraseFileblock(name);
  EXPECT_TRUE(EngineOk());
  EXPECT_FALSE(FilePresent(name + ".DAT"));
  EXPECT_FALSE(FilePresent(name + ".IDX"));
}

TEST_F(FileblockTest, DescriptorsCountAgainstTheHeap) {
  MakeMail();
  int64_t free = HeapFreeTotal();
  OpenFileblockByName(f, name);
  EXPECT_LT(HeapFreeTotal(), free);
  CloseFileblock(f);
  EXPECT_EQ(HeapFreeTotal(), free);
  // 100 bytes cannot hold the descriptors, so a sound Fileblock is refused with 10100.
  SetHeapBudget(100);
  EXPECT_EQ(OpenCode(), 10100);
}

}  // namespace
}  // namespace talwyn
