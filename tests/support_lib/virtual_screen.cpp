// The virtual screen fixture.
#include "support_lib/virtual_screen.h"

#include <cstdio>

namespace talwyn {

// Gives drawing tests a fresh console, without a key hook and with exits thrown as exceptions, and
// reads its cells back as strings that a test can compare.
void InstallVirtualScreen(int columns, int rows, bool colour) {
  InstallVirtualConsole(columns, rows, colour);
  SetVirtualKeyHook(nullptr);
  SetExitThrows(true);
}

std::string ScreenSlice(int col, int row, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    uint8_t ch = CharAt(col + i, row);
    text += static_cast<char>(ch == 0 ? ' ' : ch);
  }
  return text;
}

std::string TrimmedRow(int row) {
  std::string text = ScreenRowText(row);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string AttrSlice(int col, int row, int count) {
  std::string text;
  // Room for two digits and the terminating zero that snprintf writes.
  char hex[3];
  for (int i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", AttrAt(col + i, row));
    text += hex;
  }
  return text;
}

// Stops at the first cell that differs; a count of 0 gives true.
bool AttrRunIs(int col, int row, int count, uint8_t attr) {
  for (int i = 0; i < count; ++i) {
    if (AttrAt(col + i, row) != attr) return false;
  }
  return true;
}

}  // namespace talwyn
