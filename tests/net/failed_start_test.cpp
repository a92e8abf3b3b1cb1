// A desk whose network start failed and that went on (number 0, the single-user driver, its
// files opened shared) beside a workstation whose start worked, each a real process, on one
// disk and with the two on different mounts of the test bed: each one's exclusive lock keeps
// the other's reads out, and what each changes the other reads at its next lock, though its
// caches were filled before. Also the slot area and the all-changed rule of such a desk in
// this process.
#include <gtest/gtest.h>

#include "net/workstation_child.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

class FailedStartTest : public WorkstationsTest {
 protected:
  // A store of a few records, K0 to K<n - 1>, made by workstation 1.
  void MakeStore(int records) {
    MakeStoreByWorkstation(AsNumber(1), DirOf(1) + "MAIL", records, 0);
  }
};

TEST_P(FailedStartTest, EachOnesChangeKeepsTheOthersReadsOutAndReachesThem) {
  ASSERT_NO_FATAL_FAILURE(MakeStore(4));
  Workstation failed = StartWorkstation(AfterFailedStart(), DirOf(1) + "MAIL");
  Workstation other = StartWorkstation(AsNumber(2), DirOf(2) + "MAIL");
  ASSERT_EQ(failed.number, 0);
  ASSERT_EQ(other.number, 2);
  ASSERT_EQ(Order(failed, "open"), "0");
  ASSERT_EQ(Order(other, "open"), "0");
  // Both have index 1 cached.
  ASSERT_EQ(Order(failed, "find K1"), "0 2");
  ASSERT_EQ(Order(other, "find K2"), "0 3");

  struct Way {
    const char* what;
    Workstation *writer, *reader;
    const char* key;
  };
  const Way ways[] = {{"the failed desk changes", &failed, &other, "FAILED"},
                      {"the other workstation changes", &other, &failed, "OTHER"},
                      {"the failed desk changes again", &failed, &other, "AGAIN"}};
  int entries = 4;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    // A Readlock held by the reader keeps the writer's exclusive lock out.
    ASSERT_EQ(Order(*w.reader, "readlock"), "0");
    EXPECT_EQ(Order(*w.writer, "lock"), "10330");
    ASSERT_EQ(Order(*w.reader, "unlock"), "0");

    // The writer's exclusive lock keeps every read of the other out.
    ASSERT_EQ(Order(*w.writer, "lock"), "0");
    EXPECT_EQ(Order(*w.reader, "find K1"), "10364 0");
    EXPECT_EQ(Order(*w.reader, "readlock"), "10332");
    EXPECT_EQ(Order(*w.reader, "lock"), "10330");
    ASSERT_EQ(Order(*w.writer, "add " + std::string(w.key)), "0");
    ASSERT_EQ(Order(*w.writer, "unlock"), "0");
    ++entries;

    // The reader's next read finds the change.
    EXPECT_EQ(Order(*w.reader, "count"), "0 " + std::to_string(entries));
    EXPECT_EQ(Order(*w.reader, "find " + std::string(w.key)), "0 " + std::to_string(entries));
  }
  ASSERT_EQ(Order(failed, "close"), "0");
  ASSERT_EQ(Order(other, "close"), "0");
  EXPECT_EQ(Stop(failed), 0);
  EXPECT_EQ(Stop(other), 0);

  FileblockContents contents;
  const std::vector<std::string> problems = VerifyFileblockNamed(Served("MAIL"), &contents);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(contents.indexes.size(), 2u);
  EXPECT_EQ(contents.indexes[0].entries.size(), 7u);
  EXPECT_EQ(contents.liveRecords.size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Sharing, FailedStartTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

}  // namespace
}  // namespace talwyn::nettest
