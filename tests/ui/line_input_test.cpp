// The field editor on the virtual console: one table of key scripts, each checked for the
// resulting text, the last key, the bells and the field as shown before and after the exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {
namespace {

// An ordinary key carries its character in ch with scan 0; an extended key has ch 0 and is told
// apart by scan alone.
struct Key {
  uint8_t ch, scan;
};
// The cast through uint8_t matters where char is signed: '\xe1' would be -31 there and has to
// arrive as 0xE1.
Key K(char c) { return {static_cast<uint8_t>(c), 0}; }
Key Ext(uint8_t scan) { return {0, scan}; }
const Key Enter = K('\r'), Backspace = K('\b');
const Key Home = Ext(71), End = Ext(79), Left = Ext(75), Right = Ext(77), Del = Ext(83),
          Ins = Ext(82), F1 = Ext(59), F2 = Ext(60);
// One ordinary key for each byte, so "\x04\x04\x13" is three key presses. A control code followed
// by a letter that is also a hex digit needs two calls: "\x06d" would be read as the single
// character 6Dh.
std::vector<Key> Text(const std::string& s) {
  std::vector<Key> keys;
  for (char c : s) keys.push_back(K(c));
  return keys;
}
// The left operand is taken by value and returned, so a chain of + builds one script from left to
// right. A chain has to begin with a vector, because no overload joins two single keys; hence
// std::vector<Key>{End} at the head of some scripts.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Key> operator+(std::vector<Key> a, Key b) {
  a.push_back(b);
  return a;
}

// Both count from 1, as the console does. The checks read the same row and column straight from
// the screen, which relies on the window being the whole screen.
constexpr int FieldX = 5, FieldY = 3;

// The field's cells as text, the block FEh shown as '#'.
std::string FieldOnScreen(int m) {
  // Column 5 is index 4 of the row text, so a field of 6 covers columns 5 to 10.
  std::string row = ScreenRowText(FieldY).substr(FieldX - 1, static_cast<std::size_t>(m));
  // Without the cast a signed char holding FEh would be -2 and never equal 0xFE.
  for (char& c : row)
    if (static_cast<uint8_t>(c) == 0xFE) c = '#';
  return row;
}

// What the field showed when the editor last asked for a key.
std::string lastSeen;
// The key hook takes no arguments, so the width of the field under test reaches it through this
// variable.
int seenM = 0;
// Each call overwrites the one before. After "abc" and Enter what remains is "abc###", the state
// before the exit turned the unused cells into blanks.
void RememberField() { lastSeen = FieldOnScreen(seenM); }

// The rows of the table fill these fields by position. The three flags in the middle share one
// type, so changing their order would compile and silently change what the rows test.
struct Case {
  const char* what;
  std::string start;
  int m;
  std::vector<Key> keys;
  bool upper, hidden, digitsOnly;
  std::string wantText;
  // The code after folding, not the scan code: F1 has scan 59 and is expected as 59 + 128 = 187.
  uint8_t wantLast;
  std::string beforeExit;   // the field as shown when the exit key was read
  std::string after;        // the field once the editor returned
  int wantBells;
};

class LineInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallVirtualConsole();
    SetExitThrows(true);
  }
  // KeyScripts removes its hook itself on each pass; this covers an exception that leaves the loop
  // early, as GoogleTest still runs TearDown then.
  void TearDown() override { SetVirtualKeyHook(nullptr); }
};

// The editor starts with the cursor on the first character and overtypes. In the control-key row,
// "abc" becomes "abcd" (06h goes to the end), then "Xbcd" (01h goes to the start), then two steps
// right and one left put the cursor on the third character, giving "XbYd".
TEST_F(LineInputTest, KeyScripts) {
  // A '#' before the exit is filler; after the exit of a hidden field it is one block per
  // character of the text. The rows also fix a difference in redrawing: Backspace inside "abcd"
  // shows "acd###", while Delete shows "acd ##" until the exit.
  const std::vector<Case> cases = {
      {"typing into an empty field", "", 6, Text("abc") + Enter, false, false, false,
       "abc", 13, "abc###", "abc   ", 0},
      {"typing inside the text overtypes", "hello", 6, Text("J") + Enter, false, false, false,
       "Jello", 13, "Jello#", "Jello ", 0},
      {"the text grows only at its end", "ab", 6, std::vector<Key>{End} + Text("cd") + Enter,
       false, false, false, "abcd", 13, "abcd##", "abcd  ", 0},
      {"a full field beeps", "abcdef", 6, std::vector<Key>{End} + Text("x") + Enter, false,
       false, false, "abcdef", 13, "abcdef", "abcdef", 1},
      {"a key outside the allowed set beeps", "", 6, Text("a1b2") + Enter, false, false, true,
       "12", 13, "12####", "12    ", 2},
      {"Ctrl+Y at the start empties the field", "abc", 6, Text("\x19") + Enter, false, false,
       false, "", 13, "######", "      ", 0},
      {"Ctrl+Y inside cuts the rest", "abcdef", 6,
       std::vector<Key>{Right, Right} + Text("\x19") + Enter, false, false, false, "ab", 13,
       "ab####", "ab    ", 0},
      {"Backspace at the start does nothing", "abc", 6, std::vector<Key>{Backspace, Enter},
       false, false, false, "abc", 13, "abc###", "abc   ", 0},
      {"Backspace at the end", "abcd", 6, std::vector<Key>{End, Backspace, Enter}, false,
       false, false, "abc", 13, "abc###", "abc   ", 0},
      {"Backspace inside closes the gap", "abcd", 6,
       std::vector<Key>{Right, Right, Backspace, Enter}, false, false, false, "acd", 13,
       "acd###", "acd   ", 0},
      {"Delete at the end does nothing", "abc", 6, std::vector<Key>{End, Del, Enter}, false,
       false, false, "abc", 13, "abc###", "abc   ", 0},
      {"Delete inside leaves a blank where the text ended", "abcd", 6,
       std::vector<Key>{Right, Del, Enter}, false, false, false, "acd", 13, "acd ##",
       "acd   ", 0},
      {"Ctrl+G deletes like Delete", "abcd", 6, Text("\x07") + Enter, false, false, false,
       "bcd", 13, "bcd ##", "bcd   ", 0},
      {"cursor keys and their control forms", "abc", 6,
       Text("\x06") + Text("d") + Text("\x01") + Text("X") + Text("\x04\x04\x13") + Text("Y") +
           Enter,
       false, false, false, "XbYd", 13, "XbYd##", "XbYd  ", 0},
      {"Right stops at the end of the text", "ab", 6,
       std::vector<Key>{Right, Right, Right} + Text("c") + Enter, false, false, false, "abc",
       13, "abc###", "abc   ", 0},
      {"Left stops at the start", "ab", 6, std::vector<Key>{Left, Left} + Text("Z") + Enter,
       false, false, false, "Zb", 13, "Zb####", "Zb    ", 0},
      {"Home then typing", "abc", 6, std::vector<Key>{End, Home} + Text("P") + Enter, false,
       false, false, "Pbc", 13, "Pbc###", "Pbc   ", 0},
      {"127, Insert and other keys do nothing", "ab", 6,
       std::vector<Key>{K('\x7f'), Ins, F2, K('\x02'), Enter}, false, false, false, "ab", 13,
       "ab####", "ab    ", 0},
      {"an exit key returns at once", "xyz", 6, std::vector<Key>{F1}, false, false, false,
       "xyz", 187, "xyz###", "xyz   ", 0},
      {"Escape is an exit key too", "", 6, Text("ab") + K('\x1b'), false, false, false, "ab",
       27, "ab####", "ab    ", 0},
      {"upper turns typed letters to capitals", "", 6, Text("ab1") + Enter, true, false,
       false, "AB1", 13, "AB1###", "AB1   ", 0},
      {"a lower-case letter exits by its capital", "ab", 6, Text("q"), false, false, false,
       "ab", 'Q', "ab####", "ab    ", 0},
      {"Enter on an untouched field keeps the text", "hello", 6, std::vector<Key>{Enter},
       false, false, false, "hello", 13, "hello#", "hello ", 0},
      {"a text longer than the field is cut to it", "abcdefgh", 6, std::vector<Key>{Enter},
       false, false, false, "abcdef", 13, "abcdef", "abcdef", 0},
      {"hidden: typed letters and Backspace never show", "", 6,
       Text("abc") + std::vector<Key>{Backspace, Enter}, false, true, false, "ab", 13,
       "######", "##    ", 0},
      {"hidden: Delete and Ctrl+Y", "", 6,
       Text("abcd") + std::vector<Key>{Home, Right, Del} + Text("\x19") + Enter, false, true,
       false, "a", 13, "######", "#     ", 0},
  };

  // 'q' is also in the allowed set, yet its row expects the text to stay "ab": the exit keys are
  // tried first, and by the capital. F2 is left out so that it can stand for a key without effect.
  const KeySet exitKeys = MakeKeySet({13, 27, KeyF1, 'Q'});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new console for each row, since the expected bells are counts for that row alone: 1, 2 and
    // 0 in three consecutive rows.
    InstallVirtualConsole();
    for (const Key& k : c.keys) PushKey(k.ch, k.scan);
    // Set before the hook goes in, because the hook cuts the field to this width.
    seenM = c.m;
    SetVirtualKeyHook(RememberField);
    std::string s = c.start;
    // No row expects 0, so an editor that never reports its last key fails.
    uint8_t last = 0;
    const KeySet allowed = c.digitsOnly ? KeyRange('0', '9') : PrintableKeys();
    if (c.hidden)
      HiddenLineInput(s, c.m, FieldX, FieldY, allowed, exitKeys, last, c.upper);
    else
      LineInput(s, c.m, FieldX, FieldY, allowed, exitKeys, last, c.upper);
    SetVirtualKeyHook(nullptr);
    EXPECT_EQ(s, c.wantText);
    EXPECT_EQ(last, c.wantLast);
    EXPECT_EQ(lastSeen, c.beforeExit);
    EXPECT_EQ(FieldOnScreen(c.m), c.after);
    EXPECT_EQ(RecordedBells(), c.wantBells);
    // The script must be used up; an editor that returned too early would leave keys behind.
    EXPECT_EQ(PendingKeys(), 0u);
  }
}

TEST_F(LineInputTest, WritesInTheCurrentAttributeInsideTheWindow) {
  SetWindow(11, 6, 40, 10);
  SetTextAttr(0x1F);
  PushKeys("abc\r");
  std::string s;
  uint8_t last = 0;
  LineInput(s, 5, 2, 3, PrintableKeys(), MakeKeySet({13}), last, false);
  // Window column 2 is screen column 12, window row 3 is screen row 8.
  EXPECT_EQ(ScreenRowText(8).substr(11, 5), "abc  ");
  for (int col = 12; col <= 16; ++col) EXPECT_EQ(AttrAt(col, 8), 0x1F) << col;
  // Five cells from column 12 end at column 16, so column 17 must still have the attribute it had
  // before.
  EXPECT_EQ(AttrAt(17, 8), 0x07);
  // The cursor is left just behind the field, in window coordinates: column 7, not screen column
  // 17.
  EXPECT_EQ(WhereX(), 2 + 5);
  EXPECT_EQ(WhereY(), 3);
}

// An extended key normally becomes its scan code plus 128, as 118 gives 246. Scan 132 would give
// 260, which does not fit a byte, and is expected unchanged.
TEST_F(LineInputTest, ExtendedKeysFoldIntoOneCode) {
  struct {
    Key key;
    uint8_t code;
  } table[] = {{K('a'), 'a'}, {K('\r'), 13}, {Ext(59), KeyF1},   {Ext(66), KeyF8},
               {Ext(72), KeyUp}, {Ext(80), KeyDown}, {Ext(83), KeyDel}, {Ext(132), 132},
               {Ext(118), 246}, {K('\xe1'), 0xE1}};
  for (const auto& row : table) PushKey(row.key.ch, row.key.scan);
  for (const auto& row : table) EXPECT_EQ(ReadKeyCode(), row.code);
}

// Code 9 is bit 1 of byte 1 and code 255 is bit 7 of byte 31. The printable set runs from 32 to
// 127 inclusive, although the editor itself ignores a typed 127.
TEST(KeySetTest, CodeIsBitModEightOfByteDivEight) {
  KeySet set = MakeKeySet({9, 255});
  EXPECT_EQ(set.bits[1], 0x02);
  EXPECT_EQ(set.bits[31], 0x80);
  EXPECT_TRUE(InKeySet(set, 9));
  EXPECT_FALSE(InKeySet(set, 8));
  KeySet printable = PrintableKeys();
  EXPECT_FALSE(InKeySet(printable, 31));
  EXPECT_TRUE(InKeySet(printable, 32));
  EXPECT_TRUE(InKeySet(printable, 127));
  EXPECT_FALSE(InKeySet(printable, 128));
  EXPECT_TRUE(InKeySet(set | printable, 9));
}

// A negative count must give an empty text; passed on as an unsigned length it would be enormous.
TEST(FillTextTest, CopiesOrNothing) {
  EXPECT_EQ(FillText('x', 3), "xxx");
  EXPECT_EQ(FillText('x', 0), "");
  EXPECT_EQ(FillText('x', -4), "");
}

}  // namespace
}  // namespace talwyn
