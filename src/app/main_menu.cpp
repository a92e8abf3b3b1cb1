// The main menu loop, its boxes, the mailbox list lines and the command dispatch.
#include "app/main_menu.h"

#include <string>

#include "app/app.h"
#include "app/entry_records.h"
#include "app/mail_commands.h"
#include "app/mailboxes.h"
#include "app/message_entry.h"
#include "app/records.h"
#include "app/stores.h"
#include "config/moduledata.h"
#include "net/net.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {

namespace {

ListLineCacheState lineCache;
int listBoxRows = 0;

constexpr std::string_view ProgramVersion = "1.11";
constexpr std::string_view LockedLinePattern = "**   ";
constexpr std::size_t UserLineWidth = 24;   // after the leading blank
constexpr std::size_t NameColumnWidth = 21;

struct MenuCommand {
  uint8_t code;
  uint8_t scan;
  std::string_view text;
};
// In the order they are bound and listed.
constexpr MenuCommand MenuCommands[] = {
    {CommandEnterMessage, 0x3B, "F1 - Enter Message"},
    {CommandViewCurrent, 0x3C, "F2 - View Current Mail"},
    {CommandPrintCurrent, 0x3D, "F3 - Print Current Mail"},
    {CommandViewOld, 0x3E, "F4 - View Old Mail"},
    {CommandFindText, 0x3F, "F5 - Find Data String"},
    {CommandStatistics, 0x40, "F6 - Statistical Info"},
    {CommandEditPassword, 0x41, "F7 - Edit Password"},
    {CommandPurge, 0x42, "F8 - Purge Mail Files"},
    {CommandAddUser, 0x52, "Insert - Add Mail User"},
    {CommandRemoveUser, 0x53, "Delete - Remove User"},
};

constexpr uint8_t ListBoxAttr = 0x70;

void OpenListBox() {
  OpenBox(true, 47, 6, 73, listBoxRows + 7, 0x1F, ListBoxAttr, "[ MAIL BOX    /    Mail ]");
}

void DrawListLine(int rowIndex, const ListLineCacheEntry& line) {
  const int screenRow = ListFirstRow - 1 + rowIndex;
  if (line.RecordNumber == BrowseEmptyRow) {
    FillAt(ListColumn, screenRow, ListBoxAttr, 0, ListLineWidth);
    return;
  }
  WriteAt(ListColumn, screenRow, line.Highlighted ? 0xF0 : 0x03,
          std::string_view(line.Text).substr(0, ListLineWidth));
}

// A list that fills more rows than its box: the box is drawn again to hold them (it only
// blanks what lies inside it, and the shade around), and the rows it held drawn again.
// The window and attribute of the caller stay as they were.
void GrowListBox(int rows) {
  const TextWindowRect window = CurrentWindow();
  const uint8_t attr = TextAttr();
  const int held = listBoxRows;
  listBoxRows = rows;
  OpenListBox();
  for (int r = 1; r <= held; ++r)
    if (lineCache.rows[r - 1].RecordNumber != -2) DrawListLine(r, lineCache.rows[r - 1]);
  SetWindow(window.x1, window.y1, window.x2, window.y2);
  SetTextAttr(attr);
}

std::string PadTo(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

int32_t CountMailboxes() {
  Fileblock* users = MailProgram().UserFile;
  int32_t n = 0;
  Retried(users, [&] { n = SharedKeyCount(users, 1); });
  return EngineOk() ? n : 0;
}

bool HasCurrentMail(const std::string& name) {
  Fileblock* mail = MailProgram().MailFile;
  // Without MAIL no mark can be known; the commands that need MAIL report it.
  if (mail == nullptr) return false;
  int32_t record = 0;
  Retried(mail, [&] { SharedKeyFindExact(mail, 1, record, name); });
  return EngineOk();
}

}  // namespace

ListLineCacheState& ListLineCache() { return lineCache; }
void ResetListLineCache() { lineCache = ListLineCacheState{}; }

void BindCommandKeys() {
  for (const MenuCommand& command : MenuCommands)
    AddBrowserCommand(command.code, 1, static_cast<uint16_t>(command.scan << 8), 0);
}

void RunMainMenu() {
  MailProgramState& s = MailProgram();
  // Every command works on the mailbox list: without MAILUSER there is nothing to do.
  if (!StoreIsOpen(s.UserFile, UserStoreParameters())) return;
  for (;;) {
    int32_t n = CountMailboxes();
    if (n == 0) {
      DrawMailboxArea(0);
      ShowNoMailboxNotice();
      AddMailbox();
      n = CountMailboxes();
      if (n == 0) return;
    }
    DrawMailboxArea(n);
    DrawTitleBox();
    DrawMenuBox();
    ResetListLineCache();

    s.BrowseCommand = 0;
    const int16_t result =
        BrowseIndex(s.UserFile, 1, "", std::string(1, '\xFF'), ListFirstRow, ListRowCount,
                    s.ListRow, s.ListShift, s.UserImage.data(), s.SelectedUserRef,
                    s.CurrentMailbox, s.BrowseCommand, BuildUserLine, ShowUserLine);
    if (result == BrowseFailed) {
      // A damaged list cannot be shown at all: once reported, the program ends, and the
      // next start offers the rebuild of MAILUSER.
      if (s.UserFile->Damaged) {
        ReportStoreDamage(s.UserFile);
        return;
      }
      // A browse that cannot read the list would fail again at once: show it, so that the
      // user can retry or end the program instead of the menu spinning.
      SystemErrorBox(FileblockDataName(s.UserFile));
      continue;
    }
    // The selected mailbox's record must be that mailbox: its password guards the mail.
    if (s.BrowseCommand >= CommandRemoveUser &&
        CheckEntryRecord(s.UserFile, UserStoreParameters(), 1, s.SelectedUserRef,
                         s.CurrentMailbox, s.UserImage.data(), true) != EntryRecord::Fits)
      continue;
    UnpackUserRecord(s.UserImage.data(), s.User);
    RunMenuCommand(s.BrowseCommand);
    if (s.BrowseCommand == CommandEscape) return;
  }
}

void RunMenuCommand(uint8_t command) {
  switch (command) {
    case CommandEnterMessage:
      EnterMessage();
      break;
    case CommandViewCurrent:
      if (CheckMailboxAccess()) ScanMail(ScanCurrentMail);
      break;
    case CommandPrintCurrent:
      if (CheckMailboxAccess()) PrintCurrentMail();
      break;
    case CommandViewOld:
      if (CheckMailboxAccess()) ScanMail(ScanOldMail);
      break;
    case CommandFindText:
      if (CheckMailboxAccess()) SearchMail();
      break;
    case CommandStatistics:
      ShowStatistics();
      break;
    case CommandEditPassword:
      if (CheckMasterPassword()) AssignMasterPassword();
      break;
    case CommandPurge:
      if (CheckMasterPassword()) PurgeMail();
      break;
    case CommandAddUser:
      AddMailbox();
      break;
    case CommandRemoveUser:
      if (CheckMasterPassword()) RemoveMailbox();
      break;
    default:   // Enter and Escape: nothing here
      break;
  }
}

void DrawMailboxArea(int32_t count) {
  // 1,680 cells from row 5: the rest of the screen.
  for (int row = 5; row <= ScreenRows; ++row) FillAt(1, row, 0x17, 0xB0, ScreenColumns);
  listBoxRows = count < ListRowCount ? static_cast<int>(count) : ListRowCount;
  OpenListBox();
}

void DrawTitleBox() {
  OpenBox(false, 1, 1, 80, 4, 0x00, 0x17, "");
  SetTextAttr(0x1F);
  WriteCentred(2, "T A L W Y N    M A I L");
  SetTextAttr(0x17);
  WriteCentred(3, ModuleNoticeLine() + "    Version " + std::string(ProgramVersion));
}

void DrawMenuBox() {
  OpenBox(true, 5, 8, 29, 19, 0x1F, 0x43, "[ MENU OPTIONS ]");
  int row = 9;
  for (const MenuCommand& command : MenuCommands) WriteAt(6, row++, 0x47, command.text);
}

void ShowNoMailboxNotice() {
  PlayTone(5000, 40);
  OpenBox(true, 25, 6, 55, 11, 0x00, 0x3E, "");
  SetWindow(26, 7, 54, 12);
  SetTextAttr(0x30);
  WriteText(" No mailbox users have been");
  WriteLineEnd();
  WriteText(" established.  Create Mail-");
  WriteLineEnd();
  WriteText(" box users or  press ESCAPE");
  WriteLineEnd();
  WriteText(" to abort.");
  SetWindow(1, 1, ScreenColumns, ScreenRows);
}

void BuildUserLine(BrowseRow& row, int16_t /*indexNumber*/, uint8_t* record) {
  // A record that is not the mailbox of its entry is never shown as that mailbox.
  if (row.RecordNumber == BrowseLockedRow ||
      CheckEntryRecord(MailProgram().UserFile, UserStoreParameters(), 1, row.RecordNumber,
                       row.Key, record, true) != EntryRecord::Fits) {
    row.Text.clear();
    while (row.Text.size() < BrowseTextLength) row.Text += LockedLinePattern;
    row.Text.resize(BrowseTextLength);
    return;
  }
  UserRecord& user = MailProgram().User;
  UnpackUserRecord(record, user);
  std::string line = PadTo(user.Name, NameColumnWidth);
  line += HasCurrentMail(user.Name) ? static_cast<char>(MailIndicator) : ' ';
  row.Text.assign(1, ' ');
  row.Text += PadTo(line, UserLineWidth);
}

void ShowUserLine(BrowseRow& row, int16_t /*indexNumber*/, int16_t rowIndex,
                  int16_t /*firstScreenRow: the list's, ListFirstRow*/,
                  bool highlighted, int16_t& horizontalShift) {
  // The list never scrolls sideways.
  if (horizontalShift > -3) horizontalShift = -3;
  if (rowIndex < 1 || rowIndex > ListRowCount) return;
  if (rowIndex > listBoxRows) {
    if (row.RecordNumber == BrowseEmptyRow) return;   // below the box: nothing to show
    GrowListBox(rowIndex);
  }
  ListLineCacheEntry& cached = lineCache.rows[rowIndex - 1];
  if (cached.RecordNumber == row.RecordNumber && cached.Shift == horizontalShift &&
      cached.Highlighted == highlighted)
    return;
  cached = {row.RecordNumber, horizontalShift, highlighted, row.Text};
  DrawListLine(rowIndex, cached);
}

}  // namespace talwyn
