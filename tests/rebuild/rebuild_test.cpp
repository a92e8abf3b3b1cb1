// The rebuild's main paths: records copied and renumbered, indexes built afresh, the name
// rule, the save copy, empty keys, and the failures that leave the files untouched.
#include <gtest/gtest.h>

#include "rebuild/rebuild.h"
#include "rebuild_fixture.h"

namespace talwyn::rebuildtest {
namespace {

TEST(RebuildNameRule, SplitsDataIndexAndSave) {
  struct Case {
    const char* name;
    const char* data;
    const char* index;
    const char* save;
  };
  const Case cases[] = {
      {"MAIL", "MAIL", "MAIL", "MAIL"},
      {" D:/X/MAIL ; C:/T/MAILX ", "D:/X/MAIL", "C:/T/MAILX", "D:/X/MAIL"},
      {"A;B;C", "A", "B", "C"},
      {"A;B;B", "A", "B", "A"},      // a save part equal to the index part is the data part
      {"A;B;C;D", "A", "B", "C;D"},
      {"A;", "A", "", "A"},
  };
  for (const Case& c : cases) {
    const RebuildNames n = SplitRebuildName(c.name);
    EXPECT_EQ(n.data, c.data) << c.name;
    EXPECT_EQ(n.index, c.index) << c.name;
    EXPECT_EQ(n.save, c.save) << c.name;
  }
}

TEST(ConvertRecordTest, KeepsOnlyRecordsWhoseLinkIsZero) {
  ResetRebuildState();
  Rebuild().StoredRecordLength = 8;
  const uint8_t live[8] = {0, 0, 0, 0, 'a', 'b', 'c', 'd'};
  const uint8_t freed[8] = {0, 0, 0, 1, 'a', 'b', 'c', 'd'};
  uint8_t out[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(ConvertRecord(live, out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), std::string("\0\0\0\0abcd\x09", 9));
  EXPECT_FALSE(ConvertRecord(freed, out));
}

TEST_F(RebuildTest, KeepsLiveRecordsInFileOrderAndIndexesThemAfresh) {
  const std::vector<StoreRecord> records = MixedMail(400);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  // The old index is not read at all: spoil it.
  WriteBytes(Path("IDX"), "garbage");

  RebuildMail();
  ASSERT_TRUE(EngineOk()) << EngineError();

  FileblockContents contents;
  EXPECT_EQ(SoundRecords(&contents), LiveBytes(records));
  // Renumbered 1 to N without holes.
  const std::size_t n = LiveBytes(records).size();
  ASSERT_EQ(contents.liveRecords.size(), n);
  EXPECT_EQ(contents.liveRecords.front(), 1);
  EXPECT_EQ(contents.liveRecords.back(), static_cast<int32_t>(n));
  EXPECT_EQ(contents.header.allocated, static_cast<int32_t>(n));

  // Each index lists exactly the records whose key it takes, in key order.
  for (int k = 1; k <= 2; ++k) {
    std::vector<VerifiedEntry> expected;
    for (const auto& [number, bytes] : contents.records) {
      std::string key;
      MailKey(key, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int16_t>(k));
      if (!key.empty()) expected.push_back({key, number});
    }
    std::sort(expected.begin(), expected.end(), [](const VerifiedEntry& a, const VerifiedEntry& b) {
      return a.key != b.key ? a.key < b.key : a.record < b.record;
    });
    EXPECT_EQ(contents.indexes.at(k - 1).entries, expected) << "index " << k;
  }
  EXPECT_FALSE(Exists(Path("MSG")));   // duplicates are allowed in both keys
  EXPECT_EQ(OpenOutcome(), 0);
}

TEST_F(RebuildTest, HeaderOnlyDataFileGivesEmptyFileblock) {
  MakeStore({}, MailLength, MailKeys(), 2, MailKey);
  RebuildMail();
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_TRUE(SoundRecords().empty());
  EXPECT_FALSE(Exists(Path("MSG")));
}

TEST_F(RebuildTest, EmptyKeysGetAnEntryOnlyWhenIndexEmptyKeysIsOn) {
  std::vector<StoreRecord> records = {{UserRecordBytes("ANN")}, {UserRecordBytes("")},
                                      {UserRecordBytes("BOB")}};
  for (bool indexEmpty : {false, true}) {
    MakeStore(records, UserLength, UserKeys(), 1, UserKey);
    Rebuild().IndexEmptyKeys = indexEmpty;
    ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
    ASSERT_TRUE(EngineOk()) << EngineError();
    FileblockContents contents;
    EXPECT_EQ(SoundRecords(&contents).size(), 3u);
    std::vector<VerifiedEntry> expected = {{"ANN", 1}, {"BOB", 3}};
    if (indexEmpty) expected.insert(expected.begin(), VerifiedEntry{"", 2});
    EXPECT_EQ(contents.indexes.at(0).entries, expected) << indexEmpty;
  }
}

TEST_F(RebuildTest, SaveCopyOfAnInterruptedRunIsUsedBesideADataFile) {
  const std::vector<StoreRecord> records = MixedMail(40);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  // As an interrupted rebuild leaves it: the old data file as the save copy, and a new,
  // partly written data file beside it.
  ASSERT_EQ(std::rename(Path("DAT").c_str(), Path("SAV").c_str()), 0);
  MakeStore({{MailRecordBytes('C', "STRAY", "not from the original")}}, MailLength,
            MailKeys(), 2, MailKey);

  RebuildMail();
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), LiveBytes(records));
}

TEST_F(RebuildTest, ProgressReportsBothPhases) {
  MakeStore({{UserRecordBytes("ANN")}, {UserRecordBytes("BOB"), Fate::Removed},
             {UserRecordBytes("CY")}},
            UserLength, UserKeys(), 1, UserKey);
  static std::vector<std::string> seen;
  seen.clear();
  Rebuild().RebuildProgress = [](int16_t k, int32_t read, int32_t written, const uint8_t* rec,
                                 int32_t length) {
    seen.push_back(std::to_string(k) + " " + std::to_string(read) + " " +
                   std::to_string(written) + " " + TextAt(rec, 4, 18) + " " +
                   std::to_string(length));
  };
  ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
  ASSERT_TRUE(EngineOk()) << EngineError();
  // Reports come every few records and for the last one: of three records only the last.
  // The removed record is read but not written in the copy.
  const std::vector<std::string> expected = {"0 3 2 CY 35", "1 2 2 CY 35"};
  EXPECT_EQ(seen, expected);
}

// What a report shows is true of the record it names: records read and written so far in
// the copy, the entries the index gets from the records up to it in the index pass; the
// last report of each key shows the final counts.
struct Shown {
  int16_t key;
  int32_t read, written;
  std::string record;
};
std::vector<Shown> shown;
int32_t shownLength = 0;
bool LiveRecord(const uint8_t* r) { return r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0; }
void Remember(int16_t k, int32_t read, int32_t written, const uint8_t* record, int32_t length) {
  shown.push_back({k, read, written, std::string(reinterpret_cast<const char*>(record),
                                                 static_cast<std::size_t>(length))});
  shownLength = length;
}

TEST_F(RebuildTest, EveryReportShowsTheCountsOfItsRecord) {
  struct Case {
    const char* what;
    bool user;            // MAILUSER-like (one key without duplicates) or MAIL-like
    bool indexEmpty;
  };
  for (const Case c : {Case{"mail", false, false}, Case{"users with duplicates", true, false},
                       Case{"users, empty keys indexed", true, true}}) {
    SCOPED_TRACE(c.what);
    std::vector<StoreRecord> records;
    if (c.user) {
      for (int i = 0; i < 1500; ++i) {
        std::string r = UserRecordBytes(i % 9 == 4 ? "" : "U" + std::to_string(i % 500));
        r[30] = static_cast<char>(i & 0x7F);
        records.push_back({r, i % 10 == 3 ? Fate::Removed : Fate::Live});
      }
    } else {
      records = MixedMail(1500);
    }
    const int16_t keyCount = c.user ? 1 : 2;
    const int32_t length = c.user ? UserLength : MailLength;
    MakeStore(records, length, c.user ? UserKeys() : MailKeys(), keyCount,
              c.user ? UserKey : MailKey);
    // The original data file, record by record, as the copy reads it.
    const std::string original = FileBytes(Path("DAT"));
    Rebuild().IndexEmptyKeys = c.indexEmpty;
    Rebuild().RebuildProgress = Remember;
    shown.clear();
    if (c.user) {
      ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
    } else {
      RebuildMail();
    }
    Rebuild().RebuildProgress = nullptr;
    ASSERT_TRUE(EngineOk()) << EngineError();
    FileblockContents contents;
    SoundRecords(&contents);
    ASSERT_EQ(shownLength, length);

    const int32_t stored = static_cast<int32_t>(original.size() / length) - 1;
    int32_t copied = 0;   // the records of the new data file
    for (int32_t r = 1; r <= stored; ++r)
      copied += LiveRecord(reinterpret_cast<const uint8_t*>(original.data()) + r * length);
    int16_t key = 0;
    int32_t previous = 0;
    std::vector<int> reportsOfKey(keyCount + 1, 0);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const Shown& s = shown[i];
      SCOPED_TRACE("report " + std::to_string(i));
      ASSERT_GE(s.key, key);
      if (s.key != key) previous = 0;
      key = s.key;
      ASSERT_GT(s.read, previous) << "in rising order";
      previous = s.read;
      reportsOfKey[key]++;
      const bool lastOfKey = i + 1 == shown.size() || shown[i + 1].key != key;
      if (key == 0) {
        // The copy: records of the old file read, the live ones among them written.
        int32_t live = 0;
        for (int32_t r = 1; r <= s.read; ++r)
          live += LiveRecord(reinterpret_cast<const uint8_t*>(original.data()) + r * length);
        EXPECT_EQ(s.written, live);
        const std::string read = original.substr(static_cast<std::size_t>(s.read) * length,
                                                 static_cast<std::size_t>(length));
        EXPECT_EQ(s.record, LiveRecord(reinterpret_cast<const uint8_t*>(read.data()))
                                ? read : std::string(static_cast<std::size_t>(length), '\0'));
        if (lastOfKey) {
          EXPECT_EQ(s.read, stored);
        }
        continue;
      }
      // The index pass: the entries the finished index holds of records up to this one.
      const std::vector<VerifiedEntry>& entries = contents.indexes.at(key - 1).entries;
      const auto upTo = std::count_if(entries.begin(), entries.end(),
                                      [&](const VerifiedEntry& e) { return e.record <= s.read; });
      EXPECT_EQ(s.written, upTo);
      if (contents.records.count(s.read)) {
        EXPECT_EQ(s.record, contents.records.at(s.read));
      }
      if (lastOfKey) {
        EXPECT_EQ(s.written, static_cast<int32_t>(entries.size()));
        EXPECT_EQ(s.read, copied);
      }
    }
    // The copy, and a key without duplicates in its pass over the records, report while
    // they run; a key with duplicates is sorted and loaded, and reports once it is done.
    for (int k = 0; k <= keyCount; ++k) {
      if (k == 0 || c.user) {
        EXPECT_GE(reportsOfKey[k], 4) << "key " << k << ": reports while it runs";
      } else {
        EXPECT_EQ(reportsOfKey[k], 1) << "key " << k;
      }
    }
  }
}

TEST_F(RebuildTest, TooLongRecordsAndMissingFilesLeaveEverythingAlone) {
  MakeStore({{UserRecordBytes("ANN")}}, UserLength, UserKeys(), 1, UserKey);
  const std::string before = FileBytes(Path("DAT"));
  ReconstructFileblock(name, 65536, 1, UserKeys(), UserKey);
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineError(), 10412);
  RestructureFileblock(name, UserLength, 1, UserKeys(), 70000, UserKey, ConvertRecord);
  EXPECT_EQ(EngineError(), 10412);
  RestructureFileblock(name, UserLength, 1, UserKeys(), 0, UserKey, ConvertRecord);
  EXPECT_EQ(EngineError(), 10020);
  ReconstructFileblock(name, UserLength, 51, UserKeys(), UserKey);
  EXPECT_EQ(EngineError(), 10050);
  EXPECT_EQ(FileBytes(Path("DAT")), before);
  EXPECT_FALSE(Exists(Path("SAV")));

  name = dir + "NOSTORE";
  ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineError(), 10410);
  EXPECT_EQ(EngineErrorClass(), 1);
  EXPECT_FALSE(Exists(Path("DAT")));
  EXPECT_FALSE(Exists(Path("IDX")));
}

TEST_F(RebuildTest, SeparateSavePlaceGetsACopy) {
  const std::vector<StoreRecord> records = MixedMail(30);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  std::filesystem::create_directory(dir + "save");
  const std::string threePart = name + ";" + name + ";" + dir + "save/OLD";
  ReconstructFileblock(threePart, MailLength, 2, MailKeys(), MailKey);
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), LiveBytes(records));
  EXPECT_FALSE(Exists(dir + "save/OLD.SAV"));
  EXPECT_FALSE(Exists(dir + "save/OLD.$$$"));
}

// A save place on another drive: the data file cannot be renamed there.
int RenameAcrossDevices(const std::string& from, const std::string& to) {
  if (to.find("/save/") != std::string::npos && from.ends_with(".DAT")) return DosNotSameDevice;
  return PosixFiles().Rename(from, to);
}

TEST_F(RebuildTest, SavePlaceOnAnotherDriveGetsACopyMadeWhole) {
  const std::vector<StoreRecord> records = MixedMail(60);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  const std::string original = FileBytes(Path("DAT"));
  std::filesystem::create_directory(dir + "save");
  const std::string threePart = name + ";" + name + ";" + dir + "save/OLD";

  // A copy that fails part way leaves the data file whole and no save copy.
  FaultPlan plan;
  plan.failWriteNumber = 1;   // the copy's first write
  InstallFaultFiles(plan);
  Files().Rename = RenameAcrossDevices;
  ReconstructFileblock(threePart, MailLength, 2, MailKeys(), MailKey);
  EXPECT_FALSE(EngineOk());
  EXPECT_TRUE(FaultInjected());
  RemoveFaultFiles();
  EXPECT_EQ(FileBytes(Path("DAT")), original);
  EXPECT_FALSE(Exists(dir + "save/OLD.SAV"));
  EXPECT_FALSE(Exists(dir + "save/OLD.$$$"));

  Files().Rename = RenameAcrossDevices;
  ReconstructFileblock(threePart, MailLength, 2, MailKeys(), MailKey);
  ASSERT_TRUE(EngineOk()) << EngineError();
  ResetFileLayer();
  EXPECT_EQ(SoundRecords(), LiveBytes(records));
  EXPECT_FALSE(Exists(dir + "save/OLD.SAV"));
}

TEST_F(RebuildTest, TooLittleHeapForBuffersKeepsTheSaveCopy) {
  const std::vector<StoreRecord> records = MixedMail(20);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  // Room for the new Fileblock's descriptor, not for two record buffers of 60,000 bytes.
  const int64_t reserved = HeapFreeTotal() - 60000;
  ASSERT_TRUE(HeapReserve(reserved));
  RestructureFileblock(name, 60000, 2, MailKeys(), MailLength, MailKey, ConvertRecord);
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineError(), 10411);
  EXPECT_TRUE(Exists(Path("SAV")));
  HeapRelease(reserved);
  // The empty new store must not open as sound while its records wait in the save copy.
  EXPECT_EQ(OpenOutcome(), 10010);
  RebuildMail();
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), LiveBytes(records));
}

}  // namespace
}  // namespace talwyn::rebuildtest
