// The exit screen: 25 lines about the product scrolled up from the bottom row in black on
// light grey, shown until a key is pressed.
#include <array>
#include <string>
#include <string_view>

#include "app/app.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {

namespace {

constexpr std::size_t ExitLineWidth = 74;

constexpr std::array<std::string_view, 25> ExitLines = {
    "  TALWYN 1.11  -  Popup Electronic Mail for the Office",
    "",
    "  TALWYN keeps a named mailbox for everyone in the office.  Anyone may",
    "  leave a message in any mailbox, noting who took it; TALWYN stamps it",
    "  with the date and time.  The owner reads the current mail page by page,",
    "  edits or deletes it, and moves it to the mailbox's history of old mail.",
    "",
    "  Mail may be printed, searched for a word, and purged when it is old.",
    "  A mailbox may be guarded by its own password, and a master password",
    "  guards the removal of mailboxes, the master password itself and the",
    "  purge.  The statistics screen shows counts, disk space and memory,",
    "  the terminal number and the network type.",
    "",
    "  TALWYN runs on a single machine or on every workstation of a network",
    "  sharing one data directory: single user, Novell NetWare, MS-Net",
    "  compatible networks and CBIS Net.  Workstations lock the mail files",
    "  for each change and tell each other what changed, and every change is",
    "  journaled, so that an interrupted write is rolled back.",
    "  Run TWSETUP to choose the network type and the data directory.",
    "  Both programs find the data directory through TALWYN.CFG.",
    "  TALWYN is a product of Quellmark.",
    "  Quellmark support:  ask your system administrator for the details.",
    "  Thank you for using TALWYN.",
    "",
    "  Press any key to return to the system...",
};

std::string ExitLine(std::size_t index) {
  std::string line(ExitLines[index]);
  line.resize(ExitLineWidth, ' ');
  return line;
}

}  // namespace

void ShowExitScreen() {
  SetWindow(1, 1, ScreenColumns, ScreenRows);
  GotoXY(1, ScreenRows);
  SetTextAttr(0x70);
  // The bottom row scrolls up to become the first line: give its last columns the exit
  // screen's colour too.
  ClearToLineEnd();
  WriteText("\x07");
  for (std::size_t i = 0; i + 1 < ExitLines.size(); ++i) {
    WriteText(ExitLine(i));
    WriteLineEnd();
  }
  WriteText(ExitLine(ExitLines.size() - 1));
  ReadKeyCode();
}

}  // namespace talwyn
