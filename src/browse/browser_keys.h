// The browser's command keys: a 200-byte table binding sequences of one or two keystrokes to
// small command codes, filled with the browser's own commands and extended by the
// application (AddBrowserCommand), and the reader that turns typed keys into a command
// (ReadBrowserCommand). Codes 2 to 13 are the browser's, 28 to 37 the application's; 1 means
// an unbound printable character, 0 an unbound sequence.
//
// Table layout: entries packed one after the other, ended by a 0 byte. An entry is
//   n + 1 (n = number of key bytes), the n key bytes, the command code (0 = removed).
// An ordinary keystroke is one key byte (its character); an extended one is 0 then its scan
// code.
#pragma once
#include <cstdint>

namespace talwyn {

constexpr int BrowserKeyArraySize = 200;

// The text that precedes the table in the program's data.
constexpr char BrowserKeyArrayTag[] = "browser key array";

struct BrowserKeyState {
  char Tag[sizeof BrowserKeyArrayTag] = "browser key array";
  uint8_t BrowserKeyArray[BrowserKeyArraySize] = {};
  // Keystrokes after the first of a sequence are upper-cased and 41h..5Fh become control
  // codes, so Ctrl+Q followed by C, c or Ctrl+C are one sequence.
  bool MapFollowKeys = true;
};
BrowserKeyState& BrowserKeys();
// The default table (25 entries, 89 bytes) and MapFollowKeys on.
void ResetBrowserKeys();
// Bytes in use by the entries, the ending 0 byte not counted.
int BrowserKeyArrayUsed();

enum KeyMatch : uint8_t { KeyMatchNone = 0, KeyMatchPrefix = 1, KeyMatchFull = 2 };

// The first entry that agrees with keys[0..count) as far as both reach decides: its length
// equal to count gives KeyMatchFull (code set), otherwise KeyMatchPrefix. entryPos is the
// offset of that entry's length byte. No such entry: KeyMatchNone.
int MatchKeySequence(const uint8_t* table, const uint8_t* keys, int count, uint8_t& code,
                     int& entryPos);

// Binds one or two keys (key words: character in the low byte, scan code in the high byte;
// a character of 0 marks an extended key) to the code; code 0 removes a binding. The second
// key is ignored when keyCount is 1. False for a key count other than 1 or 2, for a
// sequence that is a prefix of a bound one or the reverse, and when the table is full.
bool AddBrowserCommand(uint8_t code, uint8_t keyCount, uint16_t firstKey, uint16_t secondKey);

// Reads keys until they form a bound sequence or cannot; the bound code, 1 for an unbound
// single printable character (20h and above, not 7Fh), else 0.
uint8_t ReadBrowserCommand();

}  // namespace talwyn
