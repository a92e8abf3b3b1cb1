// The mail scan over real stores on the virtual screen: paging with its ends and tones,
// moving to history, killing, editing, and changes refused when another workstation has
// changed the message meanwhile.
#include <gtest/gtest.h>

#include "app/mail_commands_fixture.h"
#include "net/net_process.h"
#include "support_lib/shared_directory.h"

namespace talwyn::commandtest {
namespace {

// The record number in the window's bottom border, or -1 when no message window is shown.
int ShownRecord() {
  // Row 23 is the bottom border. Nine characters of it are the fixed text "[Record #", so the
  // digits start at offset 9 and atoi stops at the closing bracket: "[Record #12]" gives 12.
  const std::string border = ScreenSlice(7, 23, 20);
  if (border.rfind("[Record #", 0) != 0) return -1;
  return std::atoi(border.c_str() + 9);
}

// Line i of the message as the window shows it, without trailing blanks.
std::string MessageLine(int i) {
  std::string text = ScreenSlice(7, 5 + i, 25);
  // On a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole text is
  // erased and the result is empty.
  return text.erase(text.find_last_not_of(' ') + 1);
}

// What the window showed each time the scan waited for a key.
std::vector<int> shownAtKeys;
// Number of keys still waiting at the last recorded look. The scan may look at the keyboard
// several times before it takes a key, and this count keeps such looks from being recorded twice.
std::size_t lastPending = 0;
void RecordShown() {
  if (PendingKeys() == lastPending) return;
  lastPending = PendingKeys();
  shownAtKeys.push_back(ShownRecord());
}

// Runs each test with RecordShown as the keyboard hook. The hook is a plain function, so its notes
// live in globals, which SetUp clears. With lastPending at 0, the first look with keys waiting is
// always recorded.
class ScanTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    shownAtKeys.clear();
    lastPending = 0;
    SetVirtualKeyHook(RecordShown);
  }
  void TearDown() override {
    SetVirtualKeyHook(nullptr);
    CommandsTest::TearDown();
  }
  // Cuts record r straight out of the data file, without unpacking it, so that the bytes of a
  // killed record can be examined too. Record r starts at r * MailRecordLength, counted from the
  // start of the file.
  static std::string RawRecord(const std::string& dataPath, int32_t r) {
    return FileBytes(dataPath).substr(static_cast<std::size_t>(r) * MailRecordLength,
                                      MailRecordLength);
  }
};

TEST_F(ScanTest, PagingStaysInsideTheMailboxAndHomeAndEndSound) {
  struct Case {
    const char* name;
    std::vector<std::string> mailboxes;  // one message each, in this order
    std::string current;
    std::vector<int> keys;
    // One entry longer than `keys`, because the Esc that ends the scan is waited for as well.
    std::vector<int> shown;  // positions in `mailboxes` of the messages shown
    int endTonePairs;
  };
  // Up and PgUp go to later messages, Down and PgDn to earlier ones. In the second case JONES owns
  // positions 1, 3 and 4: PgDn stays at 1, End goes to 4, two Downs pass 3 and reach 1, and the
  // last Down stays there. The messages of KING and ADAMS in between or beside them must not
  // appear.
  const Case cases[] = {
      {"one message",
       {"SMITH"},
       "SMITH",
       {PgUp, PgDn, Up, Down, Home, End},
       {0, 0, 0, 0, 0, 0, 0},
       2},
      {"end after pgdn at the first",
       {"ADAMS", "JONES", "KING", "JONES", "JONES", "KING"},
       "JONES",
       {PgDn, End, Down, Down, Down},
       {1, 1, 4, 3, 1, 1},
       1},
      {"end on the mailbox sorting last",
       {"ZED", "ADAMS", "ZED", "ZED"},
       "ZED",
       {End, Up, Up, Down, Home, PgUp},
       {0, 3, 3, 3, 2, 0, 2},
       2},
      {"first mailbox, first message",
       {"ADAMS", "ADAMS", "ZED"},
       "ADAMS",
       {Down, Down, PgUp, PgUp, PgUp},
       {0, 0, 0, 1, 1, 1},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case new stores and an empty list of shown records. The framework's own SetUp and
    // TearDown calls enclose the loop, so the pairs stay balanced.
    TearDown();
    SetUp();
    std::vector<int32_t> records;
    for (const std::string& box : c.mailboxes) records.push_back(AddMessage(box, {box}));
    MailProgram().CurrentMailbox = c.current;
    Keys({});
    for (int k : c.keys) Keys({k});
    Keys({Esc});
    // Comes after the preparation, so that the tones compared below are those of the scan alone.
    ClearRecords();
    EXPECT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
    std::vector<int> want;
    for (int i : c.shown) want.push_back(records[i]);
    EXPECT_EQ(shownAtKeys, want);
    std::vector<int> tones;
    for (const ToneEvent& t : RecordedTones()) tones.push_back(t.hz);
    std::vector<int> wantTones;
    // Each Home or End sounds 2000 Hz, then 4000 Hz, then 0 for silence, even when the message
    // shown stays the same.
    for (int i = 0; i < c.endTonePairs; ++i) wantTones.insert(wantTones.end(), {2000, 4000, 0});
    EXPECT_EQ(tones, wantTones);
  }
}

TEST_F(ScanTest, MailboxWithoutSuchMailShowsNothing) {
  AddMessage("SMITH", {"old news"}, "CLERK", 'O');
  MailProgram().CurrentMailbox = "SMITH";
  EXPECT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));  // no key needed
  EXPECT_EQ(ShownRecord(), -1);
  // SMIT is a prefix of SMITH, which does have old mail, so this fails if the scan compares only
  // the beginning of an index key.
  MailProgram().CurrentMailbox = "SMIT";
  EXPECT_TRUE(Runs([] { ScanMail(ScanOldMail); }));
  EXPECT_EQ(ShownRecord(), -1);
}

TEST_F(ScanTest, WindowShowsTheMessageInTheColoursOfItsMode) {
  const int32_t r = AddMessage("SMITH", {"Call Mr Brown", "", "about the lease"}, "ANNE", 'C',
                               DayNumber(15, 3, 1994), "09:05");
  MailProgram().CurrentMailbox = "SMITH";
  Keys({Esc});
  ASSERT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
  EXPECT_EQ(ScreenSlice(5, 5, 29).substr(6, 16), "MailBox Delivery");
  EXPECT_EQ(MessageLine(1), "Call Mr Brown");
  EXPECT_EQ(ScreenSlice(7, 8, 15), "about the lease");
  EXPECT_EQ(ScreenSlice(8, 16, 13), "Taken By:ANNE");
  EXPECT_EQ(ScreenSlice(8, 17, 23), "Taken @  03/15/94 09:05");
  EXPECT_EQ(ScreenSlice(7, 18, 21), "PGUP/PGDN - Scan Mail");
  EXPECT_EQ(ScreenSlice(7, 22, 22), "ESCAPE    - Abort Scan");
  // Eleven columns hold the fixed text, one digit and the bracket, so this works while the record
  // number has a single digit.
  EXPECT_EQ(ScreenSlice(7, 23, 11), "[Record #" + std::to_string(r) + "]");
  // The high digit of an attribute is the background and the low digit the text colour: current
  // mail is on red (4), old mail on green (2).
  EXPECT_EQ(AttrAt(5, 5), 0x47);
  EXPECT_EQ(AttrAt(8, 16), 0x47);
  EXPECT_EQ(AttrAt(7, 6), 0x4F);
  EXPECT_EQ(AttrAt(7, 18), 0x4E);
  EXPECT_EQ(AttrAt(7, 23), 0x4E);

  // Record r is still current mail, yet it appears in the colours of old mail: the mode passed in
  // decides, not the status of the record.
  ShowMailRecord(SearchOldMail, r);
  EXPECT_EQ(AttrAt(5, 5), 0x21);
  EXPECT_EQ(AttrAt(7, 6), 0x2F);
  EXPECT_EQ(ScreenSlice(7, 20, 25), "Press any key to continue");
  EXPECT_EQ(ScreenSlice(7, 21, 21), "Press ESCAPE to Abort");
  EXPECT_EQ(AttrAt(7, 21), 0x2E);
  // The paging help of the scan stood in this row a moment ago, so drawing the window in a search
  // mode has to blank it.
  EXPECT_EQ(ScreenSlice(7, 18, 10), std::string(10, ' '));
}

TEST_F(ScanTest, MovingTheOnlyMessageEndsTheScanAndOldMailShowsIt) {
  const int32_t r = AddMessage("SMITH", {"Call back"});
  MailProgram().CurrentMailbox = "SMITH";
  // The first answer confirms the deletion and the second keeps the message as old mail. No Esc
  // follows, since the scan ends by itself once the mailbox has no current message left.
  Keys({Del, 'y', Enter});
  EXPECT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
  EXPECT_TRUE(Entries(1).empty());
  // The record number is unchanged: a move rewrites the record in place and takes its key from
  // index 1 to index 2.
  EXPECT_EQ(Entries(2), (std::vector<Entry>{{"SMITH", r}}));
  EXPECT_EQ(Stored(r).Status, 'O');
  EXPECT_EQ(Stored(r).Lines[0], "Call back");

  Keys({Esc});
  ASSERT_TRUE(Runs([] { ScanMail(ScanOldMail); }));
  EXPECT_EQ(ShownRecord(), r);
  EXPECT_EQ(AttrAt(5, 5), 0x21);
  EXPECT_EQ(MessageLine(1), "Call back");
  ExpectSoundMail();
}

TEST_F(ScanTest, KilledMessageLeavesBothIndexesButStaysInTheDataFile) {
  const int32_t first = AddMessage("SMITH", {"first"});
  const int32_t second = AddMessage("SMITH", {"second"});
  const int32_t old = AddMessage("SMITH", {"old"}, "CLERK", 'O');
  MailProgram().CurrentMailbox = "SMITH";
  Keys({Del, Enter, 'n', Esc});  // kill the first; the scan goes on with the second
  ASSERT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
  // Del, the first question and the second question are all met with the first message on the
  // screen; the Esc finds the second one there.
  EXPECT_EQ(shownAtKeys, (std::vector<int>{first, first, first, second}));
  Keys({Del, 'Y'});  // kill the only old message: the scan ends
  // Old mail has nowhere further to go, so a single answer is enough here and no question about
  // keeping the message follows.
  ASSERT_TRUE(Runs([] { ScanMail(ScanOldMail); }));

  EXPECT_EQ(Entries(1), (std::vector<Entry>{{"SMITH", second}}));
  EXPECT_TRUE(Entries(2).empty());
  ExpectSoundMail();
  for (int32_t killed : {first, old}) {
    const std::string bytes = RawRecord(MailPath("DAT"), killed);
    // A killed record has -1 in its first four bytes, which is FF in each of them.
    EXPECT_EQ(bytes.substr(0, 4), std::string(4, '\xFF'));
  }
  // The kill overwrites the link at the start of the record and leaves the text behind it as it
  // was.
  EXPECT_EQ(RawRecord(MailPath("DAT"), old).substr(33, 3), "old");
}

TEST_F(ScanTest, DeleteAnsweredNoChangesNothing) {
  const int32_t r = AddMessage("SMITH", {"keep me"});
  MailProgram().CurrentMailbox = "SMITH";
  // Neither the stray 'x' nor the 'N' may count as consent; the final Esc then ends the scan with
  // the message still in place.
  Keys({Del, 'x', 'N', Esc});
  ASSERT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
  EXPECT_EQ(Entries(1), (std::vector<Entry>{{"SMITH", r}}));
  EXPECT_EQ(ShownRecord(), r);
}

TEST_F(ScanTest, EditSavesWithF1AndEscapeKeepsTheOldText) {
  const int32_t r = AddMessage("SMITH", {"Call back", "soon"}, "ANNE");
  MailProgram().CurrentMailbox = "SMITH";
  // This Esc leaves the editor and drops the typed text. The scan goes on, so a second Esc is
  // needed to end it.
  Keys({Ins, 'X', 'Y', Esc});
  shownAtKeys.clear();
  Keys({Esc});
  ASSERT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
  EXPECT_EQ(Stored(r).Lines[0], "Call back");
  EXPECT_EQ(MessageLine(1), "Call back");

  // Overtype on line 1, Up wraps to line 8, then F1 saves.
  Keys({Ins, 'N', 'E', 'W', Up, 'e', 'n', 'd', F1, Esc});
  ASSERT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
  const MailRecord m = Stored(r);
  // Typing replaces characters and does not push them along: NEW covers "Cal" of "Call back" and
  // leaves "l back".
  EXPECT_EQ(m.Lines[0], "NEWl back");
  EXPECT_EQ(m.Lines[1], "soon");
  EXPECT_EQ(m.Lines[7], "end");
  // An edit saves the lines only; who took the message and its status stay as they were.
  EXPECT_EQ(m.TakenBy, "ANNE");
  EXPECT_EQ(m.Status, 'C');
  EXPECT_EQ(MessageLine(1), "NEWl back");
}

TEST_F(ScanTest, EditShowsTheSaveHelpInTheModesColours) {
  AddMessage("SMITH", {"x"}, "CLERK", 'O');
  MailProgram().CurrentMailbox = "SMITH";
  Keys({Ins});
  // The script runs out inside the editor, so Runs returns false and the screen stays as the
  // editor drew it for the checks below.
  EXPECT_FALSE(Runs([] { ScanMail(ScanOldMail); }));
  EXPECT_EQ(ScreenSlice(7, 18, 24), "F1      -   Save Message");
  EXPECT_TRUE(AttrRunIs(7, 18, 24, 0x2E));
  EXPECT_EQ(ScreenSlice(7, 19, 24), std::string(24, ' '));
  EXPECT_TRUE(AttrRunIs(7, 21, 24, 0x2E));
  EXPECT_EQ(AttrAt(7, 6), 0x2F);
}

// --- Another workstation changes the message while it is shown ---------------------------

enum class Change { Edit, Move, Kill };

// Workstation 2, a separate process, changes record r of MAIL under its exclusive lock.
int OtherWorkstation(const std::string& dir, int32_t r, Change change) {
  // The child process starts with the parent's state, which belongs to workstation 1. Engine and
  // network are therefore reset and started anew, with the number and network type set before
  // StartNetwork. The return value tells how far it came: 1 start, 2 open, 3 change, 4 close, 0
  // for success.
  ResetNetState();
  ResetEngineForTests();
  InstallShell(NoShell());
  SetHeapBudget(DefaultHeapBudget);
  StartEngine();
  setenv("WORKSTATION", "2", 1);
  SetRequestedNetworkType(NetMsNet);
  StartNetwork(true);
  if (!EngineOk()) return 1;
  BuildPagestack(HeapFreeTotal() - 200000);
  Fileblock* f = nullptr;
  OpenSharedFileblock(f, dir + "MAIL");
  if (!EngineOk()) return 2;
  // Tries until the lock is granted, without a limit. The scanning process stands still in
  // WaitChild meanwhile, so the test hangs here if the scan holds a lock while it waits for a key.
  do TakeFileblockLock(f);
  while (!EngineOk());
  uint8_t bytes[MailRecordLength];
  SharedReadRecord(f, r, bytes);
  MailRecord m;
  UnpackMailRecord(bytes, m);
  switch (change) {
    case Change::Edit: m.Lines[0] = "changed elsewhere"; break;
    // Index 1 lists current mail and index 2 old mail, so the key and the status letter have to
    // change together.
    case Change::Move:
      SharedKeyRemove(f, 1, r, m.Mailbox);
      m.Status = 'O';
      SharedKeyInsert(f, 2, r, m.Mailbox);
      break;
    // Only the key in index 1 is removed, because the message is still current. The status stays
    // 'C', which is what the case table expects of a killed record.
    case Change::Kill:
      SharedKeyRemove(f, 1, r, m.Mailbox);
      m.RecordLink = -1;
      break;
  }
  PackMailRecord(m, bytes);
  SharedWriteRecord(f, r, bytes);
  if (!EngineOk()) return 3;
  DropFileblockLock(f);
  CloseSharedFileblock(f);
  return EngineOk() ? 0 : 4;
}

std::string otherDir;
int32_t otherRecord = 0;
Change otherChange = Change::Edit;
// -1 means that the change has not been made yet. OtherWorkstation returns 0 to 4, so a finished
// run cannot be mistaken for it.
int otherResult = -1;
void ChangeElsewhereOnce() {
  if (otherResult != -1) return;
  nettest::Child child = nettest::StartChild(
      [](nettest::ChildIo&) { return OtherWorkstation(otherDir, otherRecord, otherChange); });
  // Waiting here puts the whole change between showing the message and handling the first key, so
  // the scan acts on a copy that is already out of date.
  otherResult = nettest::WaitChild(child);
}

// This workstation scans; another one, on one disk or through the other mount of the test
// bed, changes the message shown meanwhile.
class StaleScanTest : public ScanTest, public ::testing::WithParamInterface<Sharing> {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    // The base class has opened stores in a private directory. They are closed before that
    // directory is deleted, and `dir` is pointed at the shared one before the stores are set up
    // again.
    CloseStores();
    FreePagestack();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    TALWYN_MAKE_SHARED_DIRECTORY(GetParam(), "tw-stale", shared);
    dir = shared.first;
    SetUpStores(NetMsNet, 1);
  }
  void TearDown() override {
    // The base class goes first because it still works with stores inside the shared directory.
    ScanTest::TearDown();
    RemoveSharedDirectory(shared);
  }
  // What the server holds, past this machine's cache: the verifier's view.
  void ExpectSoundMailOnTheServer() {
    // Closes the stores, so this check belongs at the end of a test, after any use of Entries.
    CloseStores();
    const std::vector<std::string> problems = VerifyFileblockNamed(shared.server + "MAIL");
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  SharedDirectory shared;
};

TEST_P(StaleScanTest, ChangeOfAMessageChangedElsewhereIsRefused) {
  struct Case {
    const char* name;
    Change other;
    std::vector<int> keys;  // ours, pressed while the message is shown
    std::string line;       // line 1 of the record afterwards
    char status;
    bool killed;            // and so gone: the scan ends, its mailbox holds no other message
  };
  const Case cases[] = {
      {"edited there, moved here",
       Change::Edit,
       {Del, Enter, Enter},
       "changed elsewhere",
       'C',
       false},
      {"edited there, edited here",
       Change::Edit,
       {Ins, 'M', 'I', 'N', 'E', F1},
       "changed elsewhere",
       'C',
       false},
      {"moved there, killed here", Change::Move, {Del, Enter, 'N'}, "message", 'O', false},
      {"killed there, moved here", Change::Kill, {Del, Enter, Enter}, "message", 'C', true},
      {"killed there, edited here", Change::Kill, {Ins, 'M', F1}, "message", 'C', true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Has to follow SetUp, which installs RecordShown as the hook.
    SetVirtualKeyHook(ChangeElsewhereOnce);
    const int32_t r = AddMessage("SMITH", {"message"});
    otherDir = shared.second;
    otherRecord = r;
    otherChange = c.other;
    // Arms the hook again for this case, once the directory, record and kind of change are in
    // place.
    otherResult = -1;
    MailProgram().CurrentMailbox = "SMITH";
    for (int k : c.keys) Keys({k});
    // Ends the scan where the message survives. Where it was killed elsewhere, the scan ends after
    // the refusal and this key stays unused, which the check on PendingKeys relies on.
    Keys({Esc});
    ClearRecords();
    EXPECT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
    ASSERT_EQ(otherResult, 0);
    // The refusal is announced by exactly one bell.
    EXPECT_EQ(RecordedBells(), 1);
    // The window shows the record as it now stands; a killed one is shown no more.
    if (c.killed) EXPECT_EQ(PendingKeys(), 1u) << "the scan goes on";
    else EXPECT_EQ(MessageLine(1), c.line);

    const std::string bytes = RawRecord(shared.server + "MAIL.DAT", r);
    EXPECT_EQ(bytes.substr(33, c.line.size()), c.line);
    EXPECT_EQ(bytes[4], c.status);
    EXPECT_EQ(bytes.substr(0, 4) == std::string(4, '\xFF'), c.killed);
    const std::vector<Entry> none, one{{"SMITH", r}};
    // A surviving message has one entry, in the index that matches its status. After "moved there,
    // killed here" index 1 is empty and index 2 still holds SMITH.
    EXPECT_EQ(Entries(1), !c.killed && c.status == 'C' ? one : none);
    EXPECT_EQ(Entries(2), !c.killed && c.status == 'O' ? one : none);
    ExpectSoundMailOnTheServer();
  }
}

TEST_P(StaleScanTest, UnchangedMessageIsChangedAsUsual) {
  // No other workstation interferes here. The same keys that were refused above now move the
  // message without a bell, so sharing alone does not cause a refusal.
  SetVirtualKeyHook(nullptr);
  const int32_t r = AddMessage("SMITH", {"message"});
  MailProgram().CurrentMailbox = "SMITH";
  Keys({Del, Enter, Enter});
  ClearRecords();
  EXPECT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
  EXPECT_EQ(RecordedBells(), 0);
  EXPECT_EQ(Entries(2), (std::vector<Entry>{{"SMITH", r}}));
  ExpectSoundMailOnTheServer();
}

INSTANTIATE_TEST_SUITE_P(Sharing, StaleScanTest,
                         ::testing::Values(Sharing::OneDisk, Sharing::TwoMounts), SharingName);

}  // namespace
}  // namespace talwyn::commandtest
