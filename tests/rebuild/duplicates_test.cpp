// Records whose key an index without duplicates already holds: the lowest-numbered record
// stays, the others are listed in the message file with their raw bytes and removed.
#include <gtest/gtest.h>

#include "rebuild/rebuild.h"
#include "rebuild_fixture.h"

namespace talwyn::rebuildtest {
namespace {

// Two unique keys: the name, then the first line of the record.
void TwoKeys(std::string& key, const uint8_t* record, int16_t k) {
  key = k == 1 ? TextAt(record, 4, 18) : TextAt(record, 23, 11);
}
std::string TwoKeyRecord(const std::string& name, const std::string& second) {
  std::string r = UserRecordBytes(name);
  PutText(r, 23, second);
  return r;
}

std::string Entry(const std::string& key, int keyNumber, const std::string& bytes) {
  return "Key " + key + "\r\nwith the number " + std::to_string(keyNumber) +
         " duplicate!\r\nData record - Dump follows\r\n\r\n" + bytes + "\r\n";
}

TEST_F(RebuildTest, MessageFileHoldsRemovedRecordsRawBytes) {
  // Bytes after the name that no field uses, to show they are dumped unchanged.
  std::string second = UserRecordBytes("ANN");
  second[30] = '\x01';
  second[34] = '\xFF';
  std::string fourth = UserRecordBytes("BOB");
  fourth[25] = '\r';
  const std::vector<StoreRecord> records = {
      {UserRecordBytes("ANN")}, {second}, {UserRecordBytes("BOB")}, {fourth},
      {UserRecordBytes("CY")}};
  MakeStore(records, UserLength, UserKeys(), 1, UserKey);
  WriteBytes(Path("MSG"), "left by an earlier run that is much longer than the new entries"
                          " ............................................................");

  ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
  ASSERT_TRUE(EngineOk()) << EngineError();

  FileblockContents contents;
  const std::vector<std::string> kept = SoundRecords(&contents);
  EXPECT_EQ(kept, (std::vector<std::string>{records[0].bytes, records[2].bytes,
                                            records[4].bytes}));
  EXPECT_EQ(contents.indexes.at(0).entries,
            (std::vector<VerifiedEntry>{{"ANN", 1}, {"BOB", 3}, {"CY", 5}}));
  EXPECT_EQ(FileBytes(Path("MSG")), Entry("ANN", 1, second) + Entry("BOB", 1, fourth));
}

TEST_F(RebuildTest, RecordRejectedAtALaterKeyLosesItsEarlierEntries) {
  const std::vector<StoreRecord> records = {
      {TwoKeyRecord("ANN", "ONE")}, {TwoKeyRecord("BOB", "ONE")}, {TwoKeyRecord("CY", "TWO")}};
  const IndexSpecification keys = MakeIndexSpecification({{18, 0}, {11, 0}});
  MakeStore(records, UserLength, keys, 2, TwoKeys);
  ReconstructFileblock(name, UserLength, 2, keys, TwoKeys);
  ASSERT_TRUE(EngineOk()) << EngineError();

  FileblockContents contents;
  EXPECT_EQ(SoundRecords(&contents), (std::vector<std::string>{records[0].bytes,
                                                               records[2].bytes}));
  EXPECT_EQ(contents.indexes.at(0).entries,
            (std::vector<VerifiedEntry>{{"ANN", 1}, {"CY", 3}}));
  EXPECT_EQ(contents.indexes.at(1).entries,
            (std::vector<VerifiedEntry>{{"ONE", 1}, {"TWO", 3}}));
  EXPECT_EQ(FileBytes(Path("MSG")), Entry("ONE", 2, records[1].bytes));
}

TEST_F(RebuildTest, KeyAllowingDuplicatesNeverListsARecord) {
  std::vector<StoreRecord> records;
  for (int i = 0; i < 150; ++i)
    records.push_back({MailRecordBytes(i % 2 ? 'C' : 'O', "SAME", std::to_string(i))});
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  WriteBytes(Path("MSG"), "earlier");
  RebuildMail();
  ASSERT_TRUE(EngineOk()) << EngineError();
  FileblockContents contents;
  EXPECT_EQ(SoundRecords(&contents), LiveBytes(records));
  EXPECT_EQ(contents.indexes.at(0).entries.size() + contents.indexes.at(1).entries.size(),
            150u);
  EXPECT_EQ(FileBytes(Path("MSG")), "earlier");   // a run without duplicates leaves it
}

TEST_F(RebuildTest, KeysAreCutToTheIndexKeyLength) {
  // Keys longer than the index holds: they are equal in what the index keeps.
  auto longKey = [](std::string& key, const uint8_t* record, int16_t) {
    key = TextAt(record, 4, 18) + "-and-more-text-past-thirty-characters";
  };
  const IndexSpecification keys = MakeIndexSpecification({{4, 0}});
  const std::vector<StoreRecord> records = {{UserRecordBytes("ABCDX")}, {UserRecordBytes("ABCDY")}};
  MakeStore(records, UserLength, keys, 1, UserKey);
  ReconstructFileblock(name, UserLength, 1, keys, longKey);
  ASSERT_TRUE(EngineOk()) << EngineError();
  FileblockContents contents;
  EXPECT_EQ(SoundRecords(&contents).size(), 1u);
  EXPECT_EQ(contents.indexes.at(0).entries, (std::vector<VerifiedEntry>{{"ABCD", 1}}));
  EXPECT_EQ(FileBytes(Path("MSG")), Entry("ABCD", 1, records[1].bytes));
}

// Many records, so the copy and the index pass run over several read-ahead blocks, and
// once with a heap too short for read-ahead at all.
TEST_F(RebuildTest, ManyDuplicatesWithAndWithoutReadAhead) {
  for (bool shortHeap : {false, true}) {
    std::vector<StoreRecord> records;
    std::vector<std::string> kept;
    std::string listed;
    for (int i = 0; i < 5000; ++i) {
      const bool duplicate = i % 3 == 2;
      std::string r = UserRecordBytes("U" + std::to_string(duplicate ? i - 1 : i));
      r[30] = static_cast<char>(i & 0x7F);   // tells the copies apart
      records.push_back({r, i % 10 == 9 ? Fate::Removed : Fate::Live});
    }
    // Which records stay: the first live one of each name.
    std::vector<std::string> seen;
    for (const StoreRecord& rec : records) {
      if (rec.fate != Fate::Live) continue;
      const std::string key = TextAt(reinterpret_cast<const uint8_t*>(rec.bytes.data()), 4, 18);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        listed += "Key " + key + "\r\nwith the number 1 duplicate!\r\nData record - Dump follows"
                  "\r\n\r\n" + rec.bytes + "\r\n";
        continue;
      }
      seen.push_back(key);
      kept.push_back(rec.bytes);
    }
    MakeStore(records, UserLength, UserKeys(), 1, UserKey);
    int64_t reserved = 0;
    if (shortHeap) {
      reserved = HeapFreeTotal() - 30000;
      ASSERT_TRUE(HeapReserve(reserved));
    }
    ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
    if (shortHeap) HeapRelease(reserved);
    ASSERT_TRUE(EngineOk()) << EngineError();
    FileblockContents contents;
    EXPECT_EQ(SoundRecords(&contents), kept) << shortHeap;
    EXPECT_EQ(contents.indexes.at(0).entries.size(), kept.size());
    EXPECT_EQ(FileBytes(Path("MSG")), listed) << shortHeap;
  }
}

}  // namespace
}  // namespace talwyn::rebuildtest
