// A private Fileblock reads its records and pages through read-only maps of its files: the
// maps follow the files as they grow, and files cut from outside while the Fileblock is
// open give the reads their codes, never a crash.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "isam/isam.h"
#include "isam_test_util.h"

namespace talwyn {
namespace {

using testing::ScratchDirectory;

std::string KeyOf(int i) {
  std::string key = "K0000";
  for (int at = 4; at > 0; --at, i /= 10) key[at] = static_cast<char>('0' + i % 10);
  return key;
}

class MappedFilesTest : public testing::EngineTest {
 protected:
  // Records of `length` bytes, the first bytes their number's key, each under its key.
  void Fill(int length, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      std::string record = testing::RecordText(KeyOf(i), length);
      int32_t r = 0;
      InsertRecord(f, r, record.data());
      ASSERT_TRUE(EngineOk()) << EngineError();
      KeyInsert(f, 1, r, KeyOf(i));
      ASSERT_TRUE(EngineOk()) << EngineError();
    }
  }
  std::string Read(int32_t r, int length) {
    std::string bytes(static_cast<size_t>(length), '?');
    ReadRecord(f, r, bytes.data());
    return EngineOk() ? bytes.substr(0, 5) : testing::Status();
  }
  void Create(int length) {
    CreateFileblock(f, name, length, 1, MakeIndexSpecification({{8, 0}}));
    ASSERT_TRUE(EngineOk());
  }
  void Reopen() {
    CloseFileblock(f);
    ASSERT_TRUE(EngineOk());
    OpenFileblockByName(f, name);
    ASSERT_TRUE(EngineOk()) << EngineError();
  }

  ScratchDirectory dir;
  std::string name = dir / "DATA";
  Fileblock* f = nullptr;
};

TEST_F(MappedFilesTest, TheMapsFollowTheFilesAsTheyGrow) {
  constexpr int Length = 600;
  Create(Length);
  Fill(Length, 0, 10);
  Reopen();
  EXPECT_EQ(Read(10, Length), KeyOf(9));
  ASSERT_TRUE(IsMapped(f->DataFile.handle));
  const FileMapCounts before = FileMapWork();
  Fill(Length, 10, 2500);   // 1.5 MB: past the reach of the first map
  for (int i = 0; i < 2510; i += 97) EXPECT_EQ(Read(i + 1, Length), KeyOf(i)) << i;
  FlushFileblock(f, true);   // the pages are read back from the file
  ASSERT_TRUE(EngineOk());
  for (int i = 0; i < 2510; i += 211) {
    int32_t r = 0;
    KeyFindExact(f, 1, r, KeyOf(i));
    EXPECT_TRUE(EngineOk()) << i << " " << EngineError();
    EXPECT_EQ(r, i + 1);
  }
  EXPECT_TRUE(IsMapped(f->DataFile.handle));
  EXPECT_TRUE(IsMapped(f->IndexFile.handle));
  EXPECT_GT(FileMapWork().maps, before.maps);
  EXPECT_GT(FileMapWork().mappedReads, before.mappedReads);
  EXPECT_EQ(FileMapWork().faults, before.faults);
  // Past the last record a read is short, as it always was.
  EXPECT_EQ(Read(2511, Length), "error 10070 \"File read error\"");
}

TEST_F(MappedFilesTest, FilesCutFromOutsideGiveCodesNotACrash) {
  constexpr int Length = 30;
  Create(Length);
  Fill(Length, 0, 1000);
  Reopen();
  EXPECT_EQ(Read(901, Length), KeyOf(900));
  int32_t r = 0;
  KeyFindExact(f, 1, r, KeyOf(500));
  ASSERT_TRUE(EngineOk());
  ASSERT_TRUE(IsMapped(f->DataFile.handle));
  ASSERT_TRUE(IsMapped(f->IndexFile.handle));

  ASSERT_EQ(::truncate((name + ".DAT").c_str(), 100), 0);
  ASSERT_EQ(::truncate((name + ".IDX").c_str(), 100), 0);
  const int64_t faults = FileMapWork().faults;
  EXPECT_EQ(Read(901, Length), "error 10070 \"File read error\"");
  ForgetFileblockPages(f);
  KeyFindExact(f, 1, r, KeyOf(700));
  EXPECT_EQ(testing::Status(), "error 10070 \"File read error\"");
  EXPECT_EQ(FileMapWork().faults, faults + 2);
  EXPECT_EQ(Read(2, Length), KeyOf(1));   // what is left is still read
  CloseFileblock(f);
}

}  // namespace
}  // namespace talwyn
