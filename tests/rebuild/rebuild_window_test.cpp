// Workstations that start while a purge or rebuild has the data file renamed away, with
// real processes: the rebuild running, or stopped dead right after the rename. None of them
// may get anything but a busy store to retry (or, once no rebuild runs, the offer of the
// rebuild), and none may make a new, empty store where the old one waits as the save copy.
#include <gtest/gtest.h>
#include <signal.h>

#include "net/workstation_child.h"
#include "rebuild/rebuild.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

class RebuildWindowTest : public NetTest {
 protected:
  std::string Store() const { return dir + "MAIL"; }
  std::string PathOf(const char* extension) const { return dir + "MAIL." + extension; }

  void MakeStore(int records) {
    MakeStoreByWorkstation(AsNumber(25), Store(), records, 1000);
  }
};

// The key of the test records for the rebuild: the text after the link, in index 1 only.
void TestRecordKey(std::string& key, const uint8_t* record, int16_t keyNumber) {
  key.clear();
  if (keyNumber != 1) return;
  for (int i = 4; i < TestRecordLength && record[i] != 0; ++i) key += static_cast<char>(record[i]);
}

// The rebuilding process stops right after the old data file became the save copy, before
// the new one is made, and waits there for its order: "go" on, or "die".
struct WindowStop {
  FileServices real{};
  std::string dataPath;
  ChildIo* io = nullptr;
};
WindowStop windowStop;

int CreateStoppingInTheWindow(const std::string& path, bool shared, FileHandle& handle) {
  if (windowStop.io && path == windowStop.dataPath) {
    ChildIo* io = windowStop.io;
    windowStop.io = nullptr;
    SendLine(io->report, "window");
    if (ReadLine(io->control) == "die") raise(SIGKILL);
  }
  return windowStop.real.Create(path, shared, handle);
}

Child StartRebuild(const std::string& store) {
  return StartChild([store](ChildIo& io) {
    if (!BeWorkstation(NetMsNet, 3)) return 1;
    Rebuild().IndexEmptyKeys = false;
    windowStop.real = Files();
    windowStop.dataPath = store + ".DAT";
    windowStop.io = &io;
    FileServices stopping = Files();
    stopping.Create = CreateStoppingInTheWindow;
    InstallFileServices(stopping);
    ReconstructFileblock(store, TestRecordLength, 2, TestKeys(), TestRecordKey);
    SendLine(io.report, std::to_string(EngineError()));
    return 0;
  });
}

TEST_F(RebuildWindowTest, AWorkstationStartingWhileTheDataFileIsRenamedAwayNeverMakesANewStore) {
  struct Case {
    const char* what;
    bool rebuildStops;
  };
  for (const Case c : {Case{"the rebuild goes on", false}, Case{"the rebuild stops dead", true}}) {
    SCOPED_TRACE(c.what);
    MakeStore(20);
    Child rebuild = StartRebuild(Store());
    ASSERT_EQ(ReadLine(rebuild.reportFd), "window");
    ASSERT_FALSE(FileExists(PathOf("DAT")));
    const std::vector<uint8_t> saved = FileBytes(PathOf("SAV"));
    ASSERT_FALSE(saved.empty());

    Workstation starting = StartWorkstation(AsNumber(4), Store());
    for (int attempt = 0; attempt < 5; ++attempt) EXPECT_EQ(Order(starting, "open"), "10355");
    EXPECT_FALSE(FileExists(PathOf("DAT"))) << "nothing in the save copy's place";

    if (!c.rebuildStops) {
      SendLine(rebuild.controlFd, "go");
      EXPECT_EQ(ReadLine(rebuild.reportFd), "0");
      EXPECT_EQ(WaitChild(rebuild), 0);
    } else {
      SendLine(rebuild.controlFd, "die");
      EXPECT_EQ(WaitChild(rebuild), 128 + SIGKILL);
      // No rebuild runs: the store is reported as not correctly closed, which offers the
      // rebuild, and is still not made anew.
      for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(Order(starting, "open"), "10010");
      EXPECT_FALSE(FileExists(PathOf("DAT")));
      EXPECT_EQ(FileBytes(PathOf("SAV")), saved);
      Rebuild().IndexEmptyKeys = false;
      BuildSmallPagestack();
      ReconstructFileblock(Store(), TestRecordLength, 2, TestKeys(), TestRecordKey);
      ASSERT_TRUE(EngineOk()) << EngineError();
      ResetRebuildState();
      FreePagestack();
    }
    EXPECT_FALSE(FileExists(PathOf("SAV")));
    EXPECT_EQ(Order(starting, "open"), "0");
    EXPECT_EQ(Order(starting, "count"), "0 20");
    EXPECT_EQ(Order(starting, "close"), "0");
    EXPECT_EQ(Stop(starting), 0);
    FileblockContents contents;
    EXPECT_TRUE(VerifyFileblockNamed(Store(), &contents).empty());
    EXPECT_EQ(contents.liveRecords.size(), 20u);
    RemoveDirectory(dir);
    dir = MakeTempDirectory();
  }
}

// Two workstations answer the rebuild question at once: the second waits (a busy store,
// which the program retries) until the first is done, and then rebuilds a sound store.
TEST_F(RebuildWindowTest, ARebuildWaitsForAnotherThatRuns) {
  MakeStore(10);
  Child first = StartRebuild(Store());
  ASSERT_EQ(ReadLine(first.reportFd), "window");
  ASSERT_TRUE(StartAsWorkstation(NetMsNet, 5));
  Rebuild().IndexEmptyKeys = false;
  BuildSmallPagestack();
  ReconstructFileblock(Store(), TestRecordLength, 2, TestKeys(), TestRecordKey);
  EXPECT_EQ(EngineError(), 10355);
  EXPECT_EQ(EngineErrorClass(), 2);
  SendLine(first.controlFd, "go");
  EXPECT_EQ(ReadLine(first.reportFd), "0");
  EXPECT_EQ(WaitChild(first), 0);
  ReconstructFileblock(Store(), TestRecordLength, 2, TestKeys(), TestRecordKey);
  EXPECT_TRUE(EngineOk()) << EngineError();
  ResetRebuildState();
  FileblockContents contents;
  EXPECT_TRUE(VerifyFileblockNamed(Store(), &contents).empty());
  EXPECT_EQ(contents.liveRecords.size(), 10u);
  EXPECT_FALSE(FileExists(PathOf("DIA"))) << "the rebuild's dialog file goes with it";
}

}  // namespace
}  // namespace talwyn::nettest
