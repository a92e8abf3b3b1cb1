// The mail program killed at every write: of its first run (the stores created, a mailbox
// added, a message saved) and of a later message save. The next start either opens each
// store with all it held, where every message is wholly there or not at all and never
// without its entry, and takes the next insert; or it is led to the rebuild, which brings
// the store back. And a save whose change fails is made again from its first call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include "app/records.h"
#include "app/scenario_fixture.h"
#include "app/stores.h"
#include "rebuild/errorbox.h"

namespace talwyn::apptest {
namespace {

// The program's file layer: the n-th write kills the process before it is done.
struct KillPlan {
  FileServices real{};
  int writes = 0;
  int killAt = 0;
};
KillPlan killPlan;

int KillingWrite(FileHandle handle, const void* buffer, uint32_t count, uint32_t& done) {
  if (++killPlan.writes == killPlan.killAt) raise(SIGKILL);
  return killPlan.real.Write(handle, buffer, count, done);
}

int KillingWriteAt(FileHandle handle, int64_t position, const void* buffer, uint32_t count,
                   uint32_t& done) {
  if (++killPlan.writes == killPlan.killAt) raise(SIGKILL);
  return killPlan.real.WriteAt(handle, position, buffer, count, done);
}

class SaveCrashTest : public MailScenarioTest {
 protected:
  // The main run with the script in a child whose n-th write kills it; true when the run
  // got through without reaching it.
  bool RunKilledAt(int killAt, const std::vector<Keys>& steps) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      FreshState();
      StartEngine();
      Config().DataDirectory = dir;
      InstallVirtualConsole();
      for (const Keys& keys : steps) PendingSteps().push_back({keys, nullptr, 0});
      SetVirtualKeyHook(FeedNextStep);
      killPlan = KillPlan{Files(), 0, killAt};
      FileServices killing = killPlan.real;
      killing.Write = KillingWrite;
      killing.WriteAt = KillingWriteAt;
      InstallFileServices(killing);
      try {
        RunMailProgram();
      } catch (...) {
      }
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
    return WIFEXITED(status);
  }

  // The next start, in a child: each store opened as the program opens it, or rebuilt when
  // the open leads to the rebuild, and then one more record and key taken. What happened to
  // each store, one line each, or why it went wrong.
  std::string NextStart() {
    const std::string report = dir + "next-start";
    std::filesystem::remove(report);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      FreshState();
      StartEngine();
      Config().DataDirectory = dir;
      Rebuild().IndexEmptyKeys = false;
      StartNetwork(false);
      BuildPagestack(HeapFreeTotal() - 20000);
      std::ofstream out(report);
      for (const StoreParameters* store : {&MailStoreParameters(), &UserStoreParameters()}) {
        const std::string name = StoreName(*store);
        Fileblock* f = nullptr;
        OpenSharedFileblock(f, name);
        std::string how = "opened";
        std::error_code ignored;
        const auto dataSize = std::filesystem::file_size(name + ".DAT", ignored);
        if (!EngineOk() && EngineError() == 9903) {   // a file never made: made now
          CreateSharedFileblock(f, name, store->RecordLength, store->IndexCount, store->Keys);
          how = "created";
        } else if (!EngineOk() && EngineError() == 10430 &&
                   dataSize < static_cast<uintmax_t>(store->RecordLength)) {
          // A kill while the data file was made, before its header: nothing was ever in
          // it, so it counts as an empty store and is made again.
          EraseFileblock(name);
          CreateSharedFileblock(f, name, store->RecordLength, store->IndexCount, store->Keys);
          how = "made again";
        } else if (!EngineOk() && EngineError() == 10010) {   // the rebuild is offered
          ReconstructFileblock(name, store->RecordLength, store->IndexCount, store->Keys,
                               store->BuildKey);
          if (EngineOk()) OpenSharedFileblock(f, name);
          how = "rebuilt";
        }
        if (!EngineOk()) {
          out << std::string(store->BaseName) << " failed " << EngineError() << std::endl;
          _exit(1);
        }
        // The store takes the next change.
        MailRecordBytes message{};
        UserRecordBytes user{};
        MailRecord m;
        m.Status = 'C';
        m.Mailbox = "ZED";
        PackMailRecord(m, message.data());
        UserRecord u;
        u.Name = "ZED";
        PackUserRecord(u, user.data());
        const uint8_t* record =
            store == &MailStoreParameters() ? message.data() : user.data();
        TakeFileblockLock(f);
        int32_t r = 0;
        SharedInsertRecord(f, r, record);
        if (EngineOk()) SharedKeyInsert(f, 1, r, "ZED");
        if (EngineOk()) DropFileblockLock(f);
        if (EngineOk()) CloseSharedFileblock(f);
        if (!EngineOk()) {
          out << std::string(store->BaseName) << " " << how << ", then an insert failed "
              << EngineError() << std::endl;
          _exit(2);
        }
        out << std::string(store->BaseName) << " " << how << "\n";
      }
      out.close();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(report);
    std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "next start: " + lines;
    return lines;
  }

  // Every message is whole: a live record of current mail has its entry in index 1 and
  // every entry its record (the verifier checks that side); "ANN" holds at most one.
  std::string MessagesWhole() {
    FileblockContents mail;
    const std::vector<std::string> problems =
        VerifyFileblock(dir + "MAIL.DAT", dir + "MAIL.IDX", &mail);
    if (!problems.empty()) return "MAIL: " + problems.front();
    std::multiset<int32_t> entered;
    for (const VerifiedEntry& e : mail.indexes[0].entries) entered.insert(e.record);
    int saved = 0;
    for (const auto& [number, bytes] : mail.records) {
      MailRecord m;
      UnpackMailRecord(reinterpret_cast<const uint8_t*>(bytes.data()), m);
      if (m.RecordLink != 0 || m.Status != 'C') continue;
      if (entered.count(number) != 1)
        return "message " + std::to_string(number) + " (" + m.Mailbox + ") without its entry";
      saved += m.Mailbox == "ANN";
    }
    if (saved > 1) return std::to_string(saved) + " copies of the message";
    FileblockContents users;
    const std::vector<std::string> userProblems =
        VerifyFileblock(dir + "MAILUSER.DAT", dir + "MAILUSER.IDX", &users);
    if (!userProblems.empty()) return "MAILUSER: " + userProblems.front();
    if (users.records.size() != users.indexes[0].entries.size())
      return "a mailbox without its entry";
    return "";
  }

  void Sweep(const std::vector<Keys>& steps, const std::function<void()>& prepare) {
    int kills = 0;
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 2000) << "the run never gets through";
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      WriteConfig("0");
      prepare();
      const bool through = RunKilledAt(n, steps);
      const std::string next = NextStart();
      const std::string where = "killed at write " + std::to_string(n);
      ASSERT_EQ(next.find("failed"), std::string::npos) << where << ": " << next;
      ASSERT_EQ(next.find("next start"), std::string::npos) << where << ": " << next;
      ASSERT_EQ(MessagesWhole(), "") << where << "\n" << next;
      if (through) break;
      ++kills;
    }
    EXPECT_GT(kills, 10);
  }
};

TEST_F(SaveCrashTest, AKillAtAnyWriteOfTheFirstRunLeavesStoresThatOpenOrAreRebuilt) {
  Sweep({AddMailboxKeys("ann"), F1 + Text("Lunch at noon") + F1, Esc + Text("x")}, [] {});
}

TEST_F(SaveCrashTest, AKillAtAnyWriteOfAMessageSaveLeavesItWholeOrAbsent) {
  // The stores with the mailbox, made once and laid down before each run.
  RunOutcome made = RunSteps({AddMailboxKeys("ann"), Esc + Text("x")});
  ASSERT_FALSE(made.keysUsedUp);
  FreshState();
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"MAIL.DAT", "MAIL.IDX", "MAILUSER.DAT", "MAILUSER.IDX"}) {
    std::ifstream in(dir + name, std::ios::binary);
    files.push_back({name, std::string((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>())});
  }
  Sweep({F1 + Text("Lunch at noon") + F1, Esc + Text("x")}, [&] {
    for (const auto& [name, bytes] : files) {
      std::ofstream out(dir + name, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  });
}

}  // namespace
}  // namespace talwyn::apptest
