// Twenty-five workstations (type 2, WORKSTATION 1 to 25), or four and a desk whose network
// start failed, add and remove records with keys in one shared store at once, retrying lock
// conflicts every 100 ms, on one disk and with the odd-numbered ones on one mount of the
// test bed and the even ones on the other. Nothing may be lost or doubled, and the store
// must be sound afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "net/net_fixture.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

constexpr int Workstations = 25;
constexpr int InsertsEach = 6;

class LoadTest : public WorkstationsTest {};

// One workstation's work: inserts of its own keys, every third one removed again, and a
// shared find of each key it keeps. Reports "add KEY", "remove KEY", "retries N", "ops N".
// Number 0 is a desk whose network start failed and that went on.
int Workstation(const std::string& store, int ws, ChildIo& io) {
  if (!(ws == 0 ? BeDeskAfterFailedStart() : BeWorkstation(NetMsNet, ws))) return 1;
  Net().MaxLockTries = 1;
  Net().LockPause = 0;
  int retries = 0, ops = 0;
  ReadLine(io.control);   // all start at once
  Fileblock* f = nullptr;
  if (!RetryConflicts([&] { OpenSharedFileblock(f, store); }, retries)) return 2;
  std::vector<std::pair<std::string, int32_t>> kept;
  for (int i = 0; i < InsertsEach; ++i) {
    const std::string key = "W" + std::to_string(ws) + "-" + std::to_string(i);
    if (!RetryConflicts([&] { TakeFileblockLock(f); }, retries)) return 3;
    int32_t r = 0;
    SharedInsertRecord(f, r, TestRecord(key).data());
    if (!EngineOk()) return 4;
    SharedKeyInsert(f, 1, r, key);
    if (!EngineOk()) return 5;
    SharedKeyInsert(f, 2, r, "WS" + std::to_string(ws));
    if (!EngineOk()) return 6;
    if (!RetryConflicts([&] { DropFileblockLock(f); }, retries)) return 7;
    ops += 3;
    SendLine(io.report, "add " + key);
    kept.emplace_back(key, r);
    if (i % 3 == 2) {
      const auto [oldKey, oldRecord] = kept.front();
      kept.erase(kept.begin());
      if (!RetryConflicts([&] { TakeFileblockLock(f); }, retries)) return 8;
      SharedKeyRemove(f, 1, oldRecord, oldKey);
      SharedKeyRemove(f, 2, oldRecord, "WS" + std::to_string(ws));
      SharedRemoveRecord(f, oldRecord);
      if (!EngineOk()) return 9;
      if (!RetryConflicts([&] { DropFileblockLock(f); }, retries)) return 10;
      ops += 3;
      SendLine(io.report, "remove " + oldKey);
    }
  }
  for (const auto& [key, record] : kept) {
    int32_t found = 0;
    if (!RetryConflicts([&] { SharedKeyFindExact(f, 1, found, key); }, retries)) return 11;
    if (found != record) return 12;
    std::string bytes(TestRecordLength, '\0');
    if (!RetryConflicts([&] { SharedReadRecord(f, found, bytes.data()); }, retries)) return 13;
    if (bytes != TestRecord(key)) return 14;
    ops += 2;
  }
  CloseSharedFileblock(f);
  if (!EngineOk()) return 15;
  SendLine(io.report, "retries " + std::to_string(retries));
  SendLine(io.report, "ops " + std::to_string(ops));
  return 0;
}

// The work of the given workstations at once on one store; every key kept is in it once.
void RunAtOnce(const std::vector<int>& numbers, Sharing sharing,
               const std::function<std::string(int)>& dirOf, const std::string& served,
               const char* what) {
  {
    Child maker = StartChild([&](ChildIo&) {
      if (!BeWorkstation(NetMsNet, 1)) return 1;
      Fileblock* f = nullptr;
      CreateSharedFileblock(f, dirOf(1) + "MAIL", TestRecordLength, 2, TestKeys());
      CloseSharedFileblock(f);
      return EngineOk() ? 0 : 2;
    });
    ASSERT_EQ(WaitChild(maker), 0);
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<Child> children;
  for (int ws : numbers)
    children.push_back(
        StartChild([&, ws](ChildIo& io) { return Workstation(dirOf(ws) + "MAIL", ws, io); }));
  for (Child& c : children) SendLine(c.controlFd, "go");
  std::set<std::string> expected;
  int retries = 0, ops = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::string report;
    EXPECT_EQ(WaitChild(children[i], &report), 0) << "workstation " << numbers[i] << "\n" << report;
    std::istringstream in(report);
    std::string what, value;
    while (in >> what >> value) {
      if (what == "add") EXPECT_TRUE(expected.insert(value).second) << value;
      else if (what == "remove") EXPECT_EQ(expected.erase(value), 1u) << value;
      else if (what == "retries") retries += std::stoi(value);
      else if (what == "ops") ops += std::stoi(value);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  FileblockContents contents;
  const std::vector<std::string> problems = VerifyFileblockNamed(served + "MAIL", &contents);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(contents.indexes.size(), 2u);
  std::multiset<std::string> keys;
  for (const VerifiedEntry& e : contents.indexes[0].entries) keys.insert(e.key);
  EXPECT_EQ(keys, std::multiset<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(contents.indexes[1].entries.size(), expected.size());
  EXPECT_EQ(contents.liveRecords.size(), expected.size());
  EXPECT_EQ(expected.size(), numbers.size() * (InsertsEach - 2));
  for (const VerifiedEntry& e : contents.indexes[0].entries)
    EXPECT_EQ(contents.records[e.record], TestRecord(e.key)) << e.key;

  std::cout << "[ load ] " << SharingName({sharing, 0}) << ", " << what << ", " << ops
            << " operations, " << retries << " conflicts retried, " << seconds << " s\n";
  ::testing::Test::RecordProperty("operations", ops);
  ::testing::Test::RecordProperty("conflicts_retried", retries);
}

TEST_P(LoadTest, TwentyFiveWorkstationsLoseNothing) {
  std::vector<int> numbers;
  for (int ws = 1; ws <= Workstations; ++ws) numbers.push_back(ws);
  RunAtOnce(numbers, GetParam(), [&](int ws) { return DirOf(ws); }, Served(""),
            "25 workstations");
}

// A desk whose network start failed (number 0), among workstations whose start worked: it
// is on the first mount of the test bed, they on both.
TEST_P(LoadTest, ADeskAfterAFailedStartAmongWorkstationsLosesNothing) {
  RunAtOnce({0, 1, 2, 3, 4}, GetParam(), [&](int ws) { return ws == 0 ? DirOf(1) : DirOf(ws); },
            Served(""), "a failed start and 4 workstations");
}

INSTANTIATE_TEST_SUITE_P(Sharing, LoadTest, ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts),
                         SharingName);

}  // namespace
}  // namespace talwyn::nettest
