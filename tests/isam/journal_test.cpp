// The save-mode journal: record layouts, write-ahead, replay and rollback of failed changes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam_test_util.h"
#include "platform/heap.h"

namespace talwyn {
namespace {

using testing::FileBytes;
using testing::Le16;
using testing::Le32;
using testing::ReadLe16;
using testing::ReadLe32;
using testing::ScratchDirectory;
using testing::WriteBytes;

std::string Key(int n) {
  std::string s = std::to_string(n);
  return std::string(6 - s.size(), '0') + s;
}

class JournalTest : public testing::EngineTest {
 protected:
  // KeyLen 6 index with `keys` entries (record n for key n), then save mode.
  void Make(int keys, int keyLen = 6) {
    CreateFileblock(f, name, 24, 1, MakeIndexSpecification({{static_cast<uint8_t>(keyLen), 0}}));
    ASSERT_TRUE(EngineOk());
    for (int n = 1; n <= keys; ++n) {
      int32_t r = 0;
      std::string record(24, '\0');
      InsertRecord(f, r, record.data());
      KeyInsert(f, 1, r, Key(n));
    }
    StartPrivateSaveMode(f);
    ASSERT_TRUE(EngineOk()) << EngineError();
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    int32_t r = 0;
    std::string key;
    KeyRewind(f, 1);
    for (KeyStepForward(f, 1, r, key); EngineOk(); KeyStepForward(f, 1, r, key)) keys.push_back(key);
    return keys;
  }
  // The pages and headers journaled by the next change: (kind, page or section) in order.
  std::vector<std::pair<int, int32_t>> Records(const std::string& journal) {
    std::vector<std::pair<int, int32_t>> records;
    size_t at = 1;
    while (at + 2 <= journal.size()) {
      int kind = ReadLe16(journal, at);
      if (kind == 1000) {
        records.push_back({1000, ReadLe16(journal, at + 2)});
        at += 34;
      } else {
        int n = 6 + kind * (f->Sections[1].KeyLen + 9);
        records.push_back({kind, ReadLe32(journal, at + n)});
        at += n + 8;
      }
    }
    return records;
  }
  ScratchDirectory dir;
  std::string name = dir / "J";
  Fileblock* f = nullptr;
};

// The dialog file as it stands at the first commit of the journal in the next change.
struct JournalCapture {
  FileServices forward{};
  FileHandle dialog = NoHandle;
  std::string path, journal;
};
JournalCapture& Capture() {
  static JournalCapture c;
  return c;
}
int CapturingCommit(FileHandle h) {
  JournalCapture& c = Capture();
  if (h == c.dialog && c.journal.empty()) c.journal = FileBytes(c.path);
  return c.forward.Commit(h);
}
template <typename Change>
std::string JournalOf(Fileblock* f, Change change) {
  JournalCapture& c = Capture();
  c = JournalCapture{Files(), f->DialogFile.handle, f->DialogFile.name, ""};
  FileServices capturing = c.forward;
  capturing.Commit = CapturingCommit;
  InstallFileServices(capturing);
  change();
  InstallFileServices(c.forward);
  return c.journal;
}

TEST_F(JournalTest, PageRecordLayout) {
  Make(3, 10);
  std::string journal = JournalOf(f, [&] { KeyInsert(f, 1, 9, "X"); });
  ASSERT_TRUE(EngineOk());
  // Gate byte, the root page of 3 items (6 + 3 x 19 + 8 = 71 bytes), the index header.
  ASSERT_EQ(journal.size(), 1u + 71 + 34);
  EXPECT_EQ(ReadLe16(journal, 1), 3);
  EXPECT_EQ(journal[3], 1);                       // index number
  EXPECT_EQ(ReadLe32(journal, 1 + 63), f->Sections[1].Root);
  EXPECT_EQ(ReadLe32(journal, 1 + 67), 0);        // leftmost child of a leaf
  EXPECT_EQ(ReadLe16(journal, 72), 1000);
  EXPECT_EQ(ReadLe16(journal, 74), 1);
  EXPECT_EQ(ReadLe32(journal, 72 + 30), -2);
  EXPECT_EQ(FileBytes(name + ".DIA").size(), 1u);   // emptied after success
}

TEST_F(JournalTest, SplitOfALeafAndTheRootJournalsEachPageAndTheHeaderOnce) {
  Make(0);
  // Ascending keys fill the leaves to 62 by balancing to the left; stop when the root and
  // every leaf are full, so the next key splits a leaf and the root.
  int n = 1;
  for (;; ++n) {
    KeyInsert(f, 1, n, Key(n));
    ASSERT_TRUE(EngineOk());
    PageBuffer* root = FetchPage(f, f->Sections[1].Root, 1);
    if (PageLeftmost(root) == 0 || PageCount(root) < 62) continue;
    int32_t last = ItemChild(root, 62);
    if (PageCount(FetchPage(f, last, 1)) == 62 && KeyCount(f, 1) == 63 * 62 + 62) break;
    ASSERT_LT(n, 5000);
  }
  int32_t root = f->Sections[1].Root;
  std::string journal = JournalOf(f, [&] { KeyInsert(f, 1, n + 1, Key(n + 1)); });
  ASSERT_TRUE(EngineOk());
  EXPECT_NE(f->Sections[1].Root, root);
  std::vector<std::pair<int, int32_t>> records = Records(journal);
  std::set<std::pair<int, int32_t>> distinct(records.begin(), records.end());
  EXPECT_EQ(distinct.size(), records.size());
  int headers = 0, pages = 0;
  for (auto& [kind, what] : records) (kind == 1000 ? headers : pages)++;
  EXPECT_EQ(headers, 1);
  EXPECT_GE(pages, 2);   // the leaf and the root, and any neighbour a balance tried
  EXPECT_TRUE(distinct.count({62, root}));
}

TEST_F(JournalTest, FailedRemoveRestoresEveryPageAndReports10004) {
  Make(200);
  std::vector<std::string> before = Keys();
  uint8_t header[HeaderImageSize];
  SectionHeaderImage(f, 1, header);
  for (int n = 1; n < 40; ++n) {
    FaultPlan plan;
    plan.failWriteNumber = n;
    InstallFaultFiles(plan);
    KeyRemove(f, 1, 0, Key(1));   // leaf underflow: a borrow or a merge
    bool injected = FaultInjected();
    RemoveFaultFiles();
    if (!injected) break;
    EXPECT_EQ(EngineError(), 10004) << n;
    EXPECT_EQ(Keys(), before) << n;
    uint8_t now[HeaderImageSize];
    SectionHeaderImage(f, 1, now);
    EXPECT_EQ(std::string(now, now + 26), std::string(header, header + 26)) << n;
    int32_t r = 0;
    KeyFindExact(f, 1, r, Key(1));
    EXPECT_TRUE(EngineOk()) << n;
  }
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(Keys().size(), before.size() - 1);
}

TEST_F(JournalTest, ReplayOfHandWrittenJournals) {
  Make(5);
  int32_t r = 0;
  std::string record(24, 'r');
  // A header record for section 0 with free-chain value 12 and an image whose free head is
  // 7: record 7 gets 12 as its link and the header keeps free head 7.
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, 0, image);
  std::string img(reinterpret_cast<char*>(image), 26);
  testing::Put(img, 0, Le32(7));
  testing::Put(img, 4, Le32(1));
  for (int i = 0; i < 12; ++i) InsertRecord(f, r, record.data());
  testing::Put(img, 8, Le32(17));
  std::string journal = std::string(1, '\0') + Le16(1000) + Le16(0) + img + Le32(12);
  DosWriteAt(f->DialogFile, 0, journal.size(), journal.data());
  RecoverFileblock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(f->Sections[0].FreeHead, 7);
  EXPECT_EQ(ReadLe32(FileBytes(name + ".DAT"), 7 * 24), 12);
  EXPECT_EQ(FileBytes(name + ".DIA").size(), 1u);
  // Only the marker: nothing replayed, the journal emptied.
  journal = std::string(1, '\0') + Le16(2000);
  DosWriteAt(f->DialogFile, 0, journal.size(), journal.data());
  RecoverFileblock(f);
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(FileBytes(name + ".DIA").size(), 1u);
  // An unknown kind stops with 10180 and keeps the journal.
  journal = std::string(1, '\0') + Le16(777) + std::string(10, 'x');
  DosWriteAt(f->DialogFile, 0, journal.size(), journal.data());
  RecoverFileblock(f);
  EXPECT_EQ(EngineError(), 10180);
  EXPECT_EQ(FileBytes(name + ".DIA").size(), journal.size());
  CloseFileblock(f);   // the unreplayed journal stays for the next open
  EXPECT_EQ(FileBytes(name + ".DIA").size(), journal.size());
}

TEST_F(JournalTest, CrashedChangeIsReplayedByTheRepairingOpen) {
  Make(100);
  std::vector<std::string> before = Keys();
  // The journal is committed, then the first page write and all after it fail: the
  // rollback cannot run either. Closing keeps the journal; the repairing open replays it.
  FaultPlan plan;
  plan.failWriteNumber = 5;
  plan.failAllAfterFirst = true;
  InstallFaultFiles(plan);
  KeyInsert(f, 1, 555, "000000");
  RemoveFaultFiles();
  EXPECT_EQ(EngineError(), 10180);
  CloseFileblock(f);
  OpenAndRepairFileblock(f, name);
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(Keys(), before);
  EXPECT_FALSE(testing::FilePresent(name + ".DIA"));
}

}  // namespace
}  // namespace talwyn
