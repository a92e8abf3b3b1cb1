// The common console layer: the key words as ReadKey hands them out, delays, tones, the
// screen session flag and the program's end (exit procedures, the exit echo).
#include <signal.h>

#include <cstdlib>
#include <vector>

#include "platform/console_backend.h"
#include "platform/screen.h"

namespace talwyn {
namespace {

struct ConsoleState {
  const ConsoleBackend* backend = nullptr;
  int pendingScan = -1;               // second half of an extended key
  std::vector<ExitProc> exitProcs;
  std::string exitEcho;
  bool exitThrows = false;
};

ConsoleState& State() {
  // Never destroyed: exit procedures may still run while statics are torn down.
  static ConsoleState& state = *new ConsoleState;
  return state;
}

volatile sig_atomic_t FinishDepth = 0;

}  // namespace

bool ProgramFinishing() { return FinishDepth > 0; }

const ConsoleBackend& CurrentBackend() {
  ConsoleState& s = State();
  if (!s.backend) s.backend = &VirtualBackend();
  return *s.backend;
}

void InstallBackend(const ConsoleBackend& backend) {
  State().backend = &backend;
  State().pendingScan = -1;
}

void ResetConsoleState() {
  ConsoleState& s = State();
  s.pendingScan = -1;
  s.exitProcs.clear();
  s.exitEcho.clear();
}

bool KeyPressed() {
  if (State().pendingScan >= 0) return true;
  FlushScreen();
  return CurrentBackend().KeyWaiting();
}

uint8_t ReadKey() {
  ConsoleState& s = State();
  if (s.pendingScan >= 0) {
    uint8_t scan = static_cast<uint8_t>(s.pendingScan);
    s.pendingScan = -1;
    return scan;
  }
  FlushScreen();
  KeyWord key = CurrentBackend().TakeKey();
  if (key.ch == 0) s.pendingScan = key.scan;
  return key.ch;
}

void Delay(int ms) {
  FlushScreen();
  if (ms > 0) CurrentBackend().Delay(ms);
}

uint64_t MonotonicMs() { return CurrentBackend().MonotonicMs(); }
void Sound(int hz) { CurrentBackend().Sound(hz); }
void NoSound() { CurrentBackend().NoSound(); }
void RingBell() { CurrentBackend().Bell(); }

void BeginScreenSession() { CurrentBackend().BeginSession(); }
void EndScreenSession() { CurrentBackend().EndSession(); }
bool InScreenSession() { return CurrentBackend().InSession(); }

void ExitEcho(std::string_view text) { State().exitEcho.append(text); }

void AddExitProc(ExitProc proc) {
  if (proc) State().exitProcs.push_back(proc);
}

void FinishProgram() {
  ConsoleState& s = State();
  struct DepthGuard {          // also when a test's nested ExitProgram throws through here
    DepthGuard() { FinishDepth = FinishDepth + 1; }
    ~DepthGuard() { FinishDepth = FinishDepth - 1; }
  } guard;
  // Taken off the list before it runs: a procedure that ends the program itself, or a
  // signal arriving meanwhile, never runs the same procedure twice.
  while (!s.exitProcs.empty()) {
    ExitProc proc = s.exitProcs.back();
    s.exitProcs.pop_back();
    proc();
  }
  CurrentBackend().EndSession();
  if (!s.exitEcho.empty()) {
    std::string echo;
    echo.swap(s.exitEcho);
    CurrentBackend().WriteEcho(echo);
  }
}

void ExitProgram(int code) {
  FinishProgram();
  if (State().exitThrows) throw ProgramExit{code};
  std::exit(code);
}

void EndProgramOnSignal(int sig) {
  static volatile sig_atomic_t ending = 0;
  if (!ending) {
    ending = 1;
    FinishProgram();
  }
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void SetExitThrows(bool throws) { State().exitThrows = throws; }

}  // namespace talwyn
