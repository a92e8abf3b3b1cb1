// Records reached through an entry are checked against it: a record that another
// workstation changed meanwhile (its entry gone) is passed over quietly; one whose entry
// still names it while it belongs elsewhere is damage, shown once and marked for the
// rebuild, and the search, the report and the mailbox guard never use it.
#include <gtest/gtest.h>

#include "app/entry_records.h"
#include "app/mail_commands_fixture.h"
#include "app/mailboxes.h"

namespace talwyn::commandtest {
namespace {

class EntryRecordsTest : public CommandsTest {
 protected:
  static Fileblock* Mail() { return MailProgram().MailFile; }
  static Fileblock* Users() { return MailProgram().UserFile; }
  // A change of one store under its lock, as another workstation or damage would leave it.
  template <typename Change>
  static void Changed(Fileblock* store, Change change) {
    LockStore(store);
    change();
    EXPECT_TRUE(EngineOk()) << EngineError();
    UnlockStore(store);
  }
  static std::string RecordBytes(Fileblock* store, int32_t r, int length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    SharedReadRecord(store, r, bytes.data());
    return bytes;
  }
  static void WriteBytes(Fileblock* store, int32_t r, std::string bytes) {
    Changed(store, [&] { SharedWriteRecord(store, r, bytes.data()); });
  }
  // Runs a check with a key ready for an error box; true when a box took it.
  template <typename Check>
  static bool BoxShown(Check check) {
    Keys({' '});
    check();
    const bool shown = PendingKeys() == 0;
    while (PendingKeys() > 0) ReadKeyCode();
    return shown;
  }
};

TEST_F(EntryRecordsTest, ARecordThatDoesNotFitItsEntryIsDamageUnlessTheEntryWent) {
  struct Case {
    const char* what;
    // Leaves ANN's message r, BOB's message other and the entries as the case has them.
    std::function<void(int32_t r, int32_t other)> make;
    bool reachOther;   // the record checked is BOB's, reached through an entry of ANN
    bool linkKnown;
    EntryRecord outcome;
  };
  const Case cases[] = {
      {"the mailbox's current message", [](int32_t, int32_t) {}, false, true, EntryRecord::Fits},
      {"moved to history elsewhere meanwhile",
       [](int32_t r, int32_t) {
         MailRecord m = Stored(r);
         m.Status = OldMailStatus;
         uint8_t bytes[MailRecordLength];
         PackMailRecord(m, bytes);
         Changed(Mail(), [&] {
           SharedKeyRemove(Mail(), 1, r, "ANN");
           SharedWriteRecord(Mail(), r, bytes);
           SharedKeyInsert(Mail(), 2, r, "ANN");
         });
       },
       false, true, EntryRecord::Gone},
      {"old mail under a current-mail entry",
       [](int32_t r, int32_t) {
         std::string b = RecordBytes(Mail(), r, MailRecordLength);
         b[4] = OldMailStatus;
         WriteBytes(Mail(), r, b);
       },
       false, true, EntryRecord::Damaged},
      {"killed but still listed",
       [](int32_t r, int32_t) {
         std::string b = RecordBytes(Mail(), r, MailRecordLength);
         b.replace(0, 4, std::string(4, '\xFF'));
         WriteBytes(Mail(), r, b);
       },
       false, true, EntryRecord::Damaged},
      {"another mailbox's message under this entry",
       [](int32_t, int32_t other) {
         Changed(Mail(), [&] { SharedKeyInsert(Mail(), 1, other, "ANN"); });
       },
       true, true, EntryRecord::Damaged},
      {"its link locked by another program", [](int32_t, int32_t) {}, false, false,
       EntryRecord::Fits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const int32_t r = AddMessage("ANN", {"ann"});
    const int32_t other = AddMessage("BOB", {"bob"});
    c.make(r, other);
    const int32_t reached = c.reachOther ? other : r;
    std::string bytes = RecordBytes(Mail(), reached, MailRecordLength);
    if (!c.linkKnown) bytes.replace(0, 4, "????");
    EntryRecord outcome = EntryRecord::Fits;
    const bool box = BoxShown([&] {
      outcome = CheckEntryRecord(Mail(), MailStoreParameters(), 1, reached, "ANN",
                                 reinterpret_cast<uint8_t*>(bytes.data()), c.linkKnown);
    });
    EXPECT_EQ(outcome, c.outcome);
    const bool damaged = c.outcome == EntryRecord::Damaged;
    EXPECT_EQ(box, damaged);
    EXPECT_EQ(Mail()->Damaged, damaged);
    if (!damaged) continue;
    EXPECT_EQ(EngineError(), 10010);
    // The same damage again: no second box.
    EXPECT_FALSE(BoxShown([&] {
      CheckEntryRecord(Mail(), MailStoreParameters(), 1, reached, "ANN",
                       reinterpret_cast<uint8_t*>(bytes.data()), true);
    }));
  }
}

// The user at the screen: each error box and each message the search shows is noted and
// answered with a blank.
int boxesSeen = 0;
std::vector<int32_t> messagesShown;
void AnswerEverything() {
  if (PendingKeys() != 0) return;
  if (TrimmedRow(4).find("PELLOR System Error") != std::string::npos) {
    ++boxesSeen;
    PushKey(' ');
  } else if (ScreenSlice(7, 23, 9) == "[Record #" && ScreenSlice(14, 11, 12) != "Searching...") {
    messagesShown.push_back(std::atoi(ScreenSlice(16, 23, 8).c_str()));
    PushKey(' ');
  }
}

TEST_F(EntryRecordsTest, SearchAndReportLeaveOutAMessageOfAnotherMailbox) {
  const int32_t first = AddMessage("ANN", {"find ann"});
  const int32_t bob = AddMessage("BOB", {"find bob"});
  const int32_t again = AddMessage("ANN", {"find ann again"});
  Changed(Mail(), [&] { SharedKeyInsert(Mail(), 1, bob, "ANN"); });
  MailProgram().CurrentMailbox = "ANN";

  boxesSeen = 0;
  messagesShown.clear();
  SetVirtualKeyHook(AnswerEverything);
  PushKeys("find");
  PushKey(Enter);
  ASSERT_TRUE(Runs(SearchMail));
  EXPECT_EQ(messagesShown, (std::vector<int32_t>{first, again}));
  EXPECT_EQ(boxesSeen, 1);
  EXPECT_TRUE(Mail()->Damaged);

  Printed() = PrinterLog{};
  ASSERT_TRUE(Runs(PrintCurrentMail));
  SetVirtualKeyHook(nullptr);
  EXPECT_EQ(boxesSeen, 1);   // shown once in the run
  EXPECT_NE(Printed().sent.find("find ann "), std::string::npos);
  EXPECT_NE(Printed().sent.find("find ann again"), std::string::npos);
  EXPECT_EQ(Printed().sent.find("find bob"), std::string::npos);
}

TEST_F(EntryRecordsTest, AMailboxWhoseEntryNamesAnotherRecordIsNotOpened) {
  UserRecord ann;
  ann.Name = "ANN";
  ann.Protected = 1;
  ann.Password = "SECRET";
  uint8_t bytes[UserRecordLength];
  PackUserRecord(ann, bytes);
  int32_t annRecord = 0;
  Changed(Users(), [&] {
    SharedInsertRecord(Users(), annRecord, bytes);
    SharedKeyInsert(Users(), 1, annRecord, "ANN");
  });
  AddUser("BOB");   // unprotected, record 2
  // ANN's entry now names BOB's record, which asks no password.
  Changed(Users(), [&] {
    SharedKeyRemove(Users(), 1, annRecord, "ANN");
    SharedKeyInsert(Users(), 1, annRecord + 1, "ANN");
  });
  MailProgram().CurrentMailbox = "ANN";
  bool granted = true;
  EXPECT_TRUE(BoxShown([&] { granted = CheckMailboxAccess(); }));
  EXPECT_FALSE(granted);
  EXPECT_TRUE(Users()->Damaged);
}

}  // namespace
}  // namespace talwyn::commandtest
