// The command-key table: bindings made by the application, what typed keys read as, and
// the table's bytes after each change.
#include "browse/browser_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_lib/virtual_screen.h"

namespace talwyn {
namespace {

constexpr int KeyCtrlQ = 0x11;
// An entry is a length byte, the key bytes and the command code, and the length counts the bytes
// after it. Enter's is {2, 0x0D, 2}, so it covers bytes 57 to 59.
constexpr int EnterOffset = 57;    // Enter's entry in the default table
// Both entries take four bytes, so they fill 81 to 88, and byte 89 is the 0 that ends the default
// table. The count of bytes in use leaves that 0 out.
constexpr int CtrlQCOffset = 81;   // the first of the two Ctrl+Q entries

// One AddBrowserCommand call and whether it must be accepted. A code of 0 unbinds the keys: the
// entry keeps its length, its key bytes become 0xFF and its code 0, so the bytes in use don't
// drop.
struct Binding {
  uint8_t code, count;
  // A character stands in the low byte, an extended key in the high byte with 0 below it: 0x3B00
  // is stored as the bytes 00 3B, 0x000D as the single byte 0D.
  uint16_t first, second;
  bool accepted;
};

struct Key {
  uint8_t ch, scan;
};
Key Ch(int c) { return {static_cast<uint8_t>(c), 0}; }
Key Ext(int scan) { return {0, static_cast<uint8_t>(scan)}; }

constexpr int WaitsForMore = -1;

struct Case {
  const char* name;
  std::vector<Binding> bindings;
  std::vector<Key> typed;
  int command;                      // WaitsForMore: the reader asked for another key
  int used;                         // bytes in use afterwards
  int offset = -1;                  // where expectBytes must stand
  std::vector<uint8_t> expectBytes = {};
  // With mapping on, a letter after Ctrl+Q reads as its control key: 'r' and 'R' both become 0x12
  // and match the entry 11 12.
  bool mapFollow = true;
};

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

const std::vector<Case>& Cases() {
  // F2 appends 4 bytes, 89 to 93. A removed Enter entry takes 'x' because both have one key byte;
  // a removed F1 entry has two and is passed over, so 'x' appends 3 bytes and gives 92. A sequence
  // is refused if it clashes with a bound one: Ctrl+Q alone begins two entries, and Enter then x
  // begins with a bound key.
  static const std::vector<Case> cases = {
      {"DefaultF1", {}, {Ext(0x3B)}, 13, 89, 4, {3, 0x00, 0x3B, 13}},
      {"F1RebindReplacesInPlace", {{29, 1, 0x3B00, 0, true}}, {Ext(0x3B)}, 29, 89, 4,
       {3, 0x00, 0x3B, 29}},
      {"F2AppendsAfterLastEntry", {{30, 1, 0x3C00, 0, true}}, {Ext(0x3C)}, 30, 93, 89,
       {3, 0x00, 0x3C, 0x1E, 0}},
      {"CtrlQAloneWaits", {}, {Ch(KeyCtrlQ)}, WaitsForMore, 89},
      {"CtrlQLowerR", {}, {Ch(KeyCtrlQ), Ch('r')}, 4, 89},
      {"CtrlQUpperR", {}, {Ch(KeyCtrlQ), Ch('R')}, 4, 89},
      {"CtrlQCtrlR", {}, {Ch(KeyCtrlQ), Ch(0x12)}, 4, 89},
      {"CtrlQLowerC", {}, {Ch(KeyCtrlQ), Ch('c')}, 5, 89},
      {"CtrlQXUnbound", {}, {Ch(KeyCtrlQ), Ch('X')}, 0, 89},
      {"CtrlQThenExtendedUnbound", {}, {Ch(KeyCtrlQ), Ext(0x47)}, 0, 89},
      {"FollowKeysNotMappedWhenOff", {}, {Ch(KeyCtrlQ), Ch('c')}, 0, 89, -1, {}, false},
      {"PrintableLetter", {}, {Ch('a')}, 1, 89},
      {"PrintableHighCharacter", {}, {Ch(0xE9)}, 1, 89},
      {"SpaceIsPrintable", {}, {Ch(' ')}, 1, 89},
      {"TabIsNothing", {}, {Ch(0x09)}, 0, 89},
      {"DelIsNothing", {}, {Ch(0x7F)}, 0, 89},
      {"UnboundExtendedIsNothing", {}, {Ext(0x43)}, 0, 89},
      {"FirstKeyNotMapped", {}, {Ch('C')}, 1, 89},
      {"Enter", {}, {Ch(0x0D)}, 2, 89},
      {"Escape", {}, {Ch(0x1B)}, 3, 89},
      {"CtrlBreak", {}, {Ext(0x00)}, 3, 89},
      {"Plus", {}, {Ch('+')}, 12, 89},
      {"CtrlPgDn", {}, {Ext(0x76)}, 5, 89},
      {"SecondKeyAfterCtrlQ", {{31, 2, KeyCtrlQ, KeyCtrlQ, true}}, {Ch(KeyCtrlQ), Ch('q')}, 31,
       93, 89, {3, 0x11, 0x11, 31, 0}},
      {"CtrlQAloneRefused", {{31, 1, KeyCtrlQ, 0, false}}, {Ch(KeyCtrlQ), Ch('r')}, 4, 89},
      {"LongerThanBoundRefused", {{31, 2, 0x000D, 'x', false}}, {Ch(0x0D)}, 2, 89},
      {"KeyCountZeroRefused", {{31, 0, 0x3C00, 0, false}}, {Ext(0x3C)}, 0, 89},
      {"KeyCountThreeRefused", {{31, 3, 0x3C00, 0x3D00, false}}, {Ext(0x3C)}, 0, 89},
      {"SecondKeyIgnoredForOne", {{31, 1, 0x3C00, 0x000D, true}}, {Ch(0x0D)}, 2, 93, 89,
       {3, 0x00, 0x3C, 31}},
      {"RemoveEnter", {{0, 1, 0x000D, 0, true}}, {Ch(0x0D)}, 0, 89, EnterOffset,
       {2, 0xFF, 0}},
      {"RebindEnterReusesRemoved", {{0, 1, 0x000D, 0, true}, {2, 1, 0x000D, 0, true}},
       {Ch(0x0D)}, 2, 89, EnterOffset, {2, 0x0D, 2}},
      {"RemovedEntryReusedBySameSize", {{0, 1, 0x000D, 0, true}, {30, 1, 'x', 0, true}},
       {Ch('x')}, 30, 89, EnterOffset, {2, 'x', 30}},
      {"RemovedExtendedNotReusedByShorter", {{0, 1, 0x3B00, 0, true}, {30, 1, 'x', 0, true}},
       {Ext(0x3B)}, 0, 92, 4, {3, 0xFF, 0xFF, 0}},
  };
  return cases;
}

class BrowserKeysTest : public VirtualScreenTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    VirtualScreenTest::SetUp();
    // The key table outlives a test, so it goes back to the default before each case and again
    // after it.
    ResetBrowserKeys();
  }
  void TearDown() override {
    ResetBrowserKeys();
    VirtualScreenTest::TearDown();
  }
};

TEST_P(BrowserKeysTest, BindTypeAndTableBytes) {
  const Case& c = GetParam();
  BrowserKeys().MapFollowKeys = c.mapFollow;
  for (const Binding& b : c.bindings) {
    EXPECT_EQ(AddBrowserCommand(b.code, b.count, b.first, b.second), b.accepted)
        << "code " << int(b.code);
  }
  for (const Key& k : c.typed) PushKey(k.ch, k.scan);
  if (c.command == WaitsForMore) {
    EXPECT_THROW(ReadBrowserCommand(), KeysExhausted);
  } else {
    EXPECT_EQ(ReadBrowserCommand(), c.command);
    // An unbound follow key must be consumed too: after Ctrl+Q X gives 0, an X left behind would
    // be read as text by the next call.
    EXPECT_EQ(PendingKeys(), 0u) << "keys left unread";
  }
  const uint8_t* table = BrowserKeys().BrowserKeyArray;
  EXPECT_EQ(BrowserKeyArrayUsed(), c.used);
  // A 0 length byte ends the table, so a stale byte after the last entry could be taken for the
  // start of another.
  for (int i = c.used; i < BrowserKeyArraySize; ++i) ASSERT_EQ(table[i], 0) << "byte " << i;
  if (c.offset >= 0) {
    EXPECT_EQ(Hex(table + c.offset, c.expectBytes.size()),
              Hex(c.expectBytes.data(), c.expectBytes.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BrowserKeysTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class BrowserKeyTableTest : public VirtualScreenTest {
 protected:
  void SetUp() override {
    VirtualScreenTest::SetUp();
    ResetBrowserKeys();
  }
  void TearDown() override {
    ResetBrowserKeys();
    VirtualScreenTest::TearDown();
  }
};

TEST_F(BrowserKeyTableTest, DefaultTableBytes) {
  const uint8_t* table = BrowserKeys().BrowserKeyArray;
  EXPECT_EQ(Hex(table, 16), "03 00 00 03 03 00 3B 0D 03 00 47 04 03 00 48 08");
  EXPECT_EQ(Hex(table + 48, 9), "02 03 0B 02 04 07 02 05 08");
  EXPECT_EQ(Hex(table + CtrlQCOffset, 9), "03 11 03 05 03 11 12 04 00");
  EXPECT_EQ(BrowserKeyArrayUsed(), 89);
}

TEST_F(BrowserKeyTableTest, MatchReportsPrefixFullAndNone) {
  const uint8_t* table = BrowserKeys().BrowserKeyArray;
  struct Probe {
    std::vector<uint8_t> keys;
    // A code or pos of -1 is not checked. Keys that stop short of an entry and keys that run past
    // one both report a prefix, and no keys at all do so at the first entry.
    int result, code, pos;
  } probes[] = {
      {{0x11}, KeyMatchPrefix, -1, CtrlQCOffset},
      {{0x11, 0x12}, KeyMatchFull, 4, CtrlQCOffset + 4},
      {{0x00}, KeyMatchPrefix, -1, 0},
      {{0x00, 0x00}, KeyMatchFull, 3, 0},
      {{0x0D, 0x41}, KeyMatchPrefix, -1, EnterOffset},   // longer than the entry
      {{0x11, 0x41}, KeyMatchNone, -1, -1},
      {{}, KeyMatchPrefix, -1, 0},
  };
  for (const Probe& p : probes) {
    uint8_t code = 0xEE;
    int pos = -1;
    EXPECT_EQ(MatchKeySequence(table, p.keys.data(), static_cast<int>(p.keys.size()), code, pos),
              p.result)
        << Hex(p.keys.data(), p.keys.size());
    if (p.code >= 0) {
      EXPECT_EQ(code, p.code);
    }
    if (p.pos >= 0) {
      EXPECT_EQ(pos, p.pos);
    }
  }
}

TEST_F(BrowserKeyTableTest, FillsUpToTheEndingZeroByte) {
  // 27 four-byte entries bring the table to 197 bytes; the next would leave no 0 byte.
  for (int i = 0; i < 27; ++i) {
    // The scan codes run from 0x85 to 0x9F, so 0xA0 stays unbound for the checks below. Each call
    // appends 4 bytes: 89 + 27 * 4 = 197.
    ASSERT_TRUE(AddBrowserCommand(30, 1, static_cast<uint16_t>((0x85 + i) << 8), 0)) << i;
  }
  EXPECT_EQ(BrowserKeyArrayUsed(), 197);
  const std::string before = Hex(BrowserKeys().BrowserKeyArray, BrowserKeyArraySize);
  EXPECT_FALSE(AddBrowserCommand(30, 1, 0xA000, 0));
  // This entry needs only 3 bytes, but 197 + 3 = 200 would still leave no room for the ending 0.
  EXPECT_FALSE(AddBrowserCommand(30, 1, 'x', 0));
  EXPECT_EQ(Hex(BrowserKeys().BrowserKeyArray, BrowserKeyArraySize), before);
  // A removed entry of the right size can still be reused in a full table.
  EXPECT_TRUE(AddBrowserCommand(0, 1, 0x8500, 0));
  EXPECT_TRUE(AddBrowserCommand(31, 1, 0xA000, 0));
  PushExtended(0xA0);
  EXPECT_EQ(ReadBrowserCommand(), 31);
}

TEST_F(BrowserKeyTableTest, DamagedTableEndsTheWalk) {
  // A length byte that runs past the table must not be followed.
  uint8_t* table = BrowserKeys().BrowserKeyArray;
  // This overwrites the ending 0, and 150 more bytes from here would reach byte 239. Key 0x41 is
  // unbound, so the search has to walk as far as this entry.
  table[89] = 150;
  const uint8_t keys[] = {0x41};
  uint8_t code = 0;
  int pos = 0;
  EXPECT_EQ(MatchKeySequence(table, keys, 1, code, pos), KeyMatchNone);
  EXPECT_EQ(BrowserKeyArrayUsed(), 89);
}

}  // namespace
}  // namespace talwyn
