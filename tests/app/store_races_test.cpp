// What the mail program shows when its stores meet other workstations and other programs:
// a number already in use at another desk (shown, tried again on a key, Escape ends), a
// purge or rebuild that stopped with the data file renamed away (the rebuild is offered and
// brings the mail back; no new, empty store), and a data directory removed while it runs
// (the next change shows the error box).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/scenario_fixture.h"

namespace talwyn::apptest {
namespace {

class StoreRacesTest : public MailScenarioTest {
 protected:
  void AddMail() {
    RunOutcome run = RunSteps({AddMailboxKeys("ann"), F1 + Text("kept") + F1, Esc + Text("x")});
    ASSERT_FALSE(run.keysUsedUp);
  }
  // Another program keeps the byte that marks workstation ws in use on MAIL until Release.
  void HoldNumber(int ws) {
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    holder = fork();
    if (holder == 0) {
      close(ready[0]);
      close(release[1]);
      FileHandle h = NoHandle;
      const bool held = Files().Open(Path("MAIL.DIA"), true, h) == DosOk &&
                        Files().LockRegion(h, 0x7FFFFF00 + ws, 1) == DosOk;
      const char answer = held ? 'y' : 'n';
      (void)!write(ready[1], &answer, 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char answer = 'n';
    (void)!read(ready[0], &answer, 1);
    close(ready[0]);
    releaseFd = release[1];
    ASSERT_EQ(answer, 'y');
  }
  void Release() {
    if (holder <= 0) return;
    close(releaseFd);
    waitpid(holder, nullptr, 0);
    holder = -1;
  }
  void TearDown() override {
    Release();
    MailScenarioTest::TearDown();
  }
  std::string FileBytesOf(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  pid_t holder = -1;
  int releaseFd = -1;
};

auto NumberInUseBox(int& boxes) {
  return [&boxes] {
    ++boxes;
    EXPECT_NE(ScreenRowText(4).find("PELLOR System Error"), std::string::npos);
    EXPECT_NE(ScreenRowText(7).find("Workstation number already in use/10305"), std::string::npos)
        << ScreenText();
    EXPECT_NE(ScreenRowText(10).find("MAIL.DAT"), std::string::npos);
  };
}

TEST_F(StoreRacesTest, ANumberInUseIsShownAndTriedAgainOnAKey) {
  WriteConfig("2");
  setenv("WORKSTATION", "3", 1);
  AddMail();
  HoldNumber(3);
  int boxes = 0;
  RunOutcome run = Run({{Text(" "), NumberInUseBox(boxes)},
                        {Text(" "),
                         [&] {
                           NumberInUseBox(boxes)();   // still in use: shown again
                           Release();                 // the other desk ends
                         }},
                        {Esc + Text("x"), [] { EXPECT_EQ(ListLine(7), MailboxLine("ANN", true)); }}});
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_EQ(boxes, 2);
  ASSERT_EQ(Messages().size(), 1u);
}

TEST_F(StoreRacesTest, EscapeInTheNumberInUseBoxEndsTheProgram) {
  WriteConfig("2");
  setenv("WORKSTATION", "3", 1);
  AddMail();
  const std::string mailBefore = FileBytesOf("MAIL.DAT");
  HoldNumber(3);
  int boxes = 0;
  RunOutcome run = Run({{Esc, NumberInUseBox(boxes)}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(FileBytesOf("MAIL.DAT"), mailBefore);
}

// A purge or rebuild that stopped right after the data file became its save copy: the
// start offers the rebuild. No answers "N": the store stays unopened and nothing is made
// in the save copy's place; a later "Y" brings the mail back.
TEST_F(StoreRacesTest, ASaveCopyWithoutItsDataFileIsOfferedTheRebuild) {
  AddMail();
  std::filesystem::rename(Path("MAIL.DAT"), Path("MAIL.SAV"));
  const std::string saved = FileBytesOf("MAIL.SAV");
  auto question = [] {
    EXPECT_EQ(ScreenRowText(2).find("MAIL Index Files appear to be Corrupt!"), 0u);
  };
  RunOutcome declined = Run({{Text("n"), question}, {Esc + Text("x"), nullptr}});
  EXPECT_FALSE(declined.keysUsedUp);
  EXPECT_FALSE(std::filesystem::exists(Path("MAIL.DAT")));
  EXPECT_EQ(FileBytesOf("MAIL.SAV"), saved);

  RunOutcome rebuilt = Run({{Text("y"), question},
                            {Esc + Text("x"), [] { EXPECT_EQ(ListLine(7), MailboxLine("ANN", true)); }}});
  EXPECT_FALSE(rebuilt.keysUsedUp);
  EXPECT_FALSE(std::filesystem::exists(Path("MAIL.SAV")));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].Lines[0], "kept");
}

// The data directory removed while the program runs: the message is not filed into files
// that no longer exist; the error box says why, and Escape there ends the program.
TEST_F(StoreRacesTest, ADataDirectoryRemovedWhileRunningStopsTheNextChange) {
  WriteConfig("2");
  setenv("WORKSTATION", "1", 1);
  AddMail();
  int boxes = 0;
  RunOutcome run = Run({{F1 + Text("lost") + F1, [&] { std::filesystem::remove_all(dir); }},
                        {Esc, [&] {
                           ++boxes;
                           EXPECT_NE(ScreenRowText(7).find("Fileblock file deleted or replaced/10306"),
                                     std::string::npos)
                               << ScreenText();
                           EXPECT_NE(ScreenRowText(10).find("MAIL.DAT"), std::string::npos);
                         }}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(boxes, 1);
}

}  // namespace
}  // namespace talwyn::apptest
