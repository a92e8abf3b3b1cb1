// Message entry: moving between the fields, the abandon question, what a saved message
// holds, and a MAIL store that could not be opened.
#include <gtest/gtest.h>

#include "app/scenario_fixture.h"

namespace talwyn::apptest {
namespace {

class MessageEntryTest : public MailScenarioTest {
 protected:
  void SetUp() override {
    MailScenarioTest::SetUp();
    SetFixedDateTime({2026, 3, 14, 6}, {9, 5, 30, 0});
  }
};

TEST_F(MessageEntryTest, SavedMessageHoldsTheLinesTakenByDateAndTime) {
  RunOutcome run = Run({
      {AddMailboxKeys("ann"), nullptr},
      {F1, nullptr},
      // Up from line 1 wraps to Taken By; Down from Taken By wraps to line 1.
      {Up + Text("pat smith") + Down + Text("Lunch at noon") + Enter + Enter +
           Text("Bring the file") + Ins + Text("!"),
       [] {
         EXPECT_NE(ScreenRowText(6).find("MAILBOX MESSAGE"), std::string::npos);
         EXPECT_EQ(ScreenSlice(9, 16, 9), "Taken By:");
         EXPECT_EQ(ScreenSlice(10, 18, 19), "F1  -   Add Message");
         EXPECT_EQ(ScreenSlice(7, 7, 25), std::string(25, '\xFE'));
       }},
      {F1, [] {
         EXPECT_EQ(ScreenSlice(7, 7, 25), "Lunch at noon            ");
         EXPECT_EQ(ScreenSlice(7, 9, 15), "!ring the file\xFE");   // Insert edits the field again
         EXPECT_EQ(ScreenSlice(18, 16, 9), "PAT SMITH");
       }},
      {Esc + Text("x"), nullptr},
  });
  EXPECT_FALSE(run.keysUsedUp);
  const std::vector<MailRecord> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  const MailRecord& m = messages[0];
  EXPECT_EQ(m.RecordLink, 0);
  EXPECT_EQ(m.Status, 'C');
  EXPECT_EQ(m.Mailbox, "ANN");
  EXPECT_EQ(m.Time, "09:05");
  EXPECT_EQ(m.Date, DayNumber(14, 3, 2026));
  EXPECT_EQ(m.Lines[0], "Lunch at noon");
  EXPECT_EQ(m.Lines[1], "");
  EXPECT_EQ(m.Lines[2], "!ring the file");
  EXPECT_EQ(m.TakenBy, "PAT SMITH");
  EXPECT_EQ(IndexKeys("MAIL", 1), std::vector<std::string>{"ANN"});
  EXPECT_TRUE(IndexKeys("MAIL", 2).empty());
}

TEST_F(MessageEntryTest, EmptyMessageIsSavedLikeAnyOther) {
  RunOutcome run = RunSteps({AddMailboxKeys("ann"), F1 + F1, Esc + Text("x")});
  EXPECT_FALSE(run.keysUsedUp);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].Lines[0], "");
}

TEST_F(MessageEntryTest, EscapeWithoutLinesLeavesAtOnceEvenWithTakenBy) {
  RunOutcome run = RunSteps({AddMailboxKeys("ann"), F1 + Up + Text("pat") + Esc,
                             Esc + Text("x")});
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(TonesAt(5000), 1);   // only the first start's notice: no question
  EXPECT_TRUE(Messages().empty());
}

TEST_F(MessageEntryTest, AbandonQuestionResumesOrAbandons) {
  RunOutcome run = Run({
      {AddMailboxKeys("ann"), nullptr},
      {F1 + Text("one") + Enter + Text("two") + Esc + Text("typed ahead"), nullptr},
      // The keys typed before the question are discarded; this one resumes.
      {Text("r"),
       [] {
         EXPECT_EQ(ScreenSlice(27, 17, 26), " Data has been entered for");
         EXPECT_EQ(ScreenSlice(27, 20, 17), " ESCAPE to abort.");
         EXPECT_EQ(AttrAt(30, 18), 0x4E);
       },
       1},
      // Back in line 2 with both lines kept; the question's box is gone.
      {Text("!") + F1, [] {
         EXPECT_EQ(ScreenSlice(7, 7, 3), "one");
         EXPECT_EQ(ScreenSlice(7, 8, 4), "two\xFE");
         EXPECT_EQ(ScreenSlice(34, 17, 20), std::string(20, '\xB0'));
       }},
      {F1 + Text("gone") + Esc, nullptr},
      {Esc, nullptr, 1},   // abandons
      {Esc + Text("x"), nullptr},
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(TonesAt(5000), 3);   // the notice and two questions
  const std::vector<MailRecord> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Lines[0], "one");
  EXPECT_EQ(messages[0].Lines[1], "!wo");
}

TEST_F(MessageEntryTest, LinesKeepTheirCaseAndStopAtTwentyFiveCharacters) {
  RunOutcome run = RunSteps({AddMailboxKeys("ann"),
                             F1 + Text("abcdefghijklmnopqrstuvwxyz0") + F1, Esc + Text("x")});
  EXPECT_FALSE(run.keysUsedUp);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].Lines[0], "abcdefghijklmnopqrstuvwxy");
  EXPECT_EQ(RecordedBells(), 3);   // two keys beyond the field, and the exit screen
}

// Each write of a message save failing in turn (a full disk). A failed call rolls the whole
// change back: after any key in the error box the save is made again from its first call,
// and the message is there once with its entry; after Escape the program ends with the
// message wholly there or not at all, never a record without its entry.
TEST_F(MessageEntryTest, AFailedSaveIsMadeAgainFromItsFirstCall) {
  for (bool escape : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE((escape ? "Escape, write " : "a key, write ") + std::to_string(n));
      ASSERT_LT(n, 100);
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      WriteConfig("0");
      bool injected = false;
      int boxes = 0;
      RunOutcome run = Run({
          {AddMailboxKeys("ann"), nullptr},
          {F1 + Text("Lunch at noon"), nullptr},
          {F1, [n] {
             FaultPlan plan;
             plan.failWriteNumber = n;
             InstallFaultFiles(plan);
           }},
          // The box if the save failed, else the menu; either way the rest of the run.
          {Keys{}, [&] {
             injected = FaultInjected();
             RemoveFaultFiles();
             PendingSteps().clear();
             if (ScreenRowText(4).find("PELLOR System Error") == std::string::npos) {
               PushKeys("\x1bx");
               return;
             }
             ++boxes;
             PushKey(escape ? 27 : ' ');
             if (!escape) PushKeys("\x1bx");
           }},
      });
      EXPECT_FALSE(run.keysUsedUp);
      EXPECT_EQ(boxes, injected ? 1 : 0);
      const std::vector<MailRecord> messages = Messages();
      const std::vector<std::string> entries = IndexKeys("MAIL", 1);
      EXPECT_EQ(messages.size(), entries.size()) << "a message without its entry";
      if (!escape) {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].Lines[0], "Lunch at noon");
      }
      if (!injected) break;
    }
  }
}

}  // namespace
}  // namespace talwyn::apptest
