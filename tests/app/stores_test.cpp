// The two stores: record images byte by byte, the key builders, the rebuild question, and
// a store left marked as not closed correctly, rebuilt or left unopened.
#include <gtest/gtest.h>

#include <fstream>

#include "app/records.h"
#include "app/scenario_fixture.h"
#include "app/stores.h"

namespace talwyn::apptest {
namespace {

// Takes the length from the caller, so zero bytes inside a field count in the comparison instead
// of ending the text.
std::string Bytes(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A text field is a length byte followed by a fixed width: Mailbox starts at 5 and Date at 24,
// which leaves 1 + 18 bytes. Filling the buffer with 0xAA first exposes bytes the packing fails to
// write, as a skipped one would not read 0.
TEST(RecordsTest, MailRecordFieldsLieAtTheirOffsets) {
  MailRecord m;
  m.RecordLink = -1;
  m.Status = 'O';
  m.Mailbox = "SMITH";
  m.Date = 0x1234;
  m.Time = "09:05";
  m.Lines[0] = "first";
  m.Lines[7] = std::string(70, 'z');   // cut to the field's 60
  m.TakenBy = "PAT";
  MailRecordBytes b;
  b.fill(0xAA);
  PackMailRecord(m, b.data());
  EXPECT_EQ(Bytes(b.data(), 4), std::string(4, '\xFF'));
  EXPECT_EQ(b[4], 'O');
  EXPECT_EQ(Bytes(b.data() + 5, 6), "\x05SMITH");
  EXPECT_EQ(b[11], 0);   // the rest of a field is 0
  EXPECT_EQ(b[24], 0x34);
  EXPECT_EQ(b[25], 0x12);
  // The literal is split because a hex escape takes in every hex digit that follows; unsplit, the
  // 0 and 9 of the time would join the length byte.
  EXPECT_EQ(Bytes(b.data() + 26, 6), "\x05" "09:05");
  EXPECT_EQ(Bytes(b.data() + 32, 6), "\x05" "first");
  EXPECT_EQ(b[32 + 61], 0);   // line 2 empty
  // Each line takes 61 bytes, so the eighth starts at 32 + 427 = 459 and TakenBy at 32 + 488 =
  // 520.
  EXPECT_EQ(b[32 + 61 * 7], 60);
  EXPECT_EQ(Bytes(b.data() + 520, 4), "\x03PAT");
  EXPECT_EQ(b[532], 0);

  MailRecord back;
  UnpackMailRecord(b.data(), back);
  EXPECT_EQ(back.RecordLink, -1);
  EXPECT_EQ(back.Date, 0x1234);
  EXPECT_EQ(back.Lines[7], std::string(60, 'z'));
  EXPECT_EQ(back.TakenBy, "PAT");
}

// Name fills bytes 4 to 22 and Password 24 to 34, each with its length byte, so byte 34 is the
// last of the password's ten characters.
TEST(RecordsTest, UserRecordFieldsLieAtTheirOffsets) {
  UserRecord u;
  u.Name = "ABCDEFGHIJKLMNOPQRSTU";   // cut to 18
  u.Protected = 1;
  u.Password = "PW";
  UserRecordBytes b;
  b.fill(0xAA);
  PackUserRecord(u, b.data());
  EXPECT_EQ(Bytes(b.data(), 4), std::string(4, '\0'));
  EXPECT_EQ(Bytes(b.data() + 4, 19), "\x12" "ABCDEFGHIJKLMNOPQR");
  EXPECT_EQ(b[23], 1);
  EXPECT_EQ(Bytes(b.data() + 24, 3), "\x02PW");
  EXPECT_EQ(b[34], 0);
  // A length byte beyond its field is read as the field's width.
  b[24] = 200;
  UserRecord back;
  UnpackUserRecord(b.data(), back);
  EXPECT_EQ(back.Password.size(), 10u);
}

// Index 1 takes a mail record only with status C, index 2 only with O; the other pairs in the
// table give an empty key. Starting from "stale" shows that the builder then clears the caller's
// string and does not leave the old key.
TEST(RecordsTest, KeysFollowStatusAndIndex) {
  struct {
    char status;
    int16_t index;
    const char* key;
  } table[] = {
      {'C', 1, "SMITH"}, {'C', 2, ""}, {'O', 1, ""}, {'O', 2, "SMITH"},
      {'X', 1, ""},      {'X', 2, ""}, {'C', 3, ""}, {'C', 0, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(1, row.status) + std::to_string(row.index));
    MailRecord m;
    m.Status = row.status;
    m.Mailbox = "SMITH";
    MailRecordBytes b;
    PackMailRecord(m, b.data());
    std::string key = "stale";
    BuildMailKey(key, b.data(), row.index);
    EXPECT_EQ(key, row.key);
  }
  UserRecord u;
  u.Name = "ANN";
  UserRecordBytes b;
  PackUserRecord(u, b.data());
  std::string key = "stale";
  BuildUserKey(key, b.data(), 1);
  EXPECT_EQ(key, "ANN");
  BuildUserKey(key, b.data(), 2);
  EXPECT_EQ(key, "");
}

class AskRebuildTest : public VirtualScreenTest {};

TEST_F(AskRebuildTest, EnterOrYRebuilds) {
  struct {
    Keys key;
    bool rebuild;
  } table[] = {{Enter, true}, {Text("Y"), true}, {Text("y"), true}, {Text("N"), false},
               {Esc, false},  {F1, false},       {Text(" "), false}};
  for (const auto& row : table) {
    InstallVirtualConsole();
    SetWindow(1, 1, 80, 4);
    for (const ScriptKey& k : row.key) PushKey(k.ch, k.scan);
    EXPECT_EQ(AskRebuild("MAIL USER"), row.rebuild);
    // An extended key such as F1 arrives as a zero and a scan code; nothing of it may stay behind
    // to answer a later prompt.
    EXPECT_EQ(PendingKeys(), 0u);
    // Four lines in a window of four rows: the first (empty) one has scrolled away.
    EXPECT_EQ(TrimmedRow(2), "MAIL USER Index Files appear to be Corrupt!");
    EXPECT_EQ(TrimmedRow(3), "Rebuilding of files is recommended.");
    EXPECT_EQ(TrimmedRow(4), "Do you wish to Rebuild  ? [Y/N]");
  }
}

class StoreCreationTest : public MailScenarioTest {};

TEST_F(StoreCreationTest, StoreThatCannotBeCreatedEndsTheStart) {
  struct {
    const char* blocker;   // a directory where the store's index file must go
    const char* message;
  } table[] = {{"MAIL.IDX", "Problem creating new MAIL files"},
               {"MAILUSER.IDX", "Problem creating new MAIL USER files"}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.blocker);
    // With a directory under that name the index file cannot be created. It is removed at the end
    // of each pass; otherwise MAIL.IDX would still stop the second pass with the first message.
    std::filesystem::create_directory(Path(row.blocker));
    RunOutcome run = RunSteps({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(ScreenText().find(row.message), std::string::npos) << ScreenText();
    std::filesystem::remove(Path(row.blocker));
  }
}

class UnclosedStoreTest : public MailScenarioTest {
 protected:
  // Marks the data file as not closed correctly, as a program that ended without closing
  // the store would leave it.
  void MarkModified(const std::string& base) {
    // Opening for both reading and writing keeps the contents and does not create a missing file,
    // so the store must exist already, as AddMail leaves it.
    std::fstream file(Path(base + ".DAT"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(20);
    file.put('\x01');
  }
  // Leaves ANN with one message and BOB with none. A failed ASSERT here returns only from this
  // helper; the calling test goes on.
  void AddMail() {
    RunOutcome run = RunSteps({AddMailboxKeys("ann"), F1 + Text("kept") + F1,
                               Ins + AddMailboxKeys("bob"), Esc + Text("x")});
    ASSERT_FALSE(run.keysUsedUp);
  }
};

TEST_F(UnclosedStoreTest, YesRebuildsAndTheMailIsAllThere) {
  AddMail();
  MarkModified("MAIL");
  MarkModified("MAILUSER");
  int questions = 0;
  // The label is captured by value because the outer lambda's parameter is gone when the returned
  // check runs. The count shows that both questions were really asked.
  auto question = [&](const char* label) {
    return [&questions, label] {
      ++questions;
      // Written in the title box, over its frame.
      EXPECT_EQ(ScreenRowText(4).find("Do you wish to Rebuild  ? [Y/N]"), 0u);
      EXPECT_EQ(ScreenRowText(2).find(std::string(label) + " Index Files appear to be Corrupt!"),
                0u);
    };
  };
  RunOutcome run = Run({{Text("y"), question("MAIL")},
                        {Enter, question("MAIL USER")},
                        {Extended(71), nullptr},
                        {Esc + Text("x"), [] {
                           EXPECT_EQ(ListLine(7), MailboxLine("ANN", true));
                           EXPECT_EQ(ListLine(8), MailboxLine("BOB"));
                         }}});
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(questions, 2);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].Lines[0], "kept");
  EXPECT_EQ(IndexKeys("MAIL", 1), std::vector<std::string>{"ANN"});
  EXPECT_EQ(IndexKeys("MAILUSER", 1), (std::vector<std::string>{"ANN", "BOB"}));
}

// ANN has a message, yet its line carries no mark, as the marks come from MAIL. The count of one
// box shows that neither the list nor the new mailbox raises the error, only F1 on a mailbox.
TEST_F(UnclosedStoreTest, DeclinedRebuildLeavesMailUnopenedAndTheMenuUsable) {
  AddMail();
  MarkModified("MAIL");
  int boxes = 0;
  auto box = [&] {
    ++boxes;
    EXPECT_NE(ScreenRowText(4).find("PELLOR System Error"), std::string::npos);
    EXPECT_NE(ScreenRowText(7).find("Fileblock not open/10080"), std::string::npos);
    EXPECT_NE(ScreenRowText(10).find("MAIL.DAT"), std::string::npos);
  };
  RunOutcome run = Run({
      {Text("n"), nullptr},
      // The list has no marks without MAIL, and shows no error for that.
      {F1, [] {
         EXPECT_EQ(ListLine(7), MailboxLine("ANN"));
         EXPECT_EQ(ListLine(8), MailboxLine("BOB"));
       }},
      {Text(" "), box},        // F1 reports and gives up: no form
      // Mailboxes still work.
      {Ins + AddMailboxKeys("cy"), [] {
         EXPECT_EQ(ScreenRowText(6).find("MAILBOX MESSAGE"), std::string::npos);
       }},
      {Esc + Text("x"), nullptr},
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(IndexKeys("MAILUSER", 1), (std::vector<std::string>{"ANN", "BOB", "CY"}));
}

// The space dismisses the report naming MAILUSER.DAT, and x answers the prompt on row 25 that
// follows instead of the list. The exit code stays -1, unlike the 1 of a store that cannot be
// created.
TEST_F(UnclosedStoreTest, DeclinedRebuildOfTheMailboxesEndsAfterTheReport) {
  AddMail();
  MarkModified("MAILUSER");
  RunOutcome run = Run({{Text("n"), nullptr},
                        {Text(" "), [] {
                           EXPECT_NE(ScreenRowText(10).find("MAILUSER.DAT"), std::string::npos);
                         }},
                        {Text("x"), [] {
                           EXPECT_NE(ScreenRowText(25).find("key"), std::string::npos);
                         }}});
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(run.exitCode, -1);
}

}  // namespace
}  // namespace talwyn::apptest
