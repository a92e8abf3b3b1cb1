// The printer LPT1 over a device, a file or a piped command, written without blocking.
#include "platform/printer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/machine.h"

namespace talwyn {
namespace {

PrinterState& State() {
  // Never destroyed: the exit procedure may still run while statics are torn down.
  static PrinterState& state = *new PrinterState;
  return state;
}

int64_t RealMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Gives an ended command back to the system; true when it has ended.
bool Reaped(int pid, bool wait) {
  int status = 0;
  int r;
  do {
    r = waitpid(pid, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;  // ended, or not ours any more
}

void ReapFinished() {
  std::vector<int>& list = State().finishing;
  std::vector<int> still;
  for (int pid : list)
    if (!Reaped(pid, false)) still.push_back(pid);
  list.swap(still);
}

// Starts the command with its standard input reading from a pipe; the terminal is ours, so
// the command's own output goes nowhere.
bool StartCommand(const std::string& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    dup2(fds[0], 0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  State().fd = fds[1];
  State().child = pid;
  return true;
}

bool OpenDevice() {
  PrinterState& s = State();
  if (s.fd >= 0) return true;
  ReapFinished();
  const std::string target = PrinterTarget();
  if (target[0] == '|') return StartCommand(target.substr(1));
  int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_APPEND;
  if (target.rfind("/dev/", 0) != 0) flags |= O_CREAT;
  int fd;
  do {
    fd = open(target.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  s.fd = fd;
  return true;
}

// The device is closed; a command is left to finish on its own, and reaped later.
void CloseDevice(int waitMs) {
  PrinterState& s = State();
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  if (s.child > 0) {
    const int pid = s.child;
    s.child = 0;
    const int64_t until = RealMs() + waitMs;
    bool ended = Reaped(pid, false);
    while (!ended && RealMs() < until) {
      timespec pause{0, 10 * 1000000};
      nanosleep(&pause, nullptr);
      ended = Reaped(pid, false);
    }
    if (!ended) s.finishing.push_back(pid);
  }
}

// One write that cannot raise SIGPIPE: a command that has ended is a printer error.
ssize_t WriteQuietly(int fd, uint8_t ch, int& error) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ssize_t n;
  do {
    n = write(fd, &ch, 1);
  } while (n < 0 && errno == EINTR);
  error = n < 0 ? errno : 0;
  if (error == EPIPE) {
    timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return n;
}

void ClosePrinterAtExit() { ClosePrinter(); }

}  // namespace

PrinterState& Printer() { return State(); }

void ResetPrinter() {
  CloseDevice(0);
  PrinterState& s = State();
  s.timeoutMs = DefaultPrinterTimeoutMs;
  s.writeProc = nullptr;
}

std::string PrinterTarget() {
  std::string target = GetEnvironment("TALWYN_PRINTER");
  return target.empty() ? "/dev/lp0" : target;
}

void OpenPrinter() {
  static bool registered = false;
  if (!registered) AddExitProc(ClosePrinterAtExit);
  registered = true;
}

bool PrinterWrite(uint8_t ch) {
  PrinterState& s = State();
  if (s.writeProc) return s.writeProc(ch);
  if (!OpenDevice()) return false;
  const int64_t until = RealMs() + s.timeoutMs;
  for (;;) {
    int error = 0;
    if (WriteQuietly(s.fd, ch, error) == 1) return true;
    if (error != EAGAIN && error != 0) {
      // A device that failed is opened afresh for the next try.
      CloseDevice(0);
      return false;
    }
    const int64_t left = until - RealMs();
    if (left <= 0) return false;  // busy: the same character is offered again later
    pollfd p{s.fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
}

void EndPrintJob() { CloseDevice(State().timeoutMs); }

void ClosePrinter() {
  CloseDevice(0);
  ReapFinished();
}

void InstallPrinterOutput(PrinterWriteProc proc) { State().writeProc = proc; }

}  // namespace talwyn
