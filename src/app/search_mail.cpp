// The string search: every message of the highlighted mailbox that holds a text in one of
// its lines, first among the current mail, then among the old mail.
#include "app/app.h"
#include "app/mail_commands.h"
#include "app/stores.h"
#include "isam/bytes.h"
#include "net/net.h"
#include "platform/console.h"
#include "platform/screen.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
Fileblock* MailFile() { return MailProgram().MailFile; }
std::string& ScanKey() { return MailProgram().ScanKey; }
const std::string& CurrentMailbox() { return MailProgram().CurrentMailbox; }
MailRecord& Message() { return MailProgram().Mail; }
constexpr int EndOfIndex = 10250;  // "No larger key found"
// The keyboard is looked at on a pass's first step, after every message shown, and every
// so many steps between: each look sends the screen and asks the terminal, which costs
// many steps, and a key waits no longer than a blink for it.
constexpr int StepsBetweenLooks = 256;

// Whether the mailbox's message of entry (index, r) holds the text. The record is read
// and checked against its entry as the scan does; only one that holds the text is
// unpacked into the message buffer (which keeps its own link when another program holds
// the record's).
bool EntryHoldsText(int index, int32_t r, const std::string& text) {
  uint8_t bytes[MailRecordLength];
  PutLe32(bytes, Message().RecordLink);
  if (ReadEntryBytes(index, r, ScanKey(), bytes) != EntryRecord::Fits ||
      !MailRecordHoldsText(bytes, text))
    return false;
  UnpackMailRecord(bytes, Message());
  return true;
}

// One walk over the whole index; Escape ends this walk only.
void SearchPass(int index, int mode, const std::string& text) {
  RetriedOnMail([&] { SharedKeyRewind(MailFile(), index); });
  ShowSearching();
  bool quit = false;
  int32_t r = 0;
  int stepError = 0;
  int untilLook = 0;
  do {
    RetriedOnMail([&] { SharedKeyStepForward(MailFile(), index, r, ScanKey()); });
    stepError = EngineError();
    if (EngineOk() && ScanKey() == CurrentMailbox() && EntryHoldsText(index, r, text)) {
      ShowMailRecord(mode, r);
      const uint8_t key = ReadKeyCode();
      ShowSearching();
      if (key == KeyEscape) quit = true;
      untilLook = 0;
    }
    if (untilLook-- == 0) {
      untilLook = StepsBetweenLooks - 1;
      if (KeyPressed() && ReadKeyCode() == KeyEscape) quit = true;
    }
  } while (stepError != EndOfIndex && !quit);
}
}  // namespace

void ShowSearching() {
  OpenBox(true, 12, 10, 27, 12, 0x17, 0x17, "");
  WriteAt(14, 11, 0x9F, "Searching...");
}

void SearchMail() {
  if (!StoreIsOpen(MailFile(), MailStoreParameters())) return;
  OpenBox(true, 15, 22, 65, 24, 0x71, 0x17, "[ Data String Search ]");
  WriteAt(18, 23, 0x1E, "Enter String to Find:");
  SetTextAttr(0x70);
  std::string text;
  uint8_t last = 0;
  LineInput(text, 25, 25, 2, PrintableKeys(), MakeKeySet({KeyEnter, KeyEscape}), last, true);
  if (last == KeyEscape || text.empty()) return;
  SearchPass(1, SearchCurrentMail, text);
  SearchPass(2, SearchOldMail, text);
}

}  // namespace talwyn
