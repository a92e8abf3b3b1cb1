// The table of operations a console backend gives (terminal or virtual), and the pieces
// of the common console layer that backends call back into.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace talwyn {

struct ConsoleBackend {
  void (*Flush)();                    // show the changed cells and the cursor
  bool (*KeyWaiting)();               // never waits
  KeyWord (*TakeKey)();               // waits for a key
  void (*Delay)(int ms);
  uint64_t (*MonotonicMs)();
  void (*Sound)(int hz);
  void (*NoSound)();
  void (*Bell)();
  void (*BeginSession)();
  void (*EndSession)();
  bool (*InSession)();
  int (*DetectVideoMode)();
  bool (*TextToCells)();              // false: ordinary text output goes to RawText
  void (*RawText)(std::string_view bytes);
  void (*WriteEcho)(const std::string& text);   // the exit echo, after the restore
};

const ConsoleBackend& CurrentBackend();
void InstallBackend(const ConsoleBackend& backend);
const ConsoleBackend& VirtualBackend();

// Runs the exit procedures still registered (each once), leaves the screen session and
// writes the exit echo. Every way out of the program goes through it.
void FinishProgram();
// True while FinishProgram runs: a terminating signal then changes nothing.
bool ProgramFinishing();
// Ends the program for a terminating signal: FinishProgram, then the signal is raised
// again with its default action.
[[noreturn]] void EndProgramOnSignal(int sig);
// Resets the common console state (pending scan code, exit procedures, echo).
void ResetConsoleState();

}  // namespace talwyn
