// The password sequences: the master password assigned, asked for, refused; the mailbox
// password asked once and again after another mailbox's; removing a mailbox behind the
// master password; the add dialog's answers, and a name added by another workstation in
// the middle of the dialog.
#include <gtest/gtest.h>

#include "app/scenario_fixture.h"
#include "app/stores.h"

namespace talwyn::apptest {
namespace {

class PasswordsTest : public MailScenarioTest {
 protected:
  // Tones of the master-password check: accepted or refused.
  static int Accepted() { return TonesAt(3800); }
  static int Refused() { return TonesAt(40); }
};

TEST_F(PasswordsTest, MasterPasswordIsAssignedAskedAndRefused) {
  RunOutcome run = Run({
      {AddMailboxKeys("ann"), nullptr},
      // No master password yet: F7 goes straight to the assignment.
      {F7, nullptr},
      {Text("secret") + Enter,
       [] {
         EXPECT_NE(ScreenRowText(10).find("[ Master Password Assignment ]"), std::string::npos);
         EXPECT_EQ(ScreenSlice(28, 14, 13), "New Password:");
         EXPECT_EQ(ScreenSlice(34, 16, 14), "<ESC> to abort");
       }},
      {Text("SECRET") + Enter, [] {
         EXPECT_EQ(ScreenSlice(25, 14, 16), "Retype Password:");
         // Nothing typed shows: six blocks are blanks now, the field's blocks remain.
         EXPECT_EQ(ScreenSlice(42, 14, 10), std::string(10, '\xFE'));
       }},
      // Delete now asks; a wrong password refuses.
      {Del, nullptr},
      {Text("wrong") + Enter, [] {
         EXPECT_NE(ScreenRowText(10).find("ENTER PASSWORD"), std::string::npos);
         EXPECT_EQ(AttrAt(33, 11), 0x74);
       }},
      // Escape counts as a wrong password too.
      {Del + Esc, nullptr},
      {Esc + Text("x"), nullptr},
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(ReadConfigHere().MasterPassword, "SECRET");
  EXPECT_EQ(Refused(), 6);   // three low tones each time
  EXPECT_EQ(Accepted(), 0);
  EXPECT_EQ(Mailboxes().size(), 1u);

  // The next start demands it; the right one removes the mailbox, lower case or not.
  run = Run({{Del, nullptr}, {Text("Secret") + Enter, nullptr}, {Esc + Text("x"), nullptr}});
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(Accepted(), 1);
  EXPECT_EQ(TonesAt(2800), 1);
  EXPECT_TRUE(Mailboxes().empty());
  EXPECT_TRUE(IndexKeys("MAILUSER", 1).empty());
}

TEST_F(PasswordsTest, AssignmentKeepsTheOldPasswordUnlessBothEntriesAgree) {
  struct {
    const char* name;
    Keys keys;
    const char* stored;
  } table[] = {
      {"retype differs", Text("new") + Enter + Text("newer") + Enter, "OLD"},
      {"escape first", Text("new") + Esc, "OLD"},
      {"escape at retype", Text("new") + Enter + Text("new") + Esc, "OLD"},
      {"empty twice removes it", Enter + Enter, ""},
      // At most ten characters: the eleventh and twelfth beep.
      {"long", Text("abcdefghijkl") + Enter + Text("abcdefghij") + Enter, "ABCDEFGHIJ"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    WriteConfig("0", "OLD");
    Run({{AddMailboxKeys("ann"), nullptr},
         {F7 + Text("old") + Enter + row.keys, nullptr},
         {Esc + Text("x"), nullptr}});
    EXPECT_EQ(ReadConfigHere().MasterPassword, row.stored);
    std::filesystem::remove(Path("MAILUSER.DAT"));
    std::filesystem::remove(Path("MAILUSER.IDX"));
    std::filesystem::remove(Path("MAILUSER.DIA"));
  }
}

TEST_F(PasswordsTest, PasswordSetElsewhereIsDemandedAtTheNextGuardedCommand) {
  RunOutcome run = Run({
      {AddMailboxKeys("ann"), nullptr},
      // Another workstation assigns a master password while this one waits in the menu.
      {Del, [&] { WriteConfig("0", "ELSEWHERE"); }},
      {Text("elsewhere") + Enter,
       [] { EXPECT_NE(ScreenRowText(10).find("ENTER PASSWORD"), std::string::npos); }},
      {Esc + Text("x"), nullptr},
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(Accepted(), 1);
  EXPECT_TRUE(Mailboxes().empty());
}

TEST_F(PasswordsTest, EmptyMasterPasswordLetsDeleteThroughWithoutAWindow) {
  RunOutcome run = Run({{AddMailboxKeys("ann"), nullptr},
                        {Ins + AddMailboxKeys("bob"), nullptr},
                        {Del, nullptr},
                        {Esc + Text("x"), [] { EXPECT_EQ(ListLine(7), " ANN                     "); }}});
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(Accepted() + Refused(), 0);
  EXPECT_EQ(IndexKeys("MAILUSER", 1), std::vector<std::string>{"ANN"});
}

TEST_F(PasswordsTest, MailboxPasswordIsAskedOnceUntilAnotherIsGiven) {
  int asked = 0;
  auto window = [&] {
    ++asked;
    EXPECT_NE(ScreenRowText(8).find("[ Mail Box Password ]"), std::string::npos);
    EXPECT_EQ(ScreenSlice(27, 9, 26), "A password is required  to");
    EXPECT_EQ(ScreenSlice(26, 12, 17), " Enter Password: ");
    EXPECT_EQ(AttrAt(26, 12), 0x1E);
  };
  const Keys home = Extended(71);
  RunOutcome run = Run({
      {AddProtectedKeys("alpha", "one"), nullptr},
      {Ins + AddProtectedKeys("beta", "two"), nullptr},
      {Ins + AddMailboxKeys("gamma"), nullptr},
      {home + F2, nullptr},                        // ALPHA on row 1
      {Text("ONE") + Enter, window},               // accepted
      {F3 + F4 + F5 + Esc, nullptr},               // no question on ALPHA now
      {Down + F2, nullptr},                        // BETA asks
      {Text("bad") + Enter, window},               // refused
      {F2, nullptr},                               // still asks
      {Text("two") + Enter, window},               // accepted
      {Down + F2 + Up + Up + F1 + Text("for alpha") + F1, nullptr},   // GAMMA is open; F1 needs none
      {F2, nullptr},                               // ALPHA asks again
      {Text("one") + Enter, window},
      {Esc + Esc + Text("x"), nullptr},            // out of ALPHA's scan, then the menu
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(RecordedBells(), 2);   // the refused one and the exit screen's
  EXPECT_EQ(IndexKeys("MAIL", 1), std::vector<std::string>{"ALPHA"});
  const std::vector<UserRecord> users = Mailboxes();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].Name, "ALPHA");
  EXPECT_EQ(users[0].Protected, 1);
  EXPECT_EQ(users[0].Password, "ONE");
  EXPECT_EQ(users[2].Protected, 0);
  EXPECT_EQ(users[2].Password, "");
}

TEST_F(PasswordsTest, AddDialogStoresOnlyWhenConfirmed) {
  struct {
    const char* name;
    Keys keys;
    bool stored;
  } table[] = {
      {"Y confirms", Text("dora") + Enter + Text("n") + Text("Y"), true},
      {"y confirms", Text("dora") + Enter + Text("n") + Text("y"), true},
      {"other keys wait for Y or N", Text("dora") + Enter + Text("q1N") + Enter, true},
      {"any other key drops it", Text("dora") + Enter + Text("n") + Text("x"), false},
      {"an extended key drops it", Text("dora") + Enter + Text("n") + F1, false},
      {"escape at the name", Text("dora") + Esc, false},
      {"empty name", Enter, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(Path("MAILUSER.DAT"));
    std::filesystem::remove(Path("MAILUSER.IDX"));
    std::filesystem::remove(Path("MAILUSER.DIA"));
    std::vector<Keys> steps = {row.keys};
    if (row.stored) steps.push_back(Esc);
    steps.push_back(Text("x"));
    RunOutcome run = RunSteps(steps);
    EXPECT_FALSE(run.keysUsedUp);
    EXPECT_EQ(IndexKeys("MAILUSER", 1).size(), row.stored ? 1u : 0u);
    EXPECT_EQ(Mailboxes().size(), row.stored ? 1u : 0u);
  }
}

TEST_F(PasswordsTest, NameAddedElsewhereDuringTheDialogLeavesNoOrphanRecord) {
  uint64_t before = 0;
  RunOutcome run = Run({
      {AddMailboxKeys("ann"), nullptr},
      {Ins + Text("bob") + Enter + Text("n"), nullptr},
      // While the question waits, another workstation adds BOB.
      {Enter,
       [&] {
         Fileblock* users = MailProgram().UserFile;
         UserRecord other;
         other.Name = "BOB";
         UserRecordBytes image{};
         PackUserRecord(other, image.data());
         int32_t r = 0;
         LockStore(users);
         SharedInsertRecord(users, r, image.data());
         ASSERT_TRUE(EngineOk());
         SharedKeyInsert(users, 1, r, "BOB");
         ASSERT_TRUE(EngineOk());
         UnlockStore(users);
         before = MonotonicMs();
       }},
      {Esc + Text("x"), [&] { EXPECT_GE(MonotonicMs() - before, 2300u); }},
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(IndexKeys("MAILUSER", 1), (std::vector<std::string>{"ANN", "BOB"}));
  EXPECT_EQ(Mailboxes().size(), 2u);
}

TEST_F(PasswordsTest, RemovedMailboxKeepsItsMailForANewOneOfTheSameName) {
  RunOutcome run = Run({
      {AddMailboxKeys("ann"), nullptr},
      {F1 + Text("hello") + F1, nullptr},
      {Del, nullptr},                         // the list is empty now
      {AddMailboxKeys("ann"), [] {
         EXPECT_EQ(ScreenSlice(26, 7, 27), " No mailbox users have been");
       }},
      {Esc + Text("x"), [] { EXPECT_EQ(CharAt(70, 7), 0xFB); }},
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(Mailboxes().size(), 1u);
  EXPECT_EQ(IndexKeys("MAIL", 1), std::vector<std::string>{"ANN"});
}

}  // namespace
}  // namespace talwyn::apptest
