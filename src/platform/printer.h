// The printer LPT1. TALWYN_PRINTER names the device or file the output goes to, or, when it
// begins with '|', a command the output is piped into (for example "|lp"); unset or empty it
// is /dev/lp0. The device is opened at the first character of a print job and written
// without blocking: a character that cannot be written, or is not taken within
// PrinterTimeoutMs, is a printer error, and the caller may send the same character again.
// EndPrintJob closes the device, so a piped command gets the end of its input and prints.
// A plain file named by TALWYN_PRINTER is appended to (created when missing, except under
// /dev/), so a file captures every job sent to it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talwyn {

constexpr int DefaultPrinterTimeoutMs = 3000;

// Tests may replace the device with a procedure: true when the character was taken.
using PrinterWriteProc = bool (*)(uint8_t ch);

struct PrinterState {
  int fd = -1;                 // the open device or the pipe into the command
  int child = 0;               // process id of the piped command, 0 when none
  std::vector<int> finishing;  // commands given their end of input, not yet ended
  int timeoutMs = DefaultPrinterTimeoutMs;
  PrinterWriteProc writeProc = nullptr;
};
PrinterState& Printer();
// Closes the device and forgets any replacement procedure (for tests).
void ResetPrinter();

// What TALWYN_PRINTER names now ("/dev/lp0" when unset or empty).
std::string PrinterTarget();

// Prepares LPT1 at program start: nothing is opened yet (an absent printer must not stop
// the program); the device is closed again at every program end.
void OpenPrinter();
// Sends one character; false is the printer error (the device could not be opened, the
// write failed, or it did not complete within the timeout).
bool PrinterWrite(uint8_t ch);
// Ends a print job: the device is closed; a piped command is given a few seconds to end.
void EndPrintJob();
// Closes everything (program end).
void ClosePrinter();

// Replaces the device for tests; nullptr gives the device back.
void InstallPrinterOutput(PrinterWriteProc proc);

}  // namespace talwyn
