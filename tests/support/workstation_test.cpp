// Terminal number: node address of a logged-in NetWare workstation, overridden by a positive
// WORKSTATION value, cut to three digits.
#include "support/workstation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/netware.h"

namespace talwyn {
namespace {

// Tests how the terminal number is worked out, with a fake network shell in place of a real one.
// The shell's two functions answer from one shared record, which a test may change after
// installing them because it is read at call time. The fixture clears that record, the WORKSTATION
// variable and the installed shell before a test, and the latter two again afterwards, so that
// neither the developer's environment nor an earlier test can decide a result.
struct FakeNode {
  bool answers = false;      // bindery access-level call answered
  uint32_t objectId = 0;
  uint16_t cx = 0, bx = 0, ax = 0;
};
FakeNode fake;

// Fills in the object id even when it reports failure, which lets a test show that an id without
// an answer does not count as a login.
bool FakeAccess(int& level, uint32_t& objectId) {
  level = 1;
  objectId = fake.objectId;
  return fake.answers;
}
bool FakeNodeAddress(uint16_t& cx, uint16_t& bx, uint16_t& ax) {
  cx = fake.cx;
  bx = fake.bx;
  ax = fake.ax;
  return true;
}

class WorkstationTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeNode{}; unsetenv("WORKSTATION"); InstallShell(NoShell()); }
  void TearDown() override { unsetenv("WORKSTATION"); InstallShell(NoShell()); }
  void UseFakeShell() {
    NetWareShell shell = NoShell();
    shell.BinderyAccessLevel = FakeAccess;
    shell.NodeAddress = FakeNodeAddress;
    InstallShell(shell);
  }
  static void SetVariable(const std::optional<std::string>& value) {
    // The 1 makes setenv replace an existing value; without it the second row of a table would
    // still see the first row's text.
    if (value) setenv("WORKSTATION", value->c_str(), 1);
    else unsetenv("WORKSTATION");
  }
};

// The whole text has to be a number that fits 16 signed bits, with an optional sign; otherwise the
// result is 0. So "32767" is kept while "32768", "7x" and " 7" give 0.
TEST_F(WorkstationTest, WorkstationNumberReadsTheVariable) {
  struct Case { std::optional<std::string> value; int16_t expected; };
  const Case cases[] = {
      {std::nullopt, 0}, {"", 0},       {"7", 7},       {"+12", 12},    {"-3", -3},
      {"1234", 1234},    {"32767", 32767}, {"32768", 0}, {"-32768", -32768},
      {"abc", 0},        {"7x", 0},     {" 7", 0},      {"-", 0},       {"99999999999", 0},
  };
  for (const Case& c : cases) {
    SetVariable(c.value);
    EXPECT_EQ(WorkstationNumber(), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

// Without a network the variable alone decides, and zero, negative or unreadable values give "0".
// The cut keeps the leading digits: 1234 becomes "123".
TEST_F(WorkstationTest, TerminalNumberWithoutNetWare) {
  struct Case { std::optional<std::string> value; const char* text; };
  const Case cases[] = {
      {std::nullopt, "0"}, {"7", "7"},   {"25", "25"},   {"1234", "123"},
      {"0", "0"},          {"-5", "0"},  {"seven", "0"}, {"32767", "327"},
  };
  for (const Case& c : cases) {
    SetVariable(c.value);
    EXPECT_EQ(TerminalNumberText(), c.text) << (c.value ? *c.value : "<unset>");
  }
}

TEST_F(WorkstationTest, NetWareLoggedInNeedsAnAnswerAndAnObjectId) {
  EXPECT_FALSE(NetWareLoggedIn());  // the stand-in has no shell
  UseFakeShell();
  fake.answers = true;
  fake.objectId = 0;
  EXPECT_FALSE(NetWareLoggedIn());
  fake.objectId = 0x01020304;
  EXPECT_TRUE(NetWareLoggedIn());
  // The object id is still set from the step before, so this shows that the answer itself is
  // required.
  fake.answers = false;
  EXPECT_FALSE(NetWareLoggedIn());
}

// The address words are weighted as cx * 256 + bx * 16 + ax in 16 bits, and the decimal text is
// then cut to three characters. A variable of "0", "-1" or "x" leaves the network number in place.
TEST_F(WorkstationTest, TerminalNumberFromNodeAddress) {
  UseFakeShell();
  fake.answers = true;
  fake.objectId = 42;
  struct Case { uint16_t cx, bx, ax; std::optional<std::string> value; const char* text; };
  const Case cases[] = {
      {0, 0, 5, std::nullopt, "5"},
      {1, 2, 3, std::nullopt, "291"},          // 256 + 32 + 3
      {0x0100, 0, 0, std::nullopt, "0"},       // 65536 wraps to 0
      {0x00FF, 0x0FFF, 0x00FF, std::nullopt, "655"},  // 65280 + 65520 + 255 = 65519 (mod 65536)
      {1, 2, 3, "9", "9"},                     // a positive variable overrides the network
      {1, 2, 3, "0", "291"},
      {1, 2, 3, "-1", "291"},
      {1, 2, 3, "x", "291"},
  };
  for (const Case& c : cases) {
    fake.cx = c.cx;
    fake.bx = c.bx;
    fake.ax = c.ax;
    SetVariable(c.value);
    EXPECT_EQ(TerminalNumberText(), c.text) << c.cx << " " << c.bx << " " << c.ax;
  }
}

TEST_F(WorkstationTest, TwoNodesWithTheSameSumShareANumber) {
  UseFakeShell();
  fake.answers = true;
  fake.objectId = 1;
  fake.cx = 0; fake.bx = 1; fake.ax = 0;     // 16
  const std::string first = TerminalNumberText();
  fake.cx = 0; fake.bx = 0; fake.ax = 16;    // 16
  EXPECT_EQ(TerminalNumberText(), first);
  // cx is still 0 from above, so ax alone makes the sum.
  fake.ax = 1234; fake.bx = 0;               // 1234 -> "123"
  const std::string cut = TerminalNumberText();
  fake.ax = 1239;                            // 1239 -> "123"
  EXPECT_EQ(TerminalNumberText(), cut);
  // The overload that fills a string has to agree with the one that returns it; the node is still
  // 1239 here.
  std::string viaVar;
  TerminalNumberText(viaVar);
  EXPECT_EQ(viaVar, "123");
}

}  // namespace
}  // namespace talwyn
