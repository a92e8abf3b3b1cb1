// The purge: killed messages leave MAIL.DAT for good, the rest of the mail stays in its
// indexes, and the store is sound afterwards.
#include <gtest/gtest.h>

#include "app/mail_commands_fixture.h"

namespace talwyn::commandtest {
namespace {

class PurgeTest : public CommandsTest {};

TEST_F(PurgeTest, ThreeKillsLeaveTheDataFileThreeRecordsShorter) {
  for (int i = 1; i <= 5; ++i) AddMessage("SMITH", {"current " + std::to_string(i)});
  AddMessage("JONES", {"current jones"});
  AddMessage("SMITH", {"old 1"}, "X", 'O');
  AddMessage("SMITH", {"old 2"}, "X", 'O');
  MailProgram().CurrentMailbox = "SMITH";
  // Kill the first three of SMITH's current mail: each kill shows the next message.
  Keys({Del, Enter, 'N', Del, 'Y', 'N', Del, Enter, 'n', Esc});
  ASSERT_TRUE(Runs([] { ScanMail(ScanCurrentMail); }));
  const std::size_t mailBefore = Entries(1).size() + Entries(2).size();
  ASSERT_EQ(mailBefore, 5u);
  CloseStores();
  const std::size_t sizeBefore = FileBytes(MailPath("DAT")).size();
  OpenMailStore();
  OpenUserStore();

  ASSERT_TRUE(Runs(PurgeMail));
  EXPECT_EQ(ScreenSlice(3, 12, 13), "Stand-By.....");
  EXPECT_EQ(AttrAt(3, 12), 0x01);
  EXPECT_NE(TrimmedRow(1).find("* * *  PURGING MAIL FILES  * * *"), std::string::npos);

  ASSERT_NE(MailProgram().MailFile, nullptr);
  const std::vector<Entry> current = Entries(1), old = Entries(2);
  EXPECT_EQ(current.size() + old.size(), mailBefore);
  std::vector<std::string> lines;
  for (const Entry& e : current) lines.push_back(e.key + ":" + Stored(e.record).Lines[0]);
  for (const Entry& e : old) lines.push_back(e.key + ":" + Stored(e.record).Lines[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"JONES:current jones", "SMITH:current 4",
                                             "SMITH:current 5", "SMITH:old 1", "SMITH:old 2"}));
  ExpectSoundMail();
  EXPECT_EQ(sizeBefore - FileBytes(MailPath("DAT")).size(), 3u * MailRecordLength);
}

}  // namespace
}  // namespace talwyn::commandtest
