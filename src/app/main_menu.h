// The main menu: the title box, the menu of command keys, the mailbox list (drawn by the
// record browser over MAILUSER, one line per mailbox with a check mark for current mail),
// the notice shown when no mailbox exists, and the loop that runs each command after its
// guard and browses again until Escape.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "browse/browse.h"

namespace talwyn {

// Command codes the browser returns for the keys bound by BindCommandKeys.
constexpr uint8_t CommandRemoveUser = 28, CommandEnterMessage = 29,
                  CommandViewCurrent = 30, CommandPrintCurrent = 31, CommandViewOld = 32,
                  CommandFindText = 33, CommandStatistics = 34, CommandEditPassword = 35,
                  CommandPurge = 36, CommandAddUser = 37;
constexpr uint8_t CommandEscape = 3;

constexpr int16_t ListFirstRow = 7;
constexpr int16_t ListRowCount = 14;
constexpr int ListColumn = 48;
// The inside of the list box: no line, not even a locked row's placeholder, runs over its
// frame.
constexpr int ListLineWidth = 25;
constexpr uint8_t MailIndicator = 0xFB;

// The painter's cache: what each list row shows now, its text kept for drawing it again
// when the box grows.
struct ListLineCacheEntry {
  int32_t RecordNumber = -2;
  int16_t Shift = 0;
  bool Highlighted = false;
  std::string Text;
};
struct ListLineCacheState {
  std::array<ListLineCacheEntry, ListRowCount> rows{};
};
ListLineCacheState& ListLineCache();
void ResetListLineCache();

// F1..F8, Insert and Delete bound to the codes 29..37 and 28, in that order.
void BindCommandKeys();

void RunMainMenu();
void DrawTitleBox();
void DrawMenuBox();
void DrawMailboxArea(int32_t count);
void ShowNoMailboxNotice();

// The row builder and row painter of the mailbox list. The painter draws inside the box
// only: an empty row as the box's blank inside, a row beyond the box after growing it.
void BuildUserLine(BrowseRow& row, int16_t indexNumber, uint8_t* record);
void ShowUserLine(BrowseRow& row, int16_t indexNumber, int16_t rowIndex, int16_t firstScreenRow,
                  bool highlighted, int16_t& horizontalShift);

// The action of one command code, after its guard; codes without a command do nothing.
void RunMenuCommand(uint8_t command);

}  // namespace talwyn
