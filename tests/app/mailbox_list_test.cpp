// The mailbox list box holds whatever a refresh of the list brings: mailboxes added or
// removed meanwhile (as by another workstation) show as consecutive entries inside the
// frame, the box growing up to its 14 rows, the highlight staying on its mailbox, and no
// line, not even a locked row's placeholder, runs over the frame.
#include <gtest/gtest.h>

#include "app/scenario_fixture.h"
#include "app/stores.h"

namespace talwyn::apptest {
namespace {

// A change to MAILUSER made while the program waits for a key, under the store's lock.
void AddElsewhere(const std::string& name) {
  Fileblock* users = MailProgram().UserFile;
  UserRecord user;
  user.Name = name;
  UserRecordBytes image{};
  PackUserRecord(user, image.data());
  LockStore(users);
  int32_t record = 0;
  SharedInsertRecord(users, record, image.data());
  EXPECT_TRUE(EngineOk()) << EngineError();
  SharedKeyInsert(users, 1, record, name);
  EXPECT_TRUE(EngineOk()) << EngineError();
  UnlockStore(users);
}

void RemoveElsewhere(const std::string& name) {
  Fileblock* users = MailProgram().UserFile;
  LockStore(users);
  int32_t record = 0;
  SharedKeyFindExact(users, 1, record, name);
  EXPECT_TRUE(EngineOk()) << EngineError();
  SharedKeyRemove(users, 1, record, name);
  SharedRemoveRecord(users, record);
  EXPECT_TRUE(EngineOk()) << EngineError();
  UnlockStore(users);
}

const Keys Home = Extended(71), Plus = Text("+");

// The list as shown: the lines inside the frame from row 7 down, the highlighted line's
// number (1-based), and the row of the frame's bottom.
struct ListView {
  std::vector<std::string> lines;
  int highlighted = 0;
  int bottom = 0;
};

ListView ViewOfList() {
  ListView view;
  int row = 7;
  for (; row <= 21 && CharAt(47, row) == 0xB3; ++row) {
    view.lines.push_back(ListLine(row));
    if (AttrRunIs(48, row, 25, 0xF0)) view.highlighted = row - 6;
  }
  view.bottom = row;
  return view;
}

// The box ends on its frame, with its shadow below and nothing of the list outside.
void ExpectClosedBox(int bottom) {
  EXPECT_EQ(CharAt(47, bottom), 0xD4);
  EXPECT_EQ(ScreenSlice(48, bottom, 25), std::string(25, '\xCD'));
  EXPECT_EQ(CharAt(73, bottom), 0xBE);
  EXPECT_EQ(ScreenSlice(49, bottom + 1, 27), std::string(27, '\xB0'));
  EXPECT_TRUE(AttrRunIs(49, bottom + 1, 27, 0x07)) << "the shadow under the box";
  for (int row = 7; row < bottom; ++row) {
    EXPECT_EQ(CharAt(73, row), 0xB3) << row;
    EXPECT_TRUE(AttrRunIs(74, row, 2, 0x07)) << row;
  }
  EXPECT_EQ(ScreenSlice(6, 9, 18), "F1 - Enter Message") << "the menu box is left alone";
}

class MailboxListTest : public MailScenarioTest {};

TEST_F(MailboxListTest, RefreshShowsMailboxesAddedAboveInsideOrBelowInsideTheFrame) {
  struct Case {
    const char* what;
    std::vector<std::string> mailboxes;   // added through the dialog, in order
    Keys before;                          // keys that put the highlight where wanted
    std::vector<std::string> added;       // added elsewhere while the list waits
    std::vector<std::string> want;        // the list after +
    int highlighted;
  };
  auto line = [](const std::string& name) { return MailboxLine(name); };
  const Case cases[] = {
      {"above", {"anne"}, {}, {"AARON"}, {line("AARON"), line("ANNE")}, 2},
      {"below", {"anne"}, {}, {"ZED"}, {line("ANNE"), line("ZED")}, 1},
      {"inside", {"anne", "carol"}, Home + Down, {"BEN"},
       {line("ANNE"), line("BEN"), line("CAROL")}, 3},
      {"several on every side", {"dora"}, {}, {"ABEL", "CARL", "EVE", "FRED"},
       {line("ABEL"), line("CARL"), line("DORA"), line("EVE"), line("FRED")}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    WriteConfig("0");
    std::deque<Step> script;
    for (std::size_t i = 0; i < c.mailboxes.size(); ++i)
      script.push_back({(i == 0 ? Keys{} : Ins) + AddMailboxKeys(c.mailboxes[i]), nullptr});
    if (!c.before.empty()) script.push_back({c.before, nullptr});
    script.push_back({Plus, [&] {
                        for (const std::string& name : c.added) AddElsewhere(name);
                      }});
    ListView seen;
    script.push_back({Esc + Text("x"), [&] {
                        seen = ViewOfList();
                        ExpectClosedBox(seen.bottom);
                      }});
    RunOutcome run = Run(std::move(script));
    EXPECT_FALSE(run.keysUsedUp);
    EXPECT_EQ(seen.lines, c.want);
    EXPECT_EQ(seen.highlighted, c.highlighted);
    EXPECT_EQ(seen.bottom, static_cast<int>(c.want.size()) + 7);
  }
}

TEST_F(MailboxListTest, TheBoxGrowsToFourteenRowsAndTheListThenScrolls) {
  std::vector<std::string> names;
  for (int i = 1; i <= 16; ++i) names.push_back((i < 10 ? "M0" : "M") + std::to_string(i));
  ListView full, scrolled;
  RunOutcome run = Run({
      {AddMailboxKeys("m00"), nullptr},
      {Plus, [&] {
         for (const std::string& name : names) AddElsewhere(name);
       }},
      {Extended(80), [&] { full = ViewOfList(); }},   // Down
      {Esc + Text("x"), [&] { scrolled = ViewOfList(); }},
  });
  EXPECT_FALSE(run.keysUsedUp);
  ASSERT_EQ(full.lines.size(), 14u);
  EXPECT_EQ(full.lines.front(), MailboxLine("M00"));
  EXPECT_EQ(full.lines.back(), MailboxLine("M13"));
  EXPECT_EQ(full.highlighted, 1);
  EXPECT_EQ(full.bottom, 21);
  EXPECT_EQ(scrolled.lines.size(), 14u);
  EXPECT_EQ(scrolled.highlighted, 2);
}

TEST_F(MailboxListTest, MailboxesRemovedElsewhereLeaveBlankRowsInsideTheBox) {
  ListView seen;
  RunOutcome run = Run({
      {AddMailboxKeys("anne"), nullptr},
      {Ins + AddMailboxKeys("ben"), nullptr},
      {Ins + AddMailboxKeys("carl"), nullptr},
      {Home, nullptr},
      {Plus, [&] {
         RemoveElsewhere("BEN");
         RemoveElsewhere("CARL");
       }},
      {Esc + Text("x"), [&] {
         seen = ViewOfList();
         ExpectClosedBox(seen.bottom);
         EXPECT_TRUE(AttrRunIs(48, 8, 25, 0x70)) << "the box's own blank";
       }},
  });
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{MailboxLine("ANNE"), std::string(25, ' '),
                                                  std::string(25, ' ')}));
  EXPECT_EQ(seen.highlighted, 1);
}

TEST_F(MailboxListTest, ALockedRowsPlaceholderStaysInsideTheFrame) {
  DrawMailboxArea(2);
  ResetListLineCache();
  BrowseRow locked;
  locked.RecordNumber = BrowseLockedRow;
  BuildUserLine(locked, 1, nullptr);
  ASSERT_EQ(locked.Text.size(), 128u);
  int16_t shift = 0;
  ShowUserLine(locked, 1, 2, ListFirstRow, true, shift);
  EXPECT_EQ(ListLine(8), locked.Text.substr(0, 25));
  EXPECT_TRUE(AttrRunIs(48, 8, 25, 0xF0));
  EXPECT_EQ(CharAt(73, 8), 0xB3);
  EXPECT_EQ(AttrAt(73, 8), 0x70);
  EXPECT_TRUE(AttrRunIs(74, 8, 2, 0x07));
}

}  // namespace
}  // namespace talwyn::apptest
