// The one-line field editor of both programs: overtype editing, free positions shown as
// filled blocks, and a hidden form for passwords that never shows a typed character.
#include <string>

#include "platform/screen.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

namespace {

constexpr char Block = static_cast<char>(0xFE);

uint8_t UpCaseKey(uint8_t key) {
  return (key >= 'a' && key <= 'z') ? static_cast<uint8_t>(key - 'a' + 'A') : key;
}

// The hidden form writes only blocks and the closing blanks, never text of the field.
void RunEditor(std::string& s, int m, int x, int y, const KeySet& allowed,
               const KeySet& exitKeys, uint8_t& lastKey, bool upper, bool hidden) {
  // The field is edited in place in the caller's string, so this cut and every later change remain
  // even when the user leaves with an exit key such as Escape.
  if (m < 0) m = 0;
  if (m > MaxFieldLength) m = MaxFieldLength;
  if (static_cast<int>(s.size()) > m) s.resize(static_cast<std::size_t>(m));

  auto writeField = [hidden](std::string_view text) {
    if (!hidden) WriteText(text);
  };

  GotoXY(x, y);
  // Starting past the existing text leaves its columns untouched, so the blocks mark just the free
  // positions.
  if (hidden)
    GotoXY(x + static_cast<int>(s.size()), y);
  else
    WriteText(s);
  WriteText(FillText(Block, m - static_cast<int>(s.size())));

  int pos = 0;
  uint8_t key = 0;
  for (;;) {
    GotoXY(x + pos, y);
    key = ReadKeyCode();
    if (upper) key = UpCaseKey(key);
    // Tested before the key can count as text, and in upper case: exitKeys must hold capitals, and
    // with 'Q' in it both q and Q end the field instead of being typed.
    if (InKeySet(exitKeys, UpCaseKey(key))) break;
    const int len = static_cast<int>(s.size());

    if (key >= 32 && key <= 126) {
      if (pos < m && InKeySet(allowed, key)) {
        // pos never exceeds len, so a key either overtypes a character or extends the text by one;
        // no gap can arise.
        if (pos < len)
          s[static_cast<std::size_t>(pos)] = static_cast<char>(key);
        else
          s.push_back(static_cast<char>(key));
        writeField(std::string_view(s).substr(static_cast<std::size_t>(pos)));
        ++pos;
      } else {
        Beep();
      }
      continue;
    }

    switch (key) {
      case KeyCtrlS:
      case KeyLeft:
        if (pos > 0) --pos;
        break;
      case KeyCtrlD:
      case KeyRight:
        if (pos < len) ++pos;
        break;
      case KeyCtrlA:
      case KeyHome:
        pos = 0;
        break;
      case KeyCtrlF:
      case KeyEnd:
        pos = len;
        break;
      case KeyCtrlG:
      case KeyDel:
        if (pos < len) {
          s.erase(static_cast<std::size_t>(pos), 1);
          writeField(std::string_view(s).substr(static_cast<std::size_t>(pos)));
          // The shifted tail is one character shorter than before, and this blank covers the stale
          // last one.
          writeField(" ");
        }
        break;
      case KeyBackspace:
        if (pos > 0) {
          s.erase(static_cast<std::size_t>(pos - 1), 1);
          // Steps back onto the deleted column before the tail is rewritten. With "abcd" and pos
          // 2, "b" goes, "cd" is written from column x + 1, and a block covers the old "d".
          writeField("\b");
          writeField(std::string_view(s).substr(static_cast<std::size_t>(pos - 1)));
          writeField(std::string_view(&Block, 1));
          --pos;
        }
        break;
      case KeyCtrlY:
        // Drawn from the cursor, which the loop has already put at pos. This write bypasses
        // writeField because blocks reveal no text, so the hidden form shows them too.
        WriteText(FillText(Block, m - pos));
        s.resize(static_cast<std::size_t>(pos));
        break;
      default:
        break;
    }
  }

  // Blanks replace the remaining blocks, leaving just the text on screen. A full field gives a
  // count of 0 and writes nothing.
  pos = static_cast<int>(s.size());
  GotoXY(x + pos, y);
  WriteText(FillText(' ', m - pos));
  // Upper-cased whatever the value of upper, so callers compare with capitals only.
  lastKey = UpCaseKey(key);
}

}  // namespace

void LineInput(std::string& s, int m, int x, int y, const KeySet& allowed,
               const KeySet& exitKeys, uint8_t& lastKey, bool upper) {
  RunEditor(s, m, x, y, allowed, exitKeys, lastKey, upper, false);
}

void HiddenLineInput(std::string& s, int m, int x, int y, const KeySet& allowed,
                     const KeySet& exitKeys, uint8_t& lastKey, bool upper) {
  RunEditor(s, m, x, y, allowed, exitKeys, lastKey, upper, true);
}

}  // namespace talwyn
