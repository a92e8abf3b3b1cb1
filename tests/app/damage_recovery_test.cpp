// Damaged stores through the whole program: damage met in use shows the error box once and
// the program goes on without what it could not read; the next start asks the rebuild
// question, and after Y every message and mailbox is back. A store whose open finds it
// damaged is offered the rebuild at once. F8 can rebuild a damaged MAIL in the same run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/scenario_fixture.h"

namespace talwyn::apptest {
namespace {

constexpr int SlotSize18 = 6 + 62 * (18 + 9);   // a page slot of key length 18
constexpr int ItemBytes18 = 18 + 9;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void PutLe32At(std::string& bytes, std::size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}
int32_t Le32At(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return static_cast<int32_t>(v);
}

// Where item i of the root page of index 1 lies in an index file (the root is a leaf in
// these small stores).
std::size_t RootItem(const std::string& index, int rowSize, int i) {
  const int32_t root = Le32At(index, 16);
  return static_cast<std::size_t>(root) * rowSize + 6 + (i - 1) * ItemBytes18;
}

class DamageRecoveryTest : public MailScenarioTest {
 protected:
  // ANN (two messages), BOB (two) and CY (one); DAN added and removed again, so MAILUSER
  // has a free record. MAIL records 1 to 5 in that order, MAILUSER records ANN 1, BOB 2,
  // CY 3, the free one 4.
  void FileMail() {
    auto message = [](const char* text) { return F1 + Text(text) + F1; };
    RunOutcome run = RunSteps({AddMailboxKeys("ann"), message("ann one"), message("ann two"),
                               Ins + AddMailboxKeys("bob"), message("bob one"),
                               message("bob two"), Ins + AddMailboxKeys("cy"), message("cy one"),
                               Ins + AddMailboxKeys("dan"), Del, Esc + Text("x")});
    ASSERT_FALSE(run.keysUsedUp);
    ASSERT_EQ(MessageTexts().size(), 5u);
    ASSERT_EQ(IndexKeys("MAILUSER", 1), (std::vector<std::string>{"ANN", "BOB", "CY"}));
  }
  std::vector<std::string> MessageTexts() {
    std::vector<std::string> texts;
    for (const MailRecord& m : Messages())
      if (m.RecordLink == 0) texts.push_back(m.Mailbox + ":" + m.Lines[0]);
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  void Change(const std::string& file, const std::function<void(std::string&)>& change) {
    std::string bytes = ReadAll(Path(file));
    change(bytes);
    WriteAll(Path(file), bytes);
  }
  // The system error box of a damaged store, as the step's check.
  // text: what the box says of the failure (a change says that it was rolled back).
  std::function<void()> DamageBox(const std::string& dataFile,
                                  const std::string& text = "Index file probably corrupt/10010") {
    return [this, dataFile, text] {
      ++boxes;
      EXPECT_NE(ScreenRowText(4).find("PELLOR System Error"), std::string::npos);
      EXPECT_NE(ScreenRowText(7).find(text), std::string::npos) << ScreenRowText(7);
      EXPECT_NE(ScreenRowText(10).find(dataFile), std::string::npos) << ScreenRowText(10);
    };
  }
  std::function<void()> Question(const std::string& label) {
    return [this, label] {
      ++questions;
      EXPECT_EQ(ScreenRowText(2).find(label + " Index Files appear to be Corrupt!"), 0u)
          << ScreenRowText(2);
    };
  }
  // The next start: one rebuild question, Y, and the list with its check marks.
  void StartAgainAndRebuild(const std::string& label) {
    questions = 0;
    RunOutcome run = Run({{Text("y"), Question(label)},
                          {Esc + Text("x"), [] {
                             EXPECT_EQ(ListLine(7), MailboxLine("ANN", true));
                             EXPECT_EQ(ListLine(8), MailboxLine("BOB", true));
                             EXPECT_EQ(ListLine(9), MailboxLine("CY", true));
                           }}});
    EXPECT_FALSE(run.keysUsedUp);
    EXPECT_EQ(questions, 1);
  }
  void ExpectEverythingBack() {
    EXPECT_EQ(MessageTexts(), before);
    EXPECT_EQ(IndexKeys("MAIL", 1), (std::vector<std::string>{"ANN", "ANN", "BOB", "BOB", "CY"}));
    EXPECT_TRUE(IndexKeys("MAIL", 2).empty());
    EXPECT_EQ(IndexKeys("MAILUSER", 1), (std::vector<std::string>{"ANN", "BOB", "CY"}));
  }

  std::vector<std::string> before;
  int boxes = 0, questions = 0;
};

struct InUse {
  const char* what;
  const char* file;                        // the damaged store's files
  std::function<void(std::string&)> damage;   // of its index file
  Keys toTheDamage;                        // from the list
  const char* label;                       // in the rebuild question
  bool listLost = false;                   // no list without it: the program ends
};

TEST_F(DamageRecoveryTest, DamageMetInUseLeadsToTheRebuildAtTheNextStart) {
  const InUse cases[] = {
      // Two bytes of a leaf: its first key no longer sorts first. The list's check marks
      // meet it while the list is drawn.
      {"two bytes of a MAIL leaf", "MAIL",
       [](std::string& ix) { ix.replace(RootItem(ix, 2 * SlotSize18, 1) + 9, 2, "ZZ"); }, {},
       "MAIL"},
      // ANN's second entry names BOB's first message: the scan reaches it.
      {"a MAIL entry naming another mailbox's message", "MAIL",
       [](std::string& ix) { PutLe32At(ix, RootItem(ix, 2 * SlotSize18, 2), 3); }, F2 + Up,
       "MAIL"},
      // BOB's entry names the free record that DAN left.
      {"a MAILUSER entry naming a free record", "MAILUSER",
       [](std::string& ix) { PutLe32At(ix, RootItem(ix, SlotSize18, 2), 4); }, {},
       "MAIL USER"},
      // The list itself cannot be read: after the box the program ends.
      {"two bytes of a MAILUSER leaf", "MAILUSER",
       [](std::string& ix) { ix.replace(RootItem(ix, SlotSize18, 1) + 9, 2, "ZZ"); }, {},
       "MAIL USER", true},
  };
  for (const InUse& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    FileMail();
    before = MessageTexts();
    Change(std::string(c.file) + ".IDX", c.damage);

    // The first start: the box once, then the program goes on and ends as usual.
    boxes = 0;
    std::deque<Step> script;
    if (!c.toTheDamage.empty()) script.push_back({c.toTheDamage, nullptr});
    script.push_back({Text(" "), DamageBox(std::string(c.file) + ".DAT")});
    script.push_back({c.listLost ? Text("x") : Esc + Text("x"), nullptr});
    RunOutcome run = Run(std::move(script));
    EXPECT_FALSE(run.keysUsedUp);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(boxes, 1);

    StartAgainAndRebuild(c.label);
    ExpectEverythingBack();
  }
}

TEST_F(DamageRecoveryTest, EscapeInTheBoxEndsAndTheNextStartStillAsks) {
  FileMail();
  before = MessageTexts();
  Change("MAIL.IDX", [](std::string& ix) {
    ix.replace(RootItem(ix, 2 * SlotSize18, 1) + 9, 2, "ZZ");
  });
  RunOutcome run = Run({{Esc, DamageBox("MAIL.DAT")}});
  EXPECT_EQ(run.exitCode, 0);   // "Program Aborted"
  StartAgainAndRebuild("MAIL");
  ExpectEverythingBack();
}

TEST_F(DamageRecoveryTest, F8RebuildsADamagedMailStoreInTheSameRun) {
  FileMail();
  before = MessageTexts();
  Change("MAIL.IDX", [](std::string& ix) {
    ix.replace(RootItem(ix, 2 * SlotSize18, 1) + 9, 2, "ZZ");
  });
  RunOutcome run = Run({{Text(" "), DamageBox("MAIL.DAT")},
                        // No check marks: MAIL cannot tell them.
                        {F8, [] { EXPECT_EQ(ListLine(7), MailboxLine("ANN")); }},
                        {Esc + Text("x"), [] {
                           EXPECT_EQ(ListLine(7), MailboxLine("ANN", true));
                           EXPECT_EQ(ListLine(9), MailboxLine("CY", true));
                         }}});
  EXPECT_FALSE(run.keysUsedUp);
  ExpectEverythingBack();
  // Nothing is left to ask at the next start.
  questions = 0;
  run = Run({{Esc + Text("x"), [this] {
                EXPECT_EQ(ScreenRowText(2).find("Corrupt"), std::string::npos);
                ++questions;
              }}});
  EXPECT_EQ(questions, 1);
}

// Another workstation keeps the store open (its data file, as a running program does):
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
    const char answer = Files().Open(path, true, h) == DosOk ? 'y' : 'n';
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
  return {answer == 'y' ? pid : -1, release[1]};
}
void Release(Holder& h) {
  ::close(h.release);
  ::waitpid(h.pid, nullptr, 0);
}

// The rebuild is refused while another workstation holds the store, which stays as it was
// and marked: the next start asks again.
TEST_F(DamageRecoveryTest, ARebuildRefusedForAHeldStoreIsAskedForAgain) {
  WriteConfig("2");
  setenv("WORKSTATION", "1", 1);
  FileMail();
  before = MessageTexts();
  Change("MAIL.IDX", [](std::string& ix) {
    ix.replace(RootItem(ix, 2 * SlotSize18, 1) + 9, 2, "ZZ");
  });
  RunOutcome run = Run({{Text(" "), DamageBox("MAIL.DAT")}, {Esc + Text("x"), nullptr}});
  EXPECT_FALSE(run.keysUsedUp);

  Holder holder = HoldOpen(Path("MAIL.DAT"));
  ASSERT_GT(holder.pid, 0);
  int refusals = 0;
  run = Run({{Text("y"), Question("MAIL")},
             {Esc, [&refusals] {
                ++refusals;
                EXPECT_NE(ScreenRowText(4).find("PELLOR System Error"), std::string::npos);
              }}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(refusals, 1);
  Release(holder);

  StartAgainAndRebuild("MAIL");
  ExpectEverythingBack();
}

// A change that meets the damage is rolled back and shown every time, not tried again;
// the program goes on, and the next start rebuilds the store without it.
TEST_F(DamageRecoveryTest, AMessageThatCannotBeSavedIsShownAndNotTriedAgain) {
  FileMail();
  before = MessageTexts();
  Change("MAIL.IDX", [](std::string& ix) {
    ix.replace(RootItem(ix, 2 * SlotSize18, 1) + 9, 2, "ZZ");
  });
  boxes = 0;
  RunOutcome run = Run({{Text(" "), DamageBox("MAIL.DAT")},
                        {F1 + Text("lost") + F1, nullptr},
                        {Text(" "), DamageBox("MAIL.DAT", "Serious I/O error occurred in save mode")},
                        {Esc + Text("x"), nullptr}});
  EXPECT_FALSE(run.keysUsedUp);
  EXPECT_EQ(boxes, 2);
  StartAgainAndRebuild("MAIL");
  ExpectEverythingBack();
}

struct AtOpen {
  const char* what;
  const char* file;
  std::function<void(std::string&)> damage;
  const char* label;
  bool mailKept;   // false: the data file itself held nothing
};

TEST_F(DamageRecoveryTest, DamageFoundByTheOpenOffersTheRebuild) {
  const AtOpen cases[] = {
      {"an index header of no key length (10120)", "MAIL.IDX",
       [](std::string& ix) { PutLe32At(ix, 12, INT32_MIN); }, "MAIL", true},
      {"a data header with 200 indexes (10060)", "MAILUSER.DAT",
       [](std::string& data) { data[16] = static_cast<char>(200); }, "MAIL USER", true},
      {"a free chain into a live record (10430)", "MAILUSER.DAT",
       [](std::string& data) {
         PutLe32At(data, 0, 1);   // the free head names ANN's record
       },
       "MAIL USER", true},
      {"a journal that cannot be replayed (10180)", "MAIL.DIA",
       [](std::string& dia) { dia = std::string("\0\x07\x03", 3) + std::string(40, '\x5A'); },
       "MAIL", true},
      {"a data file cut inside its header: a crash at its creation (10430)", "MAIL.DAT",
       [](std::string& data) { data.resize(12); }, "MAIL", false},
  };
  for (const AtOpen& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    FileMail();
    before = MessageTexts();
    Change(c.file, c.damage);
    if (c.mailKept) {
      StartAgainAndRebuild(c.label);
      ExpectEverythingBack();
      continue;
    }
    questions = 0;
    RunOutcome run = Run({{Text("y"), Question(c.label)},
                          {Esc + Text("x"), [] { EXPECT_EQ(ListLine(7), MailboxLine("ANN")); }}});
    EXPECT_FALSE(run.keysUsedUp);
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(MessageTexts().empty());
    EXPECT_TRUE(IndexKeys("MAIL", 1).empty());
  }
}

}  // namespace
}  // namespace talwyn::apptest
