// The report of a mailbox's current mail: a page header, one block of six lines per
// message, nine messages to a page, and the report end.
#include "app/app.h"
#include "app/mail_commands.h"
#include "app/stores.h"
#include "net/net.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
// These accessors reach the one MailProgram() state, so a report overwrites ScanKey with the keys
// it steps to and Mail with the messages it prints.
Fileblock* MailFile() { return MailProgram().MailFile; }
std::string& ScanKey() { return MailProgram().ScanKey; }
const std::string& CurrentMailbox() { return MailProgram().CurrentMailbox; }
MailRecord& Message() { return MailProgram().Mail; }
// Lies above the highest real line count, 4 + 9 * 6 = 58, so it can also tell that no header has
// been printed.
constexpr uint16_t NoPageYet = 100;
constexpr uint16_t PageFull = 57;  // a page line count above this starts a new page
constexpr uint16_t HeaderLines = 4;
constexpr uint16_t MessageLines = 6;

void PrintHeader(std::string_view mailbox) {
  const uint16_t today = Today();
  for (int line = 1; line <= HeaderLines; ++line) PrintLine(ReportHeaderLine(line, today, mailbox));
}

void PrintMessage(const MailRecord& m) {
  PrintLine(std::string(79, '*'));
  for (int j = 1; j <= 4; ++j)
    PrintLine(std::string(16, ' ') + m.Lines[2 * j - 2] + " " + m.Lines[2 * j - 1]);
  PrintLine(ReportTakenLine(m.Date, m.Time, m.TakenBy));
}
}  // namespace

std::string ReportHeaderLine(int line, uint16_t today, std::string_view mailbox) {
  switch (line) {
    case 1: return std::string(26, ' ') + "TALWYN ELECTRONIC MAIL SYSTEM";
    case 2: return std::string(36, '=') + DateText("mm/dd/yy", today) + std::string(35, '=');
    case 3: return "Printing Mail for: " + std::string(mailbox);
    default: return std::string(79, '=');
  }
}

std::string ReportTakenLine(uint16_t date, std::string_view time, std::string_view takenBy) {
  // "ANN" gets 8 blanks; a name of 12 characters gives -1, taken as 0, and makes the line one
  // character longer.
  const int pad = 11 - static_cast<int>(takenBy.size());
  return std::string(15, '>') + "  Taken @ " + DateText("mm/dd/yy", date) + "  " +
         std::string(time) + "    Taken By:" + std::string(takenBy) +
         std::string(pad > 0 ? pad : 0, ' ') + std::string(15, '<');
}

void PrintCurrentMail() {
  if (!StoreIsOpen(MailFile(), MailStoreParameters())) return;
  const std::string mailbox = CurrentMailbox();
  // The find below is given mailbox, not ScanKey, so the loop's first test needs the key set here.
  ScanKey() = mailbox;
  if (!OpenPrintFile()) return;
  SetWindow(1, 1, ScreenColumns, ScreenRows);
  int32_t r = 0;
  RetriedOnMail([&] { SharedKeyFindExact(MailFile(), 1, r, mailbox); });
  uint16_t count = NoPageYet;
  bool done = false;
  do {
    // A failed find or step ends the report, and so does the first key of another mailbox.
    done = !EngineOk() || ScanKey() != mailbox;
    if (!done) {
      FillAt(2, 25, 0x00, ' ', ScreenColumns - 1);
      WriteAt(2, 25, 0x07, "Printing Mail for: " + ScanKey());
      // A message that is not the mailbox's current mail (damage, or moved meanwhile) is
      // left out.
      if (ReadEntryMessage(1, r, mailbox, Message()) == EntryRecord::Fits) {
        if (count == NoPageYet) {
          PrintHeader(mailbox);
          count = HeaderLines;
        }
        // Tested only with a message in hand: the tenth finds 58 and opens a page, while a mailbox
        // of nine gets no empty second page.
        if (count > PageFull) {
          PrintText("\x0c");
          PrintLine("");
          PrintHeader(mailbox);
          count = HeaderLines;
        }
        PrintMessage(Message());
        count += MessageLines;
      }
    }
    // Stands outside the fit test, so a message left out is stepped past too.
    RetriedOnMail([&] { SharedKeyStepForward(MailFile(), 1, r, ScanKey()); });
  } while (!done);
  // With no message printed count is still 100 and the end lines are skipped; ClosePrintFile still
  // runs, as OpenPrintFile has created the file.
  if (count < NoPageYet) {
    PrintLine(std::string(79, '-'));
    PrintLine("End of MailBox Delivery for: " + mailbox);
    PrintText("\x0c");
  }
  FillAt(1, 25, 0x00, ' ', ScreenColumns);
  ClosePrintFile();
}

}  // namespace talwyn
