// A rebuild while another workstation holds the store open (on one disk, or through the other
// mount of the test bed): the data file cannot become the save copy, so the rebuild fails
// with the refused rename and changes nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "rebuild/rebuild.h"
#include "rebuild_fixture.h"
#include "support_lib/shared_directory.h"

namespace talwyn::rebuildtest {
namespace {

// Another process opens the data file (shared, as a workstation does) and keeps it open
// until its pipe closes.
struct Holder {
  pid_t pid = -1;
  int release = -1;
};
Holder HoldOpen(const std::string& path) {
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    FileHandle h = NoHandle;
    const int rc = Files().Open(path, true, h);
    const char answer = rc == DosOk ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char answer = 'n';
  (void)!::read(ready[0], &answer, 1);
  ::close(ready[0]);
  if (answer != 'y') {
    ::close(release[1]);
    ::waitpid(pid, nullptr, 0);
    return {};
  }
  return {pid, release[1]};
}
void Release(Holder& h) {
  ::close(h.release);
  ::waitpid(h.pid, nullptr, 0);
}

class HeldStoreTest : public RebuildTest, public ::testing::WithParamInterface<Sharing> {
 protected:
  void SetUp() override {
    RebuildTest::SetUp();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    TALWYN_MAKE_SHARED_DIRECTORY(GetParam(), "talwyn-held", shared);
    dir = shared.first;
    name = dir + "MAIL";
  }
  void TearDown() override {
    RebuildTest::TearDown();
    RemoveSharedDirectory(shared);
  }
  // The data file as the other workstation reaches it.
  std::string Elsewhere(const std::string& ext) const { return shared.second + "MAIL." + ext; }
  // The rebuild once the other workstation has let go. Across two mounts its close reaches
  // the server a moment after its program has ended, and until then the store is held.
  void RebuildOnceLetGo() {
    for (int waited = 0;; waited += 50) {
      RebuildMail();
      const bool held = !EngineOk() && EngineError() == 10140 &&
                        Engine().DosErrorCode == DosAccessDenied;
      if (!held || waited >= 20000) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  SharedDirectory shared;
};

TEST_P(HeldStoreTest, StoreHeldByAnotherProcessIsLeftAlone) {
  const std::vector<StoreRecord> records = MixedMail(50);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  const std::string data = FileBytes(Path("DAT"));
  const std::string index = FileBytes(Path("IDX"));

  Holder holder = HoldOpen(Elsewhere("DAT"));
  ASSERT_GT(holder.pid, 0);
  RebuildMail();
  EXPECT_FALSE(EngineOk());
  EXPECT_EQ(EngineError(), 10140);
  EXPECT_EQ(Engine().DosErrorCode, DosAccessDenied);
  EXPECT_EQ(Engine().DosFunction, DosFnRename);
  EXPECT_EQ(FileBytes(Path("DAT")), data);
  EXPECT_EQ(FileBytes(Path("IDX")), index);
  EXPECT_FALSE(Exists(Path("SAV")));
  Release(holder);

  RebuildOnceLetGo();
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), LiveBytes(records));
}

TEST_P(HeldStoreTest, SaveCopyIsNeverReplacedWhileTheStoreIsHeld) {
  const std::vector<StoreRecord> records = MixedMail(40);
  MakeStore(records, MailLength, MailKeys(), 2, MailKey);
  ASSERT_EQ(std::rename(Path("DAT").c_str(), Path("SAV").c_str()), 0);
  const std::string save = FileBytes(Path("SAV"));
  MakeStore({{MailRecordBytes('C', "STRAY", "x")}}, MailLength, MailKeys(), 2, MailKey);

  Holder holder = HoldOpen(Elsewhere("DAT"));
  ASSERT_GT(holder.pid, 0);
  RebuildMail();
  EXPECT_FALSE(EngineOk());
  EXPECT_NE(EngineErrorClass(), 1);
  EXPECT_EQ(FileBytes(Path("SAV")), save);
  Release(holder);

  RebuildOnceLetGo();
  ASSERT_TRUE(EngineOk()) << EngineError();
  EXPECT_EQ(SoundRecords(), LiveBytes(records));
}

INSTANTIATE_TEST_SUITE_P(Sharing, HeldStoreTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

}  // namespace
}  // namespace talwyn::rebuildtest
