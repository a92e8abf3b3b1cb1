// Data files with a damaged header or tail: the rebuild keeps every complete record or
// fails with its code, and never reads past what is there.
#include <gtest/gtest.h>

#include "rebuild/rebuild.h"
#include "rebuild_fixture.h"

namespace talwyn::rebuildtest {
namespace {

std::string Le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

struct Damage {
  const char* what;
  void (*spoil)(std::string& data);
  std::size_t keptRecords;   // of the five live records
};

TEST_F(RebuildTest, DamagedHeaderOrTailKeepsEveryCompleteRecord) {
  const Damage cases[] = {
      {"short last record", [](std::string& d) { d.resize(d.size() - 10); }, 4},
      {"one byte of a last record", [](std::string& d) { d.resize(6 * UserLength + 1); }, 5},
      {"record length in the header", [](std::string& d) { d.replace(12, 4, Le32(7)); }, 5},
      {"huge counts in the header",
       [](std::string& d) { d.replace(0, 12, Le32(999999) + Le32(-5) + Le32(0x7FFFFFFF)); }, 5},
      {"index count above 50", [](std::string& d) { d[16] = static_cast<char>(200); }, 5},
      {"header of zeros", [](std::string& d) { d.replace(0, 21, std::string(21, '\0')); }, 5},
  };
  for (const Damage& c : cases) {
    std::vector<StoreRecord> records;
    for (const char* n : {"ANN", "BOB", "CY", "DI", "ED"}) records.push_back({UserRecordBytes(n)});
    MakeStore(records, UserLength, UserKeys(), 1, UserKey);
    std::string data = FileBytes(Path("DAT"));
    c.spoil(data);
    WriteBytes(Path("DAT"), data);

    ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
    ASSERT_TRUE(EngineOk()) << c.what << ": " << EngineError();
    std::vector<std::string> expected = LiveBytes(records);
    expected.resize(c.keptRecords);
    EXPECT_EQ(SoundRecords(), expected) << c.what;
  }
}

// What a crash while the store was created leaves: a data file shorter than one record
// (empty, or cut inside its header), beside an index file or none.
TEST_F(RebuildTest, DataFileShorterThanOneRecordGivesAnEmptyStore) {
  for (std::size_t length : {std::size_t{0}, std::size_t{10}, std::size_t{UserLength - 1}}) {
    SCOPED_TRACE(length);
    WriteBytes(Path("DAT"), std::string(length, '\0'));
    ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
    ASSERT_TRUE(EngineOk()) << EngineError();
    EXPECT_FALSE(Exists(Path("SAV")));
    EXPECT_EQ(OpenOutcome(), 0);
    EXPECT_TRUE(SoundRecords().empty());
  }
}

TEST_F(RebuildTest, RecordsThatAreNotLiveAreDropped) {
  // A data file whose records are all marked free or killed, without any free chain.
  std::string data = std::string(UserLength, '\0');
  for (int32_t link : {-1, 7, 0x01000000}) {
    std::string r = UserRecordBytes("GONE");
    r.replace(0, 4, Le32(link));
    data += r;
  }
  data += UserRecordBytes("KEPT");
  WriteBytes(Path("DAT"), data);
  ReconstructFileblock(name, UserLength, 1, UserKeys(), UserKey);
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), (std::vector<std::string>{UserRecordBytes("KEPT")}));
}

}  // namespace
}  // namespace talwyn::rebuildtest
