// The string search over real stores: case-blind matching, one showing per message, the
// two passes and what Escape ends.
#include <gtest/gtest.h>

#include "app/mail_commands_fixture.h"

namespace talwyn::commandtest {
namespace {

// The user looking at the screen: every message the search shows is noted and answered
// with the next response (a blank when none is left).
std::vector<int32_t> shown;
std::vector<int> responses;
std::size_t nextResponse = 0;
void Respond() {
  if (PendingKeys() != 0) return;
  const bool window = ScreenSlice(7, 23, 9) == "[Record #";
  const bool searching = ScreenSlice(14, 11, 12) == "Searching...";
  if (!window || searching) return;
  shown.push_back(std::atoi(ScreenSlice(16, 23, 8).c_str()));
  PushKey(static_cast<uint8_t>(nextResponse < responses.size() ? responses[nextResponse++] : ' '));
}

class SearchTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    shown.clear();
    responses.clear();
    nextResponse = 0;
    MailProgram().CurrentMailbox = "SMITH";
    SetVirtualKeyHook(Respond);
  }
  void TearDown() override {
    SetVirtualKeyHook(nullptr);
    CommandsTest::TearDown();
  }
  static void Search(const std::string& typed) {
    PushKeys(typed);
    PushKey(Enter);
    ASSERT_TRUE(Runs(SearchMail));
  }
};

TEST_F(SearchTest, LowerCaseTextFindsACapitalisedWordOnceInEachMessage) {
  AddMessage("ADAMS", {"Mr Brown called"});
  const int32_t hit = AddMessage("SMITH", {"Call", "Mr Brown", "BROWN again", "brown"});
  AddMessage("SMITH", {"Mr Green"});
  AddMessage("SMITHS", {"Brown"});
  const int32_t old = AddMessage("SMITH", {"", "", "", "", "", "", "", "from Brownlow"}, "X", 'O');
  Search("brown");
  EXPECT_EQ(shown, (std::vector<int32_t>{hit, old}));
}

TEST_F(SearchTest, MessagesAreShownInTheSearchColoursOfTheirPass) {
  AddMessage("SMITH", {"Brown"});
  AddMessage("SMITH", {"Brown"}, "X", 'O');
  std::vector<std::string> seen;
  static std::vector<std::string>* out = nullptr;
  out = &seen;
  SetVirtualKeyHook([] {
    if (PendingKeys() == 0 && ScreenSlice(7, 20, 25) == "Press any key to continue" &&
        ScreenSlice(14, 11, 12) != "Searching...") {
      out->push_back(AttrSlice(5, 5, 1) + ScreenSlice(7, 21, 21));
      PushKey(' ');
    }
  });
  Search("BROWN");
  EXPECT_EQ(seen, (std::vector<std::string>{"47Press ESCAPE to Abort", "21Press ESCAPE to Abort"}));
}

TEST_F(SearchTest, EscapeEndsOnlyThePassItIsPressedIn) {
  const int32_t first = AddMessage("SMITH", {"lease"});
  AddMessage("SMITH", {"lease again"});
  const int32_t old1 = AddMessage("SMITH", {"old lease"}, "X", 'O');
  AddMessage("SMITH", {"older lease"}, "X", 'O');
  responses = {Esc, Esc};
  Search("Lease");
  EXPECT_EQ(shown, (std::vector<int32_t>{first, old1}));
}

// Escape typed while a pass walks the entries of other mailboxes (no message shown), after
// the keyboard's first look, ends that pass before its next message; the other pass still
// runs.
TEST_F(SearchTest, EscapeTypedWhileSearchingEndsThatPass) {
  for (int i = 0; i < 400; ++i) AddMessage("ADAMS", {"lease " + std::to_string(i)});
  AddMessage("SMITH", {"lease"});
  const int32_t old = AddMessage("SMITH", {"old lease"}, "X", 'O');
  static int looks = 0;
  looks = 0;
  SetVirtualKeyHook([] {
    if (PendingKeys() == 0 && ScreenSlice(14, 11, 12) == "Searching..." && ++looks == 2) {
      PushKey(Esc);
      return;
    }
    Respond();
  });
  Search("LEASE");
  EXPECT_GE(looks, 2);
  EXPECT_EQ(shown, (std::vector<int32_t>{old}));
}

TEST_F(SearchTest, EscapeOrNothingTypedSearchesNothing) {
  AddMessage("SMITH", {"anything"});
  for (const std::string& keys : {std::string("any\x1b"), std::string("\r")}) {
    PushKeys(keys);
    ASSERT_TRUE(Runs(SearchMail));
    EXPECT_TRUE(shown.empty());
    EXPECT_NE(ScreenSlice(14, 11, 12), "Searching...");
  }
}

TEST_F(SearchTest, PromptLayout) {
  PushKeys("ab");
  EXPECT_FALSE(Runs(SearchMail));
  EXPECT_EQ(ScreenSlice(18, 23, 21), "Enter String to Find:");
  EXPECT_EQ(AttrAt(18, 23), 0x1E);
  EXPECT_EQ(ScreenSlice(39, 23, 25), "AB" + std::string(23, '\xFE'));
  EXPECT_EQ(AttrAt(39, 23), 0x70);
  EXPECT_EQ(ScreenSlice(15, 22, 51).substr(14, 22), "[ Data String Search ]");
}

}  // namespace
}  // namespace talwyn::commandtest
