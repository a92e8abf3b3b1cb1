// The printer LPT1. TALWYN_PRINTER names the device or file the output goes to, or, when it
// begins with '|', a command the output is piped into (for example "|lp"). Unset or empty,
// it is /dev/lp0 where that device exists, otherwise the system spooler lp where it is on
// the PATH, otherwise /dev/lp0 all the same (and every character is the printer error).
//
// The device is opened at the first character of a print job and written without blocking:
// a character that cannot be written, or is not taken within PrinterTimeoutMs, is a printer
// error, and the caller may send the same character again. A plain file named by
// TALWYN_PRINTER is appended to (created when missing, except under /dev/), so a file
// captures every job sent to it.
//
// A piped command runs in a process group of its own, and its end is part of the job:
// EndPrintJob gives it the end of its input and waits, up to the timeout, for it to exit.
// A command that exits with a status other than 0, is killed, or still runs then has lost
// the job, as has one that stops reading before the job's end (PrinterJobLost): the job must
// be sent again from its first character, after AbandonPrintJob has ended the command's
// process group. The program's end ends that group too.
#pragma once
#include <cstdint>
#include <string>

namespace talwyn {

constexpr int DefaultPrinterTimeoutMs = 3000;

// Tests may replace the device with a procedure: true when the character was taken.
using PrinterWriteProc = bool (*)(uint8_t ch);

struct PrinterState {
  int fd = -1;                 // the open device or the pipe into the command
  int command = 0;             // process (and process group) id of the piped command
  bool commandReaped = false;  // its leader has been waited for; the group may live on
  bool jobLost = false;        // what was sent of this job will not be printed
  int timeoutMs = DefaultPrinterTimeoutMs;
  PrinterWriteProc writeProc = nullptr;
  std::string defaultDevice = "/dev/lp0";   // the parallel port looked for when unset
};
PrinterState& Printer();
// Ends any command, closes the device and forgets any replacement (for tests).
void ResetPrinter();

// What the printer is now: TALWYN_PRINTER, or the default choice above (a command is given
// with its leading '|').
std::string PrinterTarget();

// Prepares LPT1 at program start: nothing is opened yet (an absent printer must not stop
// the program); the device is closed, and a command's group ended, at every program end.
void OpenPrinter();
// Sends one character; false is the printer error (the device could not be opened, the
// write failed, or it did not complete within the timeout).
bool PrinterWrite(uint8_t ch);
// After a printer error: true when the job must begin again from its first character.
bool PrinterJobLost();
// Ends a print job: the device is closed; a piped command is waited for. False is the
// printer error, and the job is then lost.
bool EndPrintJob();
// Gives a job up: the device is closed and a command's process group ended. The next
// character begins a new job.
void AbandonPrintJob();
// Closes everything (program end).
void ClosePrinter();
// A crash: the command's process group is killed at once, without waiting. Safe in a
// signal handler.
void KillPrinterCommandNow();

// Replaces the device for tests; nullptr gives the device back.
void InstallPrinterOutput(PrinterWriteProc proc);

}  // namespace talwyn
