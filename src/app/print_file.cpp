// The print file of this workstation and its transfer to the printer: the report is
// written to TEMPPRNT.<terminal number> in the data directory, then sent character by
// character while the progress box turns its spinner.
#include <array>
#include <cmath>
#include <cstdio>

#include "app/app.h"
#include "app/mail_commands.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/printer.h"
#include "platform/screen.h"
#include "support/support.h"
#include "support/workstation.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
PrintFileState printState;

constexpr std::size_t PrintBufferSize = 4096;
constexpr uint8_t EndOfFileMark = 26;
constexpr char Spinner[4] = {'\\', '\xB3', '/', '\xC4'};
// A slow printer holds the transfer inside the write, where the screen is not sent: the box
// is put on the terminal when it is drawn and then at this interval.
constexpr uint64_t ProgressFlushMs = 100;
uint64_t progressFlushedAtMs = 0;

void ShowProgressNow() {
  FlushScreen();
  progressFlushedAtMs = MonotonicMs();
}

void WriteOut(const std::string& bytes) {
  PrintFileState& s = printState;
  uint32_t done = 0;
  int error = Files().Write(s.handle, bytes.data(), static_cast<uint32_t>(bytes.size()), done);
  if (error == DosOk && done != bytes.size()) error = DosDiskFull;
  if (error != DosOk) RunTimeIoError(error, s.path);
}

// The print file, read through a buffer; at the end it gives the end-of-file mark.
struct PrintFileReader {
  FileHandle handle = NoHandle;
  const std::string* path = nullptr;
  std::array<uint8_t, PrintBufferSize> buffer{};
  uint32_t filled = 0, next = 0;
  bool ended = false;

  void Fill() {
    next = 0;
    filled = 0;
    const int error = Files().Read(handle, buffer.data(), PrintBufferSize, filled);
    if (error != DosOk) RunTimeIoError(error, *path);
    ended = filled == 0;
  }
  void Rewind() {
    int64_t position = 0;
    const int error = Files().Seek(handle, 0, 0, position);
    if (error != DosOk) RunTimeIoError(error, *path);
    filled = next = 0;
    ended = false;
  }
  uint8_t Read() {
    if (next == filled && !ended) Fill();
    if (ended) return EndOfFileMark;
    return buffer[next++];
  }
  bool AtEnd() {
    if (next == filled && !ended) Fill();
    return ended;
  }
};

void ShowTransferStep(int tick, int64_t sent, int64_t size) {
  GotoXY(25, 2);
  WriteText(std::string_view(&Spinner[tick / 2 - 1], 1));
  if (size > 0) {
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3ld",
                  std::lround(static_cast<double>(sent) * 100.0 / static_cast<double>(size)));
    GotoXY(25, 3);
    WriteText(percent);
  }
  if (MonotonicMs() - progressFlushedAtMs >= ProgressFlushMs) ShowProgressNow();
}
}  // namespace

PrintFileState& PrintFile() { return printState; }
void ResetPrintFile() {
  if (printState.handle != NoHandle) Files().Close(printState.handle);
  printState = PrintFileState{};
}

std::string PrintFileName() { return Config().DataDirectory + "TEMPPRNT." + TerminalNumberText(); }

bool OpenPrintFile() {
  PrintFileState& s = printState;
  s.path = PrintFileName();
  s.buffer.clear();
  FileFacts facts;
  if (Files().Facts(s.path, facts) == DosOk && !facts.isDirectory) {
    // A report left over by an earlier run of this workstation goes out first; one the
    // user stopped stays for the next try, so the new report must not overwrite it.
    if (SendPrintFile() == PrintTransfer::Stopped) return false;
  }
  const int error = Files().Create(s.path, false, s.handle);
  if (error != DosOk) RunTimeIoError(error, s.path);
  return true;
}

void PrintText(std::string_view text) {
  PrintFileState& s = printState;
  s.buffer.append(text);
  if (s.buffer.size() >= PrintBufferSize) {
    WriteOut(s.buffer);
    s.buffer.clear();
  }
}

void PrintLine(std::string_view text) {
  PrintText(text);
  PrintText("\r\n");
}

PrintTransfer ClosePrintFile() {
  PrintFileState& s = printState;
  if (!s.buffer.empty()) WriteOut(s.buffer);
  s.buffer.clear();
  const int error = Files().Close(s.handle);
  s.handle = NoHandle;
  if (error != DosOk) RunTimeIoError(error, s.path);
  return SendPrintFile();
}

PrintTransfer SendPrintFile() {
  const std::string path = PrintFileName();
  PrintFileReader reader;
  reader.path = &path;
  if (Files().Open(path, false, reader.handle) != DosOk) return PrintTransfer::NotOpened;
  FileFacts facts;
  const int64_t size = Files().HandleFacts(reader.handle, facts) == DosOk ? facts.size : 0;
  int64_t sent = 0;
  int tick = 0;

  // A copy on the stack: the transfer must be shown even when the heap is spent.
  std::array<uint8_t, ScreenBytes> saved{};
  SaveScreen(saved.data());
  PlayTone(5000, 40);
  ShowPrintProgress();
  HideCursor();
  ShowProgressNow();

  // One pass per attempt at the whole job: a printer that lost what it was sent (a
  // command that ended before the job did, or ended badly) gets it again from the start.
  bool stopped = false, delivered = false;
  for (bool again = false; !stopped && !delivered; again = true) {
    if (again) {
      reader.Rewind();
      sent = 0;
      tick = 0;
    }
    bool lost = false;
    do {
      const uint8_t ch = reader.Read();
      ++sent;
      while (!PrinterWrite(ch)) {
        stopped = !ShowPrinterError();
        lost = !stopped && PrinterJobLost();
        if (stopped || lost) break;
      }
      if (stopped || lost) break;
      ++tick;
      if (tick % 2 == 0) ShowTransferStep(tick, sent, size);
      if (tick == 8) tick = 1;
    } while (!reader.AtEnd());
    if (!stopped && !lost) {
      ShowProgressNow();
      delivered = EndPrintJob();
      if (!delivered) stopped = !ShowPrinterError();
    }
    if (!delivered) AbandonPrintJob();
  }

  const int closed = Files().Close(reader.handle);
  if (closed != DosOk) RunTimeIoError(closed, path);
  if (!stopped) {
    const int erased = Files().Delete(path);
    if (erased != DosOk) RunTimeIoError(erased, path);
  }
  RestoreScreen(saved.data());
  SetCursorShape(true);
  return stopped ? PrintTransfer::Stopped : PrintTransfer::Sent;
}

void ShowPrintProgress() {
  OpenBox(true, 26, 9, 56, 13, 0x00, 0x5F, "");
  SetTextAttr(0x5F);
  GotoXY(1, 1);
  WriteText(" Directing print information");
  GotoXY(1, 2);
  WriteText(" to terminal printer.  [ ]");
  SetTextAttr(TextAttr() & 0x77);
  GotoXY(1, 3);
  WriteText(" Percentage Transferred    %");
  SetTextAttr(TextAttr() | 0x08);
}

bool ShowPrinterError() {
  std::array<uint8_t, ScreenBytes> saved{};
  SaveScreen(saved.data());
  OpenBox(true, 20, 8, 62, 13, 0x74, 0x74, " Warning! ");
  SetTextAttr(0x71);
  GotoXY(1, 2);
  WriteText("Error occurred while printing.  Check");
  GotoXY(1, 3);
  WriteText("printer and re-try.");
  SetTextAttr(0xF4);
  GotoXY(13, 1);
  WriteText("PRINTER  ERROR");
  PlayTone(800, 200);
  Delay(70);
  PlayTone(100, 200);

  const uint8_t key = ReadKeyCode();
  RestoreScreen(saved.data());
  // Escape stops the transfer: a printer that never comes back must not hold the user.
  if (key == KeyEscape) return false;
  SetWindow(1, 1, ScreenColumns, ScreenRows);
  ShowPrintProgress();
  ShowProgressNow();
  return true;
}

}  // namespace talwyn
