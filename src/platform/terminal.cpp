// The terminal backend: raw mode and the alternate screen for the screen session, the cell
// screen drawn at the terminal's top left, keys through the decoder, real delays, and the
// terminal given back on every way out (normal end, ExitProgram, terminating signals,
// crashes).
//
// Signals: a terminating signal that arrives while the program waits (for a key or in a
// delay) only wakes the wait, which then ends the program in ordinary context; one that
// arrives while the program is busy ends it from the handler, as DOS's Ctrl+Break would.
// Crash signals restore the terminal and hand the signal on to its previous action.
//
// Size: while the terminal is smaller than 80 x 25 it shows only a notice saying so, and
// keys wait in the queue; once it is large enough again the screen is drawn whole and the
// keys are handed out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/console_backend.h"
#include "platform/keydecoder.h"
#include "platform/printer.h"
#include "platform/screen.h"
#include "platform/terminal_render.h"

namespace talwyn {
namespace {

constexpr int InFd = 0, OutFd = 1;

// Entering: alternate screen (saves the user's screen and cursor), no autowrap.
constexpr char EnterSequence[] = "\x1b[?1049h\x1b[?7l";
// Leaving: plain attributes, cursor shown in its usual shape, autowrap back, the user's
// screen and cursor back.
constexpr char LeaveSequence[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l";
constexpr char LeaveWithShapeSequence[] = "\x1b[0m\x1b[?25h\x1b[0 q\x1b[?7h\x1b[?1049l";

struct TerminalState {
  bool installed = false;
  bool outIsTerminal = false;
  bool rawApplied = false;
  termios saved{};
  termios raw{};
  TerminalFrame frame;
  bool tooSmall = false;       // the terminal cannot show the screen: the notice instead
  bool noticeShown = false;
  bool monochrome = false;
  KeyDecoder decoder;
  std::deque<KeyWord> keys;
  uint64_t lastToldMs = 0;
  int wake[2] = {-1, -1};
  std::string out;
  struct sigaction previous[NSIG] = {};
};

TerminalState& State() {
  // Never destroyed: exit procedures may still run while statics are torn down.
  static TerminalState& state = *new TerminalState;
  return state;
}

// Shared with the signal handlers.
volatile sig_atomic_t InSessionFlag = 0;
volatile sig_atomic_t Resized = 0;
volatile sig_atomic_t Waiting = 0;
volatile sig_atomic_t PendingEnd = 0;
volatile sig_atomic_t Ending = 0;

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;             // the terminal is gone; nothing more to tell it
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Wake() {
  int fd = State().wake[1];
  if (fd >= 0) {
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
}

// Async-signal-safe: gives the user's terminal back.
void RestoreTerminalNow() {
  if (!InSessionFlag) return;
  InSessionFlag = 0;
  TerminalState& s = State();
  if (s.outIsTerminal) {
    if (s.frame.shapes) WriteAll(OutFd, LeaveWithShapeSequence, sizeof LeaveWithShapeSequence - 1);
    else WriteAll(OutFd, LeaveSequence, sizeof LeaveSequence - 1);
  }
  if (s.rawApplied) tcsetattr(InFd, TCSANOW, &s.saved);
}

// Async-signal-safe: takes the terminal again after a stop.
void ReenterTerminalNow() {
  TerminalState& s = State();
  if (s.outIsTerminal) WriteAll(OutFd, EnterSequence, sizeof EnterSequence - 1);
  if (s.rawApplied) tcsetattr(InFd, TCSANOW, &s.raw);
  InSessionFlag = 1;
  Resized = 1;
  Wake();
}

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// --- Signals -----------------------------------------------------------------------------

void OnEndSignal(int sig) {
  if (Ending || ProgramFinishing()) return;    // already on the way out
  if (Waiting) {
    PendingEnd = sig;
    Wake();
    return;
  }
  Ending = 1;
  EndProgramOnSignal(sig);
}

void OnCrashSignal(int sig, siginfo_t* info, void*) {
  RestoreTerminalNow();
  KillPrinterCommandNow();   // no exit procedure runs after a crash
  sigaction(sig, &State().previous[sig], nullptr);
  // A fault of the program's own making happens again when the handler returns, now under
  // the previous action; a signal sent by someone is sent again.
  if (info && info->si_code <= 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
}

void OnResize(int) {
  Resized = 1;
  Wake();
}

void OnStop(int) {
  int saved = errno;
  bool wasInSession = InSessionFlag;
  RestoreTerminalNow();
  signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTSTP);                         // stopped here until continued
  struct sigaction action{};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTSTP, &action, nullptr);
  if (wasInSession) ReenterTerminalNow();
  errno = saved;
}

void OnContinue(int) {
  int saved = errno;
  TerminalState& s = State();
  if (InSessionFlag && s.rawApplied) tcsetattr(InFd, TCSANOW, &s.raw);
  Resized = 1;
  Wake();
  errno = saved;
}

void Handle(int sig, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, &State().previous[sig]);
}

void HandleCrash(int sig) {
  struct sigaction action{};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, &State().previous[sig]);
}

void EndIfSignalled() {
  if (PendingEnd && !Ending) {
    Ending = 1;
    EndProgramOnSignal(PendingEnd);
  }
}

// --- Keys --------------------------------------------------------------------------------

void Take(const DecodeAnswer& answer) {
  if (answer.kind != DecodeKind::Key) return;
  for (int i = 0; i < answer.count; ++i) State().keys.push_back(answer.keys[i]);
}

void TellQuietTime() {
  TerminalState& s = State();
  if (!KeyDecoderPending(s.decoder)) return;
  uint64_t now = NowMs();
  Take(DecodeTimePassed(s.decoder, static_cast<int>(now - s.lastToldMs)));
  s.lastToldMs = now;
}

void KeyboardGone() {
  // No more keys can come (the terminal hung up, or the input ended): as a hangup.
  if (!Ending) {
    Ending = 1;
    EndProgramOnSignal(SIGHUP);
  }
}

// Waits up to timeoutMs (-1: no limit) for a wake-up or, when keyboard is set, for input,
// and decodes what came.
void WaitInput(int timeoutMs, bool keyboard) {
  TerminalState& s = State();
  pollfd fds[2] = {{s.wake[0], POLLIN, 0}, {InFd, POLLIN, 0}};
  Waiting = 1;
  int n = PendingEnd ? 0 : poll(fds, keyboard ? 2 : 1, timeoutMs);
  Waiting = 0;
  if (n > 0 && (fds[0].revents & POLLIN)) {
    char drain[64];
    while (read(s.wake[0], drain, sizeof drain) > 0) {}
  }
  EndIfSignalled();
  if (n > 0 && keyboard && fds[1].revents) {
    uint8_t bytes[128];
    ssize_t got = (fds[1].revents & POLLNVAL) ? 0 : read(InFd, bytes, sizeof bytes);
    if (got > 0) {
      for (ssize_t i = 0; i < got; ++i) Take(DecodeByte(s.decoder, bytes[i]));
      s.lastToldMs = NowMs();
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      KeyboardGone();
    }
  }
}

// --- The backend -------------------------------------------------------------------------

void ReadTerminalSize() {
  TerminalState& s = State();
  winsize size{};
  s.tooSmall = ioctl(OutFd, TIOCGWINSZ, &size) == 0 && TerminalTooSmall(size.ws_col, size.ws_row);
  s.noticeShown = false;
}

void TerminalFlush() {
  TerminalState& s = State();
  if (!InSessionFlag || !s.outIsTerminal) return;
  if (Resized) {
    Resized = 0;
    s.frame.valid = false;
    ReadTerminalSize();
  }
  if (s.tooSmall) {
    if (!s.noticeShown) {
      s.out.clear();
      RenderSizeNotice(s.frame, s.out);
      WriteAll(OutFd, s.out.data(), s.out.size());
      s.noticeShown = true;
    }
    return;
  }
  TextWindowRect w = CurrentWindow();
  int start, end;
  CursorLines(start, end);
  CursorView cursor = CursorViewOf(w.x1 + WhereX() - 1, w.y1 + WhereY() - 1, start, end);
  s.out.clear();
  RenderFrame(s.frame, ScreenImage(), s.monochrome, cursor, s.out);
  if (!s.out.empty()) WriteAll(OutFd, s.out.data(), s.out.size());
}

bool TerminalKeyWaiting() {
  TerminalState& s = State();
  if (s.keys.empty()) WaitInput(0, true);
  if (s.keys.empty()) TellQuietTime();
  return !s.tooSmall && !s.keys.empty();
}

KeyWord TerminalTakeKey() {
  TerminalState& s = State();
  for (;;) {
    TerminalFlush();   // also takes in a new size
    if (!s.tooSmall && !s.keys.empty()) break;
    int timeout = -1;
    if (KeyDecoderPending(s.decoder)) {
      int waited = static_cast<int>(NowMs() - s.lastToldMs) + s.decoder.quietMs;
      timeout = waited >= s.decoder.escapeDelayMs ? 0 : s.decoder.escapeDelayMs - waited;
    }
    WaitInput(timeout, true);
    TellQuietTime();
  }
  KeyWord key = s.keys.front();
  s.keys.pop_front();
  return key;
}

void TerminalDelay(int ms) {
  uint64_t deadline = NowMs() + static_cast<uint64_t>(ms);
  for (;;) {
    uint64_t now = NowMs();
    if (now >= deadline) return;
    WaitInput(static_cast<int>(deadline - now), false);
    if (Resized) TerminalFlush();
  }
}

uint64_t TerminalMonotonic() { return NowMs(); }
void TerminalSound(int) {}
void TerminalNoSound() {}

void TerminalBell() { WriteAll(OutFd, "\a", 1); }

void TerminalBegin() {
  TerminalState& s = State();
  if (InSessionFlag) return;
  s.outIsTerminal = isatty(OutFd) == 1;
  s.monochrome = VideoMode() == 7;
  const char* term = std::getenv("TERM");
  s.frame = TerminalFrame{};
  s.frame.shapes = !(term && std::strcmp(term, "linux") == 0);
  ResetKeyDecoder(s.decoder, EscapeDelayFromEnvironment());
  s.keys.clear();
  s.rawApplied = false;
  if (isatty(InFd) && tcgetattr(InFd, &s.saved) == 0) {
    s.raw = s.saved;
    s.raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXON | IXOFF);
    s.raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Keys reach the program as typed, every Ctrl letter included: Ctrl+C is a command
    // key of the browser and the line editor (page down), Ctrl+Z and Ctrl+\ are keys too.
    // A SIGINT sent from outside still ends the program cleanly.
    s.raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
    s.raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    s.raw.c_cflag |= CS8;
    s.raw.c_cc[VMIN] = 1;
    s.raw.c_cc[VTIME] = 0;
    s.rawApplied = true;
  }
  std::fflush(stdout);
  InSessionFlag = 1;           // from here on every way out restores
  if (s.rawApplied) tcsetattr(InFd, TCSANOW, &s.raw);
  if (s.outIsTerminal) WriteAll(OutFd, EnterSequence, sizeof EnterSequence - 1);
  ReadTerminalSize();
}

void TerminalEnd() { RestoreTerminalNow(); }
bool TerminalInSession() { return InSessionFlag != 0; }

int TerminalVideoMode() {
  if (isatty(OutFd) != 1) return NoTextMode;
  winsize size{};
  if (ioctl(OutFd, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 && size.ws_row != 0 &&
      (size.ws_col < ScreenColumns || size.ws_row < ScreenRows)) {
    return NoTextMode;
  }
  const char* noColour = std::getenv("NO_COLOR");
  return noColour && *noColour ? 7 : 3;
}

bool TerminalTextToCells() { return InSessionFlag != 0; }
// Anything the program printed through C stdio goes out first, so the order holds.
void TerminalRawText(std::string_view bytes) {
  std::fflush(stdout);
  WriteAll(OutFd, bytes.data(), bytes.size());
}

void TerminalEcho(const std::string& text) {
  std::fflush(stdout);
  WriteAll(OutFd, text.data(), text.size());
}

constexpr ConsoleBackend Backend = {
    TerminalFlush, TerminalKeyWaiting, TerminalTakeKey, TerminalDelay, TerminalMonotonic,
    TerminalSound, TerminalNoSound, TerminalBell, TerminalBegin, TerminalEnd,
    TerminalInSession, TerminalVideoMode, TerminalTextToCells, TerminalRawText, TerminalEcho,
};

void AtProgramEnd() {
  if (&CurrentBackend() == &Backend) FinishProgram();
}

}  // namespace

void InstallTerminalConsole() {
  InstallBackend(Backend);
  TerminalState& s = State();
  if (s.installed) return;
  s.installed = true;
  if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) s.wake[0] = s.wake[1] = -1;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) Handle(sig, OnEndSignal);
  for (int sig : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) HandleCrash(sig);
  Handle(SIGWINCH, OnResize);
  Handle(SIGTSTP, OnStop);
  Handle(SIGCONT, OnContinue);
  std::atexit(AtProgramEnd);
}

}  // namespace talwyn
