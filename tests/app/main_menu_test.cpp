// The main menu over real stores: the first start, adding mailboxes, the list lines and
// their check marks, the list box's size, and Enter and the command keys coming back to the menu.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/scenario_fixture.h"

namespace talwyn::apptest {
namespace {

// Drives the program with scripted keys on the virtual console, then reads the store files back
// from disk. A step pairs keys with an optional check, and the check sees the screen before that
// step's keys go in, so the effect of one step is tested in the check of the next. An empty list
// opens the add dialog by itself, which is why the first mailbox is typed without Ins and later
// ones need it. Scripts finish with Esc to leave and one more key for the exit screen.
class MainMenuTest : public MailScenarioTest {};

TEST_F(MainMenuTest, FirstStartCreatesTheStoresAndEscapeInTheDialogEnds) {
  // Set inside the step's check, so the test fails if the dialog step is never reached and its
  // expectations never run.
  bool checked = false;
  RunOutcome run = Run({{Esc,
                         [&] {
                           checked = true;
                           EXPECT_EQ(ScreenSlice(26, 7, 27), " No mailbox users have been");
                           EXPECT_EQ(ScreenSlice(26, 10, 10), " to abort.");
                           EXPECT_EQ(AttrAt(27, 7), 0x30);
                           EXPECT_NE(ScreenRowText(14).find("[ Add Mail Box User ]"),
                                     std::string::npos);
                           EXPECT_EQ(ScreenSlice(17, 15, 23), "Enter New MailBox Name:");
                           // The name field is 18 cells wide, and cells not yet typed in show as
                           // blocks.
                           EXPECT_EQ(ScreenSlice(42, 15, 18), std::string(18, '\xFE'));
                           EXPECT_EQ(CharAt(1, 20), 0xB0);   // the mailbox area's shade
                           // The title is centred: 22 characters in 80 columns leave (80 - 22) / 2
                           // = 29 cells before it, so find returns 29, which is column 30.
                           EXPECT_EQ(ScreenSlice(1, 2, 80).find("T A L W Y N    M A I L"), 29u);
                         }},
                        {Text("x"), [] {
                           EXPECT_NE(ScreenRowText(25).find("key"), std::string::npos);
                         }}});
  EXPECT_TRUE(checked);
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(TonesAt(5000), 1);   // the notice's beep
  // The stores exist although no mailbox was added: they are created before the dialog is
  // answered.
  for (const char* file : {"MAIL.DAT", "MAIL.IDX", "MAILUSER.DAT", "MAILUSER.IDX"})
    EXPECT_TRUE(std::filesystem::exists(Path(file))) << file;
  EXPECT_TRUE(Mailboxes().empty());
}

// The clock is read just before a duplicate is typed and again when the program next takes keys,
// so the difference includes the time the refusal stays on screen. Both duplicates differ in case
// from how the name was first typed.
TEST_F(MainMenuTest, AddedNamesAreUpperCaseAndADuplicateIsRefused) {
  uint64_t before = 0;
  RunOutcome run = Run({
      {AddMailboxKeys("smith"), nullptr},
      {Ins + AddMailboxKeys("Adams"), nullptr},
      {Ins + Text("SMITH") + Enter, [&] { before = MonotonicMs(); }},
      {Ins + Text("adams") + Enter,
       [&] {
         EXPECT_GE(MonotonicMs() - before, 2300u) << "the duplicate message stays 2.3 s";
         before = MonotonicMs();
       }},
      {Esc + Text("x"), [&] { EXPECT_GE(MonotonicMs() - before, 2300u); }},
  });
  EXPECT_FALSE(run.keysUsedUp);
  // Keys come back in index order, not in the order of entry. Counting the records as well shows
  // that a refused name leaves no record behind without a key.
  EXPECT_EQ(IndexKeys("MAILUSER", 1), (std::vector<std::string>{"ADAMS", "SMITH"}));
  EXPECT_EQ(Mailboxes().size(), 2u);
}

const Keys Home = Extended(71);

TEST_F(MainMenuTest, NewMailboxIsHighlightedAndListLinesHaveTheirLayout) {
  RunOutcome run = Run({
      {AddMailboxKeys("brown"), nullptr},
      {Ins + AddMailboxKeys("clark"), nullptr},
      {Ins + AddMailboxKeys("abel"), nullptr},
      // The list opens on the mailbox just added, on the row highlighted before.
      {Home, [] {
         EXPECT_EQ(ListLine(7), " ABEL                    ");
         EXPECT_TRUE(AttrRunIs(48, 7, 25, 0xF0));
       }},
      {Esc + Text("x"), [] {
         EXPECT_EQ(ListLine(7), " ABEL                    ");
         EXPECT_EQ(ListLine(8), " BROWN                   ");
         EXPECT_EQ(ListLine(9), " CLARK                   ");
         EXPECT_TRUE(AttrRunIs(48, 7, 25, 0xF0));
         EXPECT_TRUE(AttrRunIs(48, 8, 25, 0x03));
         // Three mailboxes: the box spans rows 6 to 10.
         EXPECT_EQ(ScreenSlice(47, 6, 27), "\xD5[ MAIL BOX    /    Mail ]\xB8");
         // The frame's bottom is on row 7 plus the number of mailboxes, here 7 + 3 = 10.
         EXPECT_EQ(CharAt(47, 10), 0xD4);
         EXPECT_EQ(CharAt(50, 11), 0xB0);
       }},
  });
  EXPECT_FALSE(run.keysUsedUp);
}

// KING is still highlighted after being added, so F1 files the message under it. Home then brings
// JONES to row 7 and KING to row 8.
TEST_F(MainMenuTest, CheckMarkShowsCurrentMailInColumnSeventy) {
  RunOutcome run = Run({
      {AddMailboxKeys("jones"), nullptr},
      {Ins + AddMailboxKeys("king"), nullptr},
      {F1 + Text("Call the bank") + F1, [] { EXPECT_EQ(ListLine(7), " KING                    "); }},
      {Home, nullptr},
      {Esc + Text("x"), [] {
         EXPECT_EQ(ListLine(7), " JONES                   ");
         // List text starts in column 48, so the mark after 22 characters falls in column 48 + 22
         // = 70.
         EXPECT_EQ(ListLine(8), " KING                 \xFB  ");
         EXPECT_EQ(CharAt(70, 8), 0xFB);
         EXPECT_EQ(CharAt(70, 7), ' ');
       }},
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(IndexKeys("MAIL", 1), (std::vector<std::string>{"KING"}));
}

TEST_F(MainMenuTest, TwentyMailboxesFillTheBoxAndTheListScrolls) {
  std::deque<Step> script;
  script.push_back({AddMailboxKeys("M00"), nullptr});
  for (int i = 1; i < 20; ++i) {
    // The zero padding keeps the index order equal to the numeric order; without it M10 would sort
    // before M2.
    const std::string name = (i < 10 ? "M0" : "M") + std::to_string(i);
    script.push_back({Ins + AddMailboxKeys(name), nullptr});
  }
  script.push_back({Up, [] {
                      // The box stops at 14 list rows, 7 to 20, so its bottom is on row 21 however
                      // many mailboxes follow.
                      EXPECT_EQ(CharAt(47, 21), 0xD4);   // rows 6 to 21
                      EXPECT_EQ(CharAt(50, 22), 0xB0);
                      EXPECT_EQ(ListLine(7), " M19                     ");
                      // M19 is the last key and was placed on the top row, so nothing follows it.
                      EXPECT_EQ(ListLine(8), "                         ");
                    }});
  // Up on the top row scrolls by four and lands on the entry above the old top.
  script.push_back({Esc + Text("x"), [] {
                      // Four rows up from M19 puts M15 on row 7. M19 moves to row 11, and the
                      // highlight goes to M18 on row 10.
                      EXPECT_EQ(ListLine(7), " M15                     ");
                      EXPECT_EQ(ListLine(10), " M18                     ");
                      EXPECT_EQ(ListLine(11), " M19                     ");
                      EXPECT_TRUE(AttrRunIs(48, 10, 25, 0xF0));
                    }});
  RunOutcome run = Run(std::move(script));
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(Mailboxes().size(), 20u);
}

TEST_F(MainMenuTest, EnterChangesNothingAndEveryCommandComesBackToTheMenu) {
  int redraws = 0;
  // Looks at the list, the menu's text and its colour together, so a command that restores only
  // part of the screen is caught.
  auto menuIsBack = [&] {
    ++redraws;
    EXPECT_EQ(ListLine(7), " LEE                     ");
    EXPECT_EQ(ScreenSlice(6, 9, 18), "F1 - Enter Message");
    EXPECT_EQ(ScreenSlice(6, 18, 20), "Delete - Remove User");
    EXPECT_EQ(AttrAt(6, 9), 0x47);
  };
  RunOutcome run = Run({
      {AddMailboxKeys("lee"), nullptr},
      // No mail: the scans and the report come straight back. A step's check sees the
      // screen its keys meet.
      {Enter + F2 + F4, nullptr},
      {F3, menuIsBack},
      {F5, menuIsBack},
      {Esc, [] { EXPECT_EQ(ScreenSlice(18, 23, 21), "Enter String to Find:"); }},
      {F6, menuIsBack},
      {Text("q"), [] { EXPECT_NE(ScreenRowText(4).find("[Statistics]"), std::string::npos); }},
      // No master password: F8 goes straight to the purge.
      {F8, menuIsBack},
      {Esc + Text("x"), menuIsBack},
  });
  EXPECT_FALSE(run.keysUsedUp);
  // One for each step that carries this check; a smaller count means that some step never ran.
  EXPECT_EQ(redraws, 5);
  EXPECT_EQ(Mailboxes().size(), 1u);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(TonesAt(40), 0) << "no password was asked";
}

}  // namespace
}  // namespace talwyn::apptest
