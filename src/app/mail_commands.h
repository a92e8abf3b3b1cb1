// The mail commands of the main menu that work on the messages of a mailbox:
//   ScanMail         F2 (mode 1, current mail) and F4 (mode 2, old mail): page through the
//                    mailbox's messages, edit one, move it to history or kill it
//   ShowMailRecord   the message window, shared by the scan (modes 1, 2) and the search
//                    (modes 3, 4)
//   PrintCurrentMail F3: the mailbox's current mail as a report, through this workstation's
//                    print file, to the printer
//   SearchMail       F5: every message of the mailbox holding a text, current mail first
//   ShowStatistics   F6: counts of the stores and facts of the machine
//   PurgeMail        F8: MAIL rebuilt from its data file, which drops killed messages
//
// What the menu does before calling them: CurrentMailbox names the highlighted mailbox
// (ScanMail, PrintCurrentMail, SearchMail); for F2, F3, F4 and F5 CheckMailboxAccess has
// returned true, for F8 CheckMasterPassword has; F6 has no guard. MailFile and UserFile are
// the open stores; a MAIL left unopened is reported in the error box and the command gives
// up. They use MailProgram().Mail and ScanKey as their buffers. None of them restores the
// screen: the menu redraws itself afterwards. In the menu's dispatch:
//   F2: if (CheckMailboxAccess()) ScanMail(ScanCurrentMail);
//   F3: if (CheckMailboxAccess()) PrintCurrentMail();
//   F4: if (CheckMailboxAccess()) ScanMail(ScanOldMail);
//   F5: if (CheckMailboxAccess()) SearchMail();
//   F6: ShowStatistics();
//   F8: if (CheckMasterPassword()) PurgeMail();
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/entry_records.h"
#include "app/records.h"
#include "app/stores.h"
#include "platform/files.h"

namespace talwyn {

// --- Store calls of the commands ---------------------------------------------------------
// Repeats a call on MailFile until OperationDone accepts its outcome.
template <typename Call>
void RetriedOnMail(Call call) {
  Retried(MailProgram().MailFile, call);
}
// Retried ReadRecordPastLock of record r into m; true when it delivered the record (also
// when another program's lock kept its link back: m then keeps its own link).
bool ReadMailMessage(int32_t r, MailRecord& m);
// The same for a record reached through the entry (index, key) of MAIL, checked against it
// (app/entry_records.h): m receives the record only when it fits.
EntryRecord ReadEntryMessage(int index, int32_t r, const std::string& key, MailRecord& m);
// The same read into the record's bytes, unpacked by nobody: bytes come in holding the link
// to keep when another program holds the record's.
EntryRecord ReadEntryBytes(int index, int32_t r, const std::string& key, uint8_t* bytes);
// SharedWriteRecord of m as record r, once: a call of a change (RetriedChange retries the
// whole change). REQUIRES: the exclusive lock of MailFile.
void WriteMailMessage(int32_t r, const MailRecord& m);

// --- The scan ----------------------------------------------------------------------------
// Scan modes: the index and colours of the message window.
constexpr int ScanCurrentMail = 1;    // F2: index 1, red window, scan help
constexpr int ScanOldMail = 2;        // F4: index 2, green window, scan help
constexpr int SearchCurrentMail = 3;  // search, current mail: red, search prompt
constexpr int SearchOldMail = 4;      // search, old mail: green, search prompt

struct ScanColours {
  int index;  // MAIL index of the mode
  uint8_t window, text, help;
};
// REQUIRES: mode 1 to 4.
ScanColours ScanModeColours(int mode);

// REQUIRES: mode 1 or 2. Returns on Escape, at once when the mailbox has no message in the
// mode's index, or when its last message there has been deleted.
void ScanMail(int mode);
// Draws MailRecord, record number r, in the message window of the mode (1 to 4).
void ShowMailRecord(int mode, int32_t r);

// --- Printing ----------------------------------------------------------------------------
// The open print file while a report is written.
struct PrintFileState {
  std::string path;
  FileHandle handle = NoHandle;
  std::string buffer;  // written lines not yet in the file
};
PrintFileState& PrintFile();
void ResetPrintFile();

enum class PrintTransfer {
  Sent,       // every character reached the printer; the file is deleted
  NotOpened,  // no print file could be opened; nothing shown, a file stays where it is
  Stopped,    // the user pressed Escape at a printer error; the file stays for next time
};

// F3 after CheckMailboxAccess. Failures of the print file end the program with the
// run-time I/O error exit.
void PrintCurrentMail();
// DataDirectory + "TEMPPRNT." + the terminal number.
std::string PrintFileName();
// Sends a print file left over by an earlier run first, then creates the file anew. False
// when the user stopped sending the leftover: it stays, and no new report is started.
bool OpenPrintFile();
// Report text into the open print file; PrintLine adds CR LF.
void PrintText(std::string_view text);
void PrintLine(std::string_view text);
// Closes the print file and sends it.
PrintTransfer ClosePrintFile();
// Copies the print file to the printer with the progress box, then deletes it. A printer
// error shows the warning box: any key sends the same character again, or the whole file
// again when the printer lost the job (a print command that failed); Escape stops.
PrintTransfer SendPrintFile();
void ShowPrintProgress();
// The warning box; true to retry, false when the user pressed Escape.
bool ShowPrinterError();

// The report's pieces, each line without its line end.
std::string ReportHeaderLine(int line, uint16_t today, std::string_view mailbox);  // 1 to 4
std::string ReportTakenLine(uint16_t date, std::string_view time, std::string_view takenBy);

// --- Search, statistics, purge ----------------------------------------------------------
// F5 after CheckMailboxAccess. Escape ends only the pass over current or old mail it is
// pressed in.
void SearchMail();
void ShowSearching();
// F6.
void ShowStatistics();
// The text of line 1 to 12 of the statistics box (label and value).
std::string StatisticsLine(int line);
// F8 after CheckMasterPassword.
void PurgeMail();

}  // namespace talwyn
