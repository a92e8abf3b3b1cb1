// The statistics box: counts of the two stores and the facts of this machine.
#include <array>
#include <cmath>
#include <cstdio>

#include "app/app.h"
#include "app/mail_commands.h"
#include "app/stores.h"
#include "config/config.h"
#include "net/net.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/screen.h"
#include "support/support.h"
#include "support/workstation.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
Fileblock* MailFile() { return MailProgram().MailFile; }
// Inside the box a line may take 28 characters; one more would wrap onto the next row.
constexpr std::size_t StatisticsLineWidth = 28;

int32_t RetriedCount(Fileblock* f, int index) {
  int32_t n = 0;
  Retried(f, [&] { n = SharedKeyCount(f, index); });
  return n;
}

// Sizes of today's disks do not fit beside their label in bytes: they are given in the
// largest of K, M, G, T that lets the line fit.
std::string SizeText(int64_t bytes, std::size_t room) {
  std::string text = std::to_string(bytes);
  const char* units = "KMGT";
  for (const char* unit = units; text.size() > room && *unit; ++unit) {
    bytes /= 1024;
    text = std::to_string(bytes) + *unit;
  }
  return text;
}

std::string SystemTypeText() {
  const std::string& type = Config().NetworkTypeText;
  switch (type.empty() ? '\0' : type[0]) {
    case '0': return "Single User";
    case '1': return "Novell Netware";
    case '2': return "MsNet";
    case '3': return "MsNet-Machine";
    case '4': return "CBISNet";
    default: return "";
  }
}
}  // namespace

std::string StatisticsLine(int line) {
  static constexpr std::array<std::string_view, 12> Labels = {
      " Active Mail...... ", " Old Mail......... ", " Mail Users....... ", " Current Drive.... ",
      " Disk Size........ ", " Space Used....... ", " Space Available.. ", " Terminal Number.. ",
      " Maximum Memory... ", " Memory Available. ", " System Type: ",      " Dos Version       ",
  };
  if (line < 1 || line > 12) return "";
  const std::string label(Labels[line - 1]);
  const std::size_t room = StatisticsLineWidth - label.size();
  int64_t total = 0, free = 0;
  if (line == 5 || line == 7) {
    if (!DiskSpace(CurrentDirectory(), total, free)) total = free = 0;
  }
  switch (line) {
    case 1: return label + std::to_string(RetriedCount(MailFile(), 1));
    case 2: return label + std::to_string(RetriedCount(MailFile(), 2));
    case 3: return label + std::to_string(RetriedCount(MailProgram().UserFile, 1));
    case 4: return label + CurrentDriveText();
    case 5: return label + SizeText(total, room);
    case 6: {
      char percent[8];
      std::snprintf(percent, sizeof percent, "%2ld%%", std::lround(DiskUsedPercent()));
      return label + percent;
    }
    case 7: return label + SizeText(free, room);
    case 8: return label + TerminalNumberText();
    case 9: return label + std::to_string(ConventionalMemoryKb()) + "000";
    case 10: return label + std::to_string(HeapLargestBlock());
    case 11: return label + SystemTypeText();
    default: {
      int major = 0, minor = 0;
      KernelVersion(major, minor);
      return label + std::to_string(major) + "." + std::to_string(minor);
    }
  }
}

void ShowStatistics() {
  // The copy is taken from the heap before the counts, so " Memory Available. " is what
  // is left while the box is up.
  uint8_t* saved = NewScreenBuffer();
  SaveScreen(saved);
  OpenBox(true, 25, 4, 55, 17, 0x71, 0x70, "[Statistics]");
  SetWindow(26, 5, 54, 16);
  for (int line = 1; line <= 12; ++line) {
    WriteText(StatisticsLine(line));
    if (line < 12) WriteLineEnd();
  }
  ReadKeyCode();
  RestoreScreen(saved);
  DisposeScreenBuffer(saved);
}

}  // namespace talwyn
