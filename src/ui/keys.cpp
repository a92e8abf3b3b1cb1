// The key reader and key sets: the PC keyboard's two-byte extended keys folded into one
// code, so that fields and menus test any key against one set.
#include <string>

#include "platform/console.h"
#include "ui/ui.h"

namespace talwyn {

uint8_t ReadKeyCode() {
  const uint8_t ch = ReadKey();
  if (ch != 0) return ch;
  if (!KeyPressed()) return 0;
  const uint8_t scan = ReadKey();
  return scan < 128 ? static_cast<uint8_t>(scan + 128) : scan;
}

void AddKey(KeySet& set, uint8_t code) { set.bits[code / 8] |= static_cast<uint8_t>(1u << (code % 8)); }

bool InKeySet(const KeySet& set, uint8_t code) {
  return (set.bits[code / 8] >> (code % 8)) & 1u;
}

KeySet MakeKeySet(std::initializer_list<uint8_t> codes) {
  KeySet set;
  for (uint8_t c : codes) AddKey(set, c);
  return set;
}

KeySet KeyRange(uint8_t first, uint8_t last) {
  KeySet set;
  for (int c = first; c <= last; ++c) AddKey(set, static_cast<uint8_t>(c));
  return set;
}

KeySet operator|(const KeySet& a, const KeySet& b) {
  KeySet set;
  for (std::size_t i = 0; i < set.bits.size(); ++i) set.bits[i] = a.bits[i] | b.bits[i];
  return set;
}

KeySet PrintableKeys() { return KeyRange(32, 127); }

std::string FillText(char ch, int n) {
  if (n <= 0) return std::string();
  return std::string(static_cast<std::size_t>(n > 255 ? 255 : n), ch);
}

}  // namespace talwyn
