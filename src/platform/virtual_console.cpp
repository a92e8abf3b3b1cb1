// The virtual console for tests: scripted keys, a virtual clock, a record of tones, bells
// and the exit echo; the screen is the cell buffer itself.
#include <deque>

#include "platform/console_backend.h"
#include "platform/screen.h"

namespace talwyn {
namespace {

// The backend functions and the test functions below share this one state. The clock moves only
// through VirtualDelay, so recorded times are repeatable.
struct VirtualState {
  int columns = ScreenColumns, rows = ScreenRows;
  bool colour = true;
  bool inSession = false;
  std::deque<KeyWord> keys;
  uint64_t clockMs = 0;
  std::vector<ToneEvent> tones;
  int bells = 0;
  KeyHook hook = nullptr;
  std::string echo;
};

VirtualState& State() {
  // Never destroyed: exit procedures may still run while statics are torn down.
  static VirtualState& state = *new VirtualState;
  return state;
}

// Both key functions call this before they look at the queue, so a hook can push a key just in
// time for the call that asks for it.
void CallHook() {
  if (State().hook) State().hook();
}

void VirtualFlush() {}

bool VirtualKeyWaiting() {
  CallHook();
  return !State().keys.empty();
}

KeyWord VirtualTakeKey() {
  CallHook();
  VirtualState& s = State();
  // There is no waiting here: a script that runs out of keys ends in an exception instead of
  // hanging the test.
  if (s.keys.empty()) throw KeysExhausted{};
  KeyWord key = s.keys.front();
  s.keys.pop_front();
  return key;
}

// Returns at once. From clock 0, a 440 Hz tone, a delay of 100 and a stop are recorded as {0, 440}
// and {100, 0}; the stop is the entry with 0 Hz.
void VirtualDelay(int ms) { State().clockMs += static_cast<uint64_t>(ms); }
uint64_t VirtualMonotonic() { return State().clockMs; }
void VirtualSound(int hz) { State().tones.push_back({State().clockMs, hz}); }
void VirtualNoSound() { State().tones.push_back({State().clockMs, 0}); }
void VirtualBell() { ++State().bells; }
void VirtualBegin() { State().inSession = true; }
void VirtualEnd() { State().inSession = false; }
bool VirtualInSession() { return State().inSession; }

int VirtualVideoMode() {
  const VirtualState& s = State();
  if (s.columns < ScreenColumns || s.rows < ScreenRows) return NoTextMode;
  return s.colour ? 3 : 7;
}

bool VirtualTextToCells() { return true; }
void VirtualRawText(std::string_view) {}
void VirtualEcho(const std::string& text) { State().echo += text; }

constexpr ConsoleBackend Backend = {
    VirtualFlush, VirtualKeyWaiting, VirtualTakeKey, VirtualDelay, VirtualMonotonic,
    VirtualSound, VirtualNoSound, VirtualBell, VirtualBegin, VirtualEnd, VirtualInSession,
    VirtualVideoMode, VirtualTextToCells, VirtualRawText, VirtualEcho,
};

}  // namespace

const ConsoleBackend& VirtualBackend() { return Backend; }

void InstallVirtualConsole(int columns, int rows, bool colour) {
  VirtualState& s = State();
  // Replaces the whole state, including queued keys, the hook, the records and the clock, so keys
  // and hooks must be set after installing.
  s = VirtualState{};
  s.columns = columns;
  s.rows = rows;
  s.colour = colour;
  InstallBackend(Backend);
  ResetConsoleState();
  ResetScreenState();
}

// Ordinary text is queued with scan code 0, extended keys with character 0 and their scan code.
void PushKey(uint8_t ch, uint8_t scan) { State().keys.push_back({ch, scan}); }

void PushKeys(std::string_view text) {
  for (char c : text) PushKey(static_cast<uint8_t>(c), 0);
}

void PushExtended(uint8_t scan) { PushKey(0, scan); }
std::size_t PendingKeys() { return State().keys.size(); }
// The reference is to the live record: later tones appear in it and ClearRecords empties it.
const std::vector<ToneEvent>& RecordedTones() { return State().tones; }
int RecordedBells() { return State().bells; }
std::string RecordedExitEcho() { return State().echo; }

// Keys, hook and clock stay as they are, so tones recorded afterwards still count their time from
// the installation.
void ClearRecords() {
  State().tones.clear();
  State().bells = 0;
  State().echo.clear();
}

// The bytes are the raw cell characters, not UTF-8, and trailing blanks stay, so a row is always
// 80 bytes long.
std::string ScreenRowText(int row) {
  std::string text;
  for (int col = 1; col <= ScreenColumns; ++col) {
    uint8_t ch = CharAt(col, row);
    text += static_cast<char>(ch == 0 ? ' ' : ch);
  }
  return text;
}

// Line feeds stand only between rows: 25 x 80 + 24 makes 2,024 bytes.
std::string ScreenText() {
  std::string text;
  for (int row = 1; row <= ScreenRows; ++row) {
    if (row > 1) text += '\n';
    text += ScreenRowText(row);
  }
  return text;
}

void SetVirtualKeyHook(KeyHook hook) { State().hook = hook; }

}  // namespace talwyn
