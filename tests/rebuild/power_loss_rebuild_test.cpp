// A machine that stops in the middle of a rebuild, or right after it reported success:
// the rebuilding process keeps every write since the file's last commit in memory only and
// is killed at its n-th write (or ends), so what is left on the disk is each file at its
// last commit, with the names as the renames, creates and deletes left them. Whatever n,
// the store either opens sound with every live record, or is offered the rebuild, which
// brings every live record back; after a rebuild that reported success it opens sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/net.h"
#include "rebuild/rebuild.h"
#include "rebuild_fixture.h"

namespace talwyn::rebuildtest {
namespace {

FileServices beneath{};
int writesLeft = 0;

int WriteUntilThePowerGoes(FileHandle handle, const void* buffer, uint32_t count,
                           uint32_t& done) {
  if (--writesLeft == 0) ::kill(::getpid(), SIGKILL);
  return beneath.Write(handle, buffer, count, done);
}

int WriteAtUntilThePowerGoes(FileHandle handle, int64_t position, const void* buffer,
                             uint32_t count, uint32_t& done) {
  if (--writesLeft == 0) ::kill(::getpid(), SIGKILL);
  return beneath.WriteAt(handle, position, buffer, count, done);
}

class PowerLossRebuildTest : public RebuildTest {
 protected:
  // The rebuild of fileblockName (the store's own name when empty) in a child whose power
  // goes at its n-th write (0: never); true when it finished on its own.
  bool RebuildUntilWrite(int n, const std::string& fileblockName = "") {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      FaultPlan plan;
      plan.holdUncommitted = true;
      InstallFaultFiles(plan);
      beneath = Files();
      writesLeft = n;
      FileServices stopping = beneath;
      stopping.Write = WriteUntilThePowerGoes;
      stopping.WriteAt = WriteAtUntilThePowerGoes;
      InstallFileServices(stopping);
      ReconstructFileblock(fileblockName.empty() ? name : fileblockName, MailLength, 2,
                           MailKeys(), MailKey);
      ::_exit(EngineOk() ? 0 : 1);   // writes still held in memory never reach the disk
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The store as the program's open finds it.
  int SharedOpenOutcome() {
    Fileblock* f = nullptr;
    OpenSharedFileblock(f, name);
    const int code = EngineOk() ? 0 : EngineError();
    if (f) CloseSharedFileblock(f);
    return code;
  }
};

TEST_F(PowerLossRebuildTest, APowerLossAtAnyWriteLosesNoRecord) {
  const std::vector<StoreRecord> records = MixedMail(40);
  const std::vector<std::string> live = LiveBytes(records);
  bool finished = false;
  for (int n = 1; !finished && n < 2000; ++n) {
    SCOPED_TRACE("power lost at write " + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    MakeStore(records, MailLength, MailKeys(), 2, MailKey);
    finished = RebuildUntilWrite(n);
    const int outcome = SharedOpenOutcome();
    ASSERT_TRUE(outcome == 0 || outcome == 10010) << outcome;
    if (outcome == 10010) {
      RebuildMail();
      ASSERT_TRUE(EngineOk()) << EngineError();
      ASSERT_EQ(SharedOpenOutcome(), 0);
    }
    ASSERT_TRUE(SoundRecords() == live) << "the live records, once each";
  }
  EXPECT_TRUE(finished);
}

// The save copy made on another file system (the name's third part), where the data file
// cannot be renamed: copied there, then the data file deleted. The copy is on the disk
// before the data file goes, so a machine that stops at any write leaves every record for
// the next rebuild of the same name.
TEST_F(PowerLossRebuildTest, APowerLossAtAnyWriteOfACopyElsewhereLosesNoRecord) {
  struct stat here {}, there {};
  if (::stat(dir.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm for the save copy";
  const std::string saveDir = "/dev/shm/talwyn-save-" + std::to_string(::getpid()) + "/";
  struct RemovedAtTheEnd {
    std::string path;
    ~RemovedAtTheEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } saveDirGoes{saveDir};
  const std::string threePart = name + ";" + name + ";" + saveDir + "OLD";
  const std::vector<StoreRecord> records = MixedMail(40);
  const std::vector<std::string> live = LiveBytes(records);
  bool finished = false, copied = false;
  for (int n = 1; !finished && n < 2000; ++n) {
    SCOPED_TRACE("power lost at write " + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::remove_all(saveDir);
    std::filesystem::create_directories(saveDir);
    MakeStore(records, MailLength, MailKeys(), 2, MailKey);
    finished = RebuildUntilWrite(n, threePart);
    copied = copied || Exists(saveDir + "OLD.SAV");
    if (OpenOutcome() != 0) {
      ReconstructFileblock(threePart, MailLength, 2, MailKeys(), MailKey);
      ASSERT_TRUE(EngineOk()) << EngineError();
    }
    ASSERT_TRUE(SoundRecords() == live) << "the live records, once each";
    ASSERT_FALSE(Exists(saveDir + "OLD.SAV"));
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(copied) << "the copy was made";
}

// What a rebuild reports as done is on the disk: a power loss right after it finds the
// rebuilt store sound and closed, not offered for another rebuild.
TEST_F(PowerLossRebuildTest, ARebuildThatReportedSuccessOutlastsAPowerLoss) {
  const std::vector<StoreRecord> records = MixedMail(120);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  ASSERT_TRUE(RebuildUntilWrite(0));
  ASSERT_EQ(SharedOpenOutcome(), 0);
  EXPECT_TRUE(SoundRecords() == LiveBytes(records)) << "the live records, once each";
}

}  // namespace
}  // namespace talwyn::rebuildtest
