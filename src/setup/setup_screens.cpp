// The setup program's screens: the network type, the data directory and the key prompt.
#include <string>

#include "config/config.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/screen.h"
#include "setup/setup.h"
#include "support/support.h"
#include "support/workstation.h"

namespace talwyn {

const std::array<std::string_view, 5> NetworkTypeNames = {
    "Single User", "Novell Netware", "MsNet", "MsNet-MachineName", "CBIS Net"};

namespace {

constexpr int TypeCount = static_cast<int>(NetworkTypeNames.size());

// The text as a whole decimal number with an optional sign; 0 when it is not one.
int NumberOrZero(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text.size() > 6) return 0;
  int value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

uint8_t UpperKey(uint8_t key) { return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key; }

}  // namespace

void NetworkTypeScreen() {
  ClearScreen(1);
  ShowTitleBar("Talwyn Mail - OPERATING SYSTEM CONFIGURATION");
  WriteAt(5, 22, 0x17, "Terminal #" + TerminalNumberText());
  WriteAt(3, 5, 0x02, "Current Network Type");
  WriteAt(3, 8, 0x17, "\x18\x19  Scan Choices");
  SetTextAttr(0x1F);

  std::string& type = Config().NetworkTypeText;
  int& n = Setup().NetworkType;
  n = NumberOrZero(type);
  uint8_t key = 0;
  do {
    if (n >= 0 && n < TypeCount) type = std::string(1, static_cast<char>('0' + n));
    GotoXY(24, 5);
    ClearToLineEnd();
    if (n >= 0 && n < TypeCount) WriteText(NetworkTypeNames[n]);
    key = ReadKeyCode();
    if (key == KeyUp) ++n;
    if (key == KeyDown) --n;
    if (n >= TypeCount) n = 0;
    if (n < 0) n = TypeCount - 1;
  } while (key != KeyEnter && key != KeyEscape);
  Setup().LastKey = key;

  // The wrap above ran after the last key too, so n is a type 0 to 4 here.
  type = std::to_string(n);
  GotoXY(3, 8);
  ClearToLineEnd();
}

std::string DirectoryPart(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool DataDirectoryExists(const std::string& dataDirectory) {
  const std::string part = DirectoryPart(dataDirectory);
  return DirectoryExists(part.empty() ? "." : part);
}

void DataDirectoryScreen() {
  ShowTitleBar("TALWYN FILE DIRECTORY");
  std::string& dir = Config().DataDirectory;
  Setup().SourceDirectory = dir;
  const KeySet exits = MakeKeySet({KeyEnter, KeyEscape});
  for (;;) {
    WriteAt(3, 8, 0x02, "TALWYN File Directory.......");
    SetTextAttr(0x0F);
    LineInput(dir, static_cast<int>(DataDirectoryWidth), 3, 9, PrintableKeys(), exits,
              Setup().LastKey, false);
    // A full-width entry gets its slash too: the file and the module data keep it without,
    // and every reader adds it back, so no file name runs into the directory's own name.
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (DataDirectoryExists(dir)) return;
    WriteAt(3, 8, 0x4E, "Invalid Drive/Directory.....");
    Beep();
    Beep();
    dir = Setup().SourceDirectory;
    Delay(2300);
  }
}

void PromptKey(std::string_view prompt, const KeySet& allowed, uint8_t& key, int column,
               int row, bool clearLine) {
  GotoXY(1, row);
  TextBackground(0);
  if (clearLine) ClearToLineEnd();
  TextColor(0);
  TextBackground(7);
  GotoXY(column, row);
  WriteText(prompt);
  for (;;) {
    key = UpperKey(ReadKeyCode());
    if (InKeySet(allowed, key)) break;
    Beep();
  }
  TextColor(7);
  TextBackground(0);
  GotoXY(column, row);
  if (clearLine) ClearToLineEnd();
}

}  // namespace talwyn
