// A machine that stops in the middle of a rebuild, or right after it reported success:
// the rebuilding process keeps every write since the file's last commit in memory only and
// is killed at its n-th write (or ends), so what is left on the disk is each file at its
// last commit, with the names as the renames, creates and deletes left them. Whatever n,
// the store either opens sound with every live record, or is offered the rebuild, which
// brings every live record back; after a rebuild that reported success it opens sound.
#include <gtest/gtest.h>
#include <signal.h>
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

class PowerLossRebuildTest : public RebuildTest {
 protected:
  // The rebuild in a child whose power goes at its n-th write (0: never); true when it
  // finished on its own.
  bool RebuildUntilWrite(int n) {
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
      InstallFileServices(stopping);
      RebuildMail();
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
    ASSERT_EQ(SoundRecords(), live);
  }
  EXPECT_TRUE(finished);
}

// What a rebuild reports as done is on the disk: a power loss right after it finds the
// rebuilt store sound and closed, not offered for another rebuild.
TEST_F(PowerLossRebuildTest, ARebuildThatReportedSuccessOutlastsAPowerLoss) {
  const std::vector<StoreRecord> records = MixedMail(120);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  ASSERT_TRUE(RebuildUntilWrite(0));
  ASSERT_EQ(SharedOpenOutcome(), 0);
  EXPECT_EQ(SoundRecords(), LiveBytes(records));
}

}  // namespace
}  // namespace talwyn::rebuildtest
