// The message window of the scan and the search: one message in the colours of its mode,
// red for current mail and green for old mail.
#include "app/app.h"
#include "app/mail_commands.h"
#include "app/stores.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
MailRecord& Message() { return MailProgram().Mail; }
}  // namespace

ScanColours ScanModeColours(int mode) {
  if (mode == ScanOldMail || mode == SearchOldMail) return {2, 0x21, 0x2F, 0x2E};
  return {1, 0x47, 0x4F, 0x4E};
}

void ShowMailRecord(int mode, int32_t r) {
  const ScanColours c = ScanModeColours(mode);
  const MailRecord& m = Message();
  OpenBox(true, 5, 5, 33, 23, c.window, c.window, "MailBox Delivery");
  WriteAt(8, 16, c.window, "Taken By:");
  WriteAt(8, 17, c.window, "Taken @");
  for (int i = 1; i <= 8; ++i) WriteAt(7, 5 + i, c.text, m.Lines[i - 1]);
  WriteAt(17, 16, c.text, m.TakenBy);
  WriteAt(17, 17, c.text, DateText("mm/dd/yy", m.Date) + " " + m.Time);
  if (mode == ScanCurrentMail || mode == ScanOldMail) {
    WriteAt(7, 18, c.help, "PGUP/PGDN - Scan Mail");
    WriteAt(7, 19, c.help, "DELETE    - Kill Message");
    WriteAt(7, 20, c.help, "INSERT    - Edit Message");
    WriteAt(7, 21, c.help, "HOME/END  - Begin/End");
    WriteAt(7, 22, c.help, "ESCAPE    - Abort Scan");
  } else {
    WriteAt(7, 20, c.help, "Press any key to continue");
    WriteAt(7, 21, c.help, "Press ESCAPE to Abort");
  }
  WriteAt(7, 23, c.help, "[Record #" + std::to_string(r) + "]");
}

}  // namespace talwyn
