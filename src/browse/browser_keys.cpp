// The browser's command-key table and the command reader.
#include "browse/browser_keys.h"

#include <cstring>

#include "platform/console.h"

namespace talwyn {

namespace {


// The browser's own bindings, in table order.
constexpr uint8_t DefaultKeyArray[] = {
    3, 0x00, 0x00, 3,     // Ctrl+Break
    3, 0x00, 0x3B, 13,    // F1
    3, 0x00, 0x47, 4,     // Home
    3, 0x00, 0x48, 8,     // Up
    3, 0x00, 0x49, 10,    // PgUp
    3, 0x00, 0x4B, 6,     // Left
    3, 0x00, 0x4D, 7,     // Right
    3, 0x00, 0x4F, 5,     // End
    3, 0x00, 0x50, 9,     // Down
    3, 0x00, 0x51, 11,    // PgDn
    3, 0x00, 0x76, 5,     // Ctrl+PgDn
    3, 0x00, 0x84, 4,     // Ctrl+PgUp
    2, 0x03, 11,          // Ctrl+C
    2, 0x04, 7,           // Ctrl+D
    2, 0x05, 8,           // Ctrl+E
    2, 0x0D, 2,           // Enter
    2, 0x12, 10,          // Ctrl+R
    2, 0x13, 6,           // Ctrl+S
    2, 0x17, 8,           // Ctrl+W
    2, 0x18, 9,           // Ctrl+X
    2, 0x1A, 9,           // Ctrl+Z
    2, 0x1B, 3,           // Escape
    2, 0x2B, 12,          // +
    3, 0x11, 0x03, 5,     // Ctrl+Q, Ctrl+C
    3, 0x11, 0x12, 4,     // Ctrl+Q, Ctrl+R
};
static_assert(sizeof DefaultKeyArray == 89);

// Entries are walked only while they lie wholly inside the table, so a damaged table ends
// the walk instead of reading past it.
bool EntryFits(const uint8_t* table, int pos) {
  if (pos >= BrowserKeyArraySize) return false;
  const int length = table[pos];
  return length != 0 && pos + length < BrowserKeyArraySize;
}

int EndOfEntries(const uint8_t* table) {
  int pos = 0;
  while (EntryFits(table, pos)) pos += table[pos] + 1;
  return pos;
}

// A key word as key bytes: extended keys are 0 and the scan code.
int AppendKeyWord(uint8_t* bytes, int count, uint16_t word) {
  const uint8_t ch = static_cast<uint8_t>(word & 0xFF);
  const uint8_t scan = static_cast<uint8_t>(word >> 8);
  if (ch == 0) {
    bytes[count++] = 0;
    bytes[count++] = scan;
  } else {
    bytes[count++] = ch;
  }
  return count;
}

uint8_t MapFollowKey(uint8_t ch) {
  if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 0x20);
  if (ch >= 0x41 && ch <= 0x5F) ch = static_cast<uint8_t>(ch - 0x40);
  return ch;
}

BrowserKeyState DefaultState() {
  BrowserKeyState fresh;
  std::memcpy(fresh.BrowserKeyArray, DefaultKeyArray, sizeof DefaultKeyArray);
  return fresh;
}

BrowserKeyState state = DefaultState();

}  // namespace

BrowserKeyState& BrowserKeys() { return state; }

void ResetBrowserKeys() { state = DefaultState(); }

int BrowserKeyArrayUsed() { return EndOfEntries(state.BrowserKeyArray); }

int MatchKeySequence(const uint8_t* table, const uint8_t* keys, int count, uint8_t& code,
                     int& entryPos) {
  for (int pos = 0; EntryFits(table, pos); pos += table[pos] + 1) {
    const int length = table[pos] - 1;
    const int compared = length < count ? length : count;
    if (compared > 0 && std::memcmp(table + pos + 1, keys, static_cast<size_t>(compared)) != 0) {
      continue;
    }
    entryPos = pos;
    if (length != count) return KeyMatchPrefix;
    code = table[pos + 1 + length];
    return KeyMatchFull;
  }
  return KeyMatchNone;
}

bool AddBrowserCommand(uint8_t code, uint8_t keyCount, uint16_t firstKey, uint16_t secondKey) {
  if (keyCount != 1 && keyCount != 2) return false;
  uint8_t keys[4];
  int count = AppendKeyWord(keys, 0, firstKey);
  if (keyCount == 2) count = AppendKeyWord(keys, count, secondKey);

  uint8_t* table = state.BrowserKeyArray;
  uint8_t oldCode = 0;
  int pos = 0;
  switch (MatchKeySequence(table, keys, count, oldCode, pos)) {
    case KeyMatchFull:
      // A removed entry keeps its place but can no longer match: its keys become FFh.
      if (code == 0) std::memset(table + pos + 1, 0xFF, static_cast<size_t>(count));
      table[pos + 1 + count] = code;
      return true;
    case KeyMatchPrefix:
      return false;
    default:
      break;
  }

  // Reuse a removed entry of the same size, else append before the ending 0 byte.
  int at = -1;
  for (int p = 0; EntryFits(table, p); p += table[p] + 1) {
    if (table[p] == count + 1 && table[p + count + 1] == 0) {
      at = p;
      break;
    }
  }
  const bool append = at < 0;
  if (append) {
    at = EndOfEntries(table);
    // The entry and the 0 byte that ends the table must both fit.
    if (at + count + 2 + 1 > BrowserKeyArraySize) return false;
  }
  table[at] = static_cast<uint8_t>(count + 1);
  std::memcpy(table + at + 1, keys, static_cast<size_t>(count));
  table[at + 1 + count] = code;
  if (append) table[at + count + 2] = 0;
  return true;
}

uint8_t ReadBrowserCommand() {
  // A prefix match needs a longer entry, so the bytes never outgrow the table.
  uint8_t keys[BrowserKeyArraySize + 2];
  int count = 0;
  for (;;) {
    const uint8_t ch = ReadKey();
    if (ch == 0) {
      keys[count++] = 0;
      keys[count++] = ReadKey();
    } else {
      const bool follow = count > 0;
      keys[count++] = (follow && state.MapFollowKeys) ? MapFollowKey(ch) : ch;
    }
    uint8_t code = 0;
    int pos = 0;
    switch (MatchKeySequence(state.BrowserKeyArray, keys, count, code, pos)) {
      case KeyMatchFull:
        return code;
      case KeyMatchPrefix:
        continue;
      default:
        return (count == 1 && keys[0] >= 0x20 && keys[0] != 0x7F) ? 1 : 0;
    }
  }
}

}  // namespace talwyn
