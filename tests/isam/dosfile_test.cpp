// The engine's DOS file layer: error mapping, transfers, commit, names, texts and classes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam_test_util.h"
#include "platform/heap.h"

namespace talwyn {
namespace {

using testing::FileBytes;
using testing::ScratchDirectory;
using testing::WriteBytes;

// Runs the DOS-level file calls on real files in a scratch directory and judges them by the
// engine's status code and by the bytes found on disk afterwards. A DosFile gets its path from
// DosAssign, a handle from DosCreate or DosOpen, and then carries the transfers until DosClose.
// The status is shared engine state, so tests clear it before an expected failure; otherwise a
// code left by an earlier call could pass for the new one. Failing devices are played by
// InstallFaultFiles, which stays in force until RemoveFaultFiles.
class DosFileTest : public testing::StartedEngineTest {
 protected:
  ScratchDirectory dir;
};

TEST_F(DosFileTest, LongPathsAreKeptWhole) {
  // The two names differ only behind more than 70 characters of path, so a path cut short in
  // storage would lose the difference or miss the directory.
  std::string deep = dir.path + "/" + std::string(70, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  DosFile a = DosAssign(deep + "/MAILUSER.DAT");
  DosFile b = DosAssign(deep + "/MAIL.DAT");
  EXPECT_EQ(a.name, deep + "/MAILUSER.DAT");
  EXPECT_EQ(a.handle, NoHandle);
  DosCreate(a);
  DosCreate(b);
  ASSERT_TRUE(EngineOk()) << EngineError();
  DosWriteExact(a, "user", 4);
  DosClose(a);
  DosClose(b);
  EXPECT_EQ(FileBytes(deep + "/MAILUSER.DAT"), "user");
  EXPECT_EQ(FileBytes(deep + "/MAIL.DAT"), "");
  // A path the system refuses fails with the DOS error's code.
  DosFile tooLong = DosAssign(dir.path + "/" + std::string(300, 'x'));
  ClearEngineStatus();
  DosCreate(tooLong);
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineError(), 9900);
  EXPECT_EQ(tooLong.handle, NoHandle);
}

TEST_F(DosFileTest, OpenAndEraseErrorsMapToTheirCodes) {
  struct Case {
    std::string path;
    int open, erase;
  };
  const Case cases[] = {
      {dir / "MISSING.DAT", 9903, 9903},
      {dir / "NODIR/X.DAT", 9903, 9903},
  };
  for (const Case& c : cases) {
    DosFile f = DosAssign(c.path);
    ClearEngineStatus();
    DosOpen(f, false);
    EXPECT_EQ(EngineError(), c.open) << c.path;
    // Open and erase are expected to leave the same code, so without this reset a silent DosErase
    // would pass on the open's 9903.
    ClearEngineStatus();
    DosErase(f);
    EXPECT_EQ(EngineError(), c.erase) << c.path;
  }
  DosFile closed = DosAssign(dir / "X");
  ClearEngineStatus();
  DosClose(closed);
  EXPECT_EQ(EngineError(), 9904);
}

TEST_F(DosFileTest, ReadsWritesAndTruncation) {
  DosFile f = DosAssign(dir / "T.BIN");
  DosCreate(f);
  // 131047 bytes: two full steps of 65520 and a rest of 7, so full steps and a short last one are
  // both covered.
  std::vector<uint8_t> big(2 * 65520 + 7);
  // The pattern repeats every 256 bytes, and 65520 is no multiple of that: byte 65520 is 144 where
  // byte 0 is 0, so a step put at another step's place shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  DosWriteAt(f, 0, static_cast<int64_t>(big.size()), big.data());
  ASSERT_TRUE(EngineOk());
  std::vector<uint8_t> back(big.size());
  DosReadAt(f, 0, static_cast<int64_t>(back.size()), back.data());
  ASSERT_TRUE(EngineOk());
  EXPECT_EQ(back, big);
  // An exact multiple of the step is not followed by an empty write that cuts the file.
  DosWriteAt(f, 0, 2 * 65520, big.data());
  EXPECT_EQ(DosFileLength(f), static_cast<int64_t>(big.size()));
  // A count of 0 sets the length.
  DosWriteAt(f, 10, 0, nullptr);
  EXPECT_EQ(DosFileLength(f), 10);
  uint8_t buffer[20];
  // Bytes 5 to 14 are asked for, but the file ends at 10: a short read is an error, not a smaller
  // count.
  DosReadAt(f, 5, 10, buffer);
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineError(), 10070);
  ClearEngineStatus();
  DosZeroFill(f, 0, 3000);
  EXPECT_EQ(DosFileLength(f), 3000);
  bool committed = false;
  DosCommit(f, committed, false);
  EXPECT_TRUE(committed);
  DosClose(f);
  EXPECT_EQ(FileBytes(dir / "T.BIN"), std::string(3000, '\0'));
}

// Transfers at a position leave the file position where it was: what follows at the file
// position (a journal's records) goes on after what was last written there.
TEST_F(DosFileTest, PositionedTransfersKeepTheFilePosition) {
  DosFile f = DosAssign(dir / "P.BIN");
  DosCreate(f);
  DosWriteExact(f, "ab", 2);
  DosWriteAt(f, 6, 2, "XY");
  uint8_t two[2];
  DosReadAt(f, 6, 2, two);
  DosZeroFill(f, 8, 2);
  // Must land at offset 2, right behind "ab". Had the positioned calls moved the file position, it
  // would follow the zero fill at offset 10.
  DosWriteExact(f, "cd", 2);
  ASSERT_TRUE(EngineOk()) << EngineError();
  DosClose(f);
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "abcd". Offsets 4 and 5 are the gap that no call wrote.
  EXPECT_EQ(FileBytes(dir / "P.BIN"), std::string("abcd\0\0XY\0\0", 10));
  EXPECT_EQ(two[0], 'X');
}

TEST_F(DosFileTest, FailingCallsLeaveTheirCode) {
  DosFile f = DosAssign(dir / "F.BIN");
  DosCreate(f);
  struct Case {
    FaultPlan plan;
    int code;
  };
  FaultPlan write, shortWrite, read, notReady, commit;
  write.failWriteNumber = 1;
  shortWrite.shortWriteNumber = 1;
  read.failReadNumber = 1;
  notReady.driveNotReadyNumber = 1;
  commit.failCommitNumber = 1;
  const Case cases[] = {{write, 10140}, {shortWrite, 10075}, {notReady, 10110}, {commit, 10140}};
  for (const Case& c : cases) {
    InstallFaultFiles(c.plan);
    ClearEngineStatus();
    if (c.plan.failCommitNumber) {
      bool committed = true;
      DosCommit(f, committed, false);
      EXPECT_FALSE(committed);
    } else {
      DosWriteAt(f, 0, 8, "abcdefgh");
    }
    RemoveFaultFiles();
    EXPECT_FALSE(EngineOk());
    EXPECT_EQ(EngineError(), c.code);
  }
  InstallFaultFiles(read);
  ClearEngineStatus();
  uint8_t buffer[4];
  DosReadAt(f, 0, 4, buffer);
  RemoveFaultFiles();
  EXPECT_EQ(EngineError(), 10140);
  EXPECT_EQ(Engine().DosFunction, DosFnRead);
  EXPECT_EQ(Engine().DosErrorCode, DosGeneralFailure);
  DosClose(f);
}

TEST_F(DosFileTest, CriticalErrorFlagsComeFirst) {
  Engine().LockViolationFlag = true;
  EXPECT_TRUE(TakeCriticalError());
  EXPECT_EQ(EngineError(), 10140);
  EXPECT_FALSE(Engine().LockViolationFlag);
  // With both flags up, drive not ready decides the code, and the lock flag is cleared along with
  // it. A flag left up would be reported against a later call that did nothing wrong.
  Engine().LockViolationFlag = true;
  Engine().DriveNotReadyFlag = true;
  EXPECT_TRUE(TakeCriticalError());
  EXPECT_EQ(EngineError(), 10110);
  EXPECT_FALSE(Engine().LockViolationFlag);
  ClearEngineStatus();
  EXPECT_FALSE(TakeCriticalError());
  EXPECT_TRUE(EngineOk());
}

TEST_F(DosFileTest, NamesAndExtensions) {
  struct Case {
    std::string path, extension, result;
  };
  // A dot counts only in the last path part: the one in /data.v2 stays, while .OLD is replaced.
  const Case cases[] = {
      {"MAIL", "DAT", "MAIL.DAT"},
      {"/data.v2/MAIL", "IDX", "/data.v2/MAIL.IDX"},
      {"MAIL.OLD", "DAT", "MAIL.DAT"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithExtension(c.path, c.extension), c.result);
  std::string first, second;
  SplitFileblockName(" /x/MAIL ; /t/MAILX ", first, second);
  EXPECT_EQ(first, "/x/MAIL");
  EXPECT_EQ(second, "/t/MAILX");
  // Without a semicolon one name serves for both parts; second still holds the previous result and
  // must be overwritten.
  SplitFileblockName("MAIL", first, second);
  EXPECT_EQ(first, "MAIL");
  EXPECT_EQ(second, "MAIL");
  SplitFileblockName("A;B;C", first, second);
  EXPECT_EQ(second, "B");
}

TEST_F(DosFileTest, ErrorTextsAndClasses) {
  EXPECT_EQ(EngineErrorText(10003), "Serious I/O error occurred in save mode");
  EXPECT_EQ(EngineErrorText(10125), "Key length too long");
  EXPECT_EQ(EngineErrorText(10393), "Invalid key number");
  EXPECT_EQ(EngineErrorText(1), "");
  // The refusals of the network layer's open and lock: shown in the error box, not retried
  // in silence, never taken as done.
  EXPECT_EQ(EngineErrorText(10305), "Workstation number already in use");
  EXPECT_EQ(EngineErrorText(10306), "Fileblock file deleted or replaced");
  struct Case {
    int code, cls;
  };
  for (Case c : {Case{0, 0}, Case{10110, 2}, Case{10010, 4}, Case{10230, 1}, Case{1, 99},
                 Case{10002, 3}, Case{10430, 4}, Case{10364, 2}, Case{10391, 99},
                 Case{10305, 4}, Case{10306, 4}})
    EXPECT_EQ(EngineErrorClassOf(c.code), c.cls) << c.code;
}

TEST_F(DosFileTest, CopyBufferFollowsTheLargestBlock) {
  std::string source = dir / "S.BIN";
  WriteBytes(source, std::string(70000, 'q'));
  struct Case {
    int64_t free;
    int code;
  };
  // 5000 bytes of heap still suffice for a 70000-byte file because the copy repeats with a smaller
  // buffer, at least 14 times; 2000 is refused with 10420.
  for (Case c : {Case{100000, 0}, Case{5000, 0}, Case{2000, 10420}}) {
    SetHeapBudget(c.free);
    ClearEngineStatus();
    DosCopyFile(source, dir / "T.BIN", false);
    EXPECT_EQ(EngineError(), c.code) << c.free;
    if (c.code == 0) {
      EXPECT_EQ(FileBytes(dir / "T.BIN"), std::string(70000, 'q'));
    }
    EXPECT_EQ(HeapFreeTotal(), c.free);   // the buffer went back
  }
  SetHeapBudget(DefaultHeapBudget);
  // The copy reaches the disk before the source may go: a copy that cannot be committed
  // fails and leaves the source.
  FaultPlan commit;
  commit.failCommitNumber = 1;
  InstallFaultFiles(commit);
  DosCopyFile(source, dir / "U.BIN", true);
  RemoveFaultFiles();
  EXPECT_EQ(EngineError(), 10140);
  EXPECT_TRUE(testing::FilePresent(source));
  // The status is not cleared here: a successful copy must itself replace the 10140 left by the
  // failed one.
  DosCopyFile(source, dir / "U.BIN", true);
  EXPECT_TRUE(EngineOk()) << EngineError() << " " << Engine().DosErrorCode;
  EXPECT_FALSE(testing::FilePresent(source));
  EXPECT_EQ(FileBytes(dir / "U.BIN"), std::string(70000, 'q'));
}

}  // namespace
}  // namespace talwyn
