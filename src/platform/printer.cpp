// The printer LPT1 over a device, a file or a piped command, written without blocking.
#include "platform/printer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/machine.h"

extern char** environ;

namespace talwyn {
namespace {

// A command's group is asked to end, and given this long before it is made to.
constexpr int GroupEndGraceMs = 500;
constexpr int ReapLimitMs = 2000;
constexpr int PollStepMs = 5;

// Set once the state is made: a crash handler reads it there and never makes it itself.
PrinterState* madeState = nullptr;

PrinterState& State() {
  // Never destroyed: the exit procedure may still run while statics are torn down.
  static PrinterState& state = *(madeState = new PrinterState);
  return state;
}

int64_t RealMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void PauseMs(int ms) {
  timespec pause{0, static_cast<long>(ms) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// True when the command's leader has ended. Waited for without taking it away, so that
// its process id, the group's, stays reserved while the group is ended.
bool LeaderEnded(int pid) {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;   // ended, or not ours any more
}

// Takes the ended leader away; its status, or -1 when it could not be had.
int ReapLeader(int pid) {
  int status = 0;
  int r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid ? status : -1;
}

// Ends the command's whole process group: asked first, then made to. Safe in a signal
// handler (the program's end may come from one).
void EndCommandGroup() {
  PrinterState& s = State();
  if (s.command <= 0) return;
  const int pid = s.command;
  kill(-pid, SIGTERM);
  if (!s.commandReaped) {
    for (int waited = 0; waited < GroupEndGraceMs && !LeaderEnded(pid); waited += PollStepMs)
      PauseMs(PollStepMs);
  }
  kill(-pid, SIGKILL);
  if (!s.commandReaped) {
    for (int waited = 0; waited < ReapLimitMs && ReapLeader(pid) < 0 && !LeaderEnded(pid);
         waited += PollStepMs)
      PauseMs(PollStepMs);
    ReapLeader(pid);
  }
  s.command = 0;
  s.commandReaped = false;
}

void CloseDevice() {
  PrinterState& s = State();
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

// The command runs under sh with its standard input reading from a pipe, in a process
// group of its own, with the signals a shell would give it; the terminal is ours, so the
// command's own output goes nowhere.
bool StartCommand(const std::string& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCHLD})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  char shell[] = "/bin/sh", dashC[] = "-c";
  std::string text = command;
  char* argv[] = {shell, dashC, text.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, shell, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[0]);
  if (error != 0) {
    close(fds[1]);
    return false;
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  PrinterState& s = State();
  s.fd = fds[1];
  s.command = pid;
  s.commandReaped = false;
  return true;
}

bool OpenDevice() {
  PrinterState& s = State();
  if (s.fd >= 0) return true;
  // A command left from a job that failed is ended before the next one starts.
  EndCommandGroup();
  s.jobLost = false;
  const std::string target = PrinterTarget();
  if (target[0] == '|') return StartCommand(target.substr(1));
  // A file named by TALWYN_PRINTER is made when missing; a device never is.
  int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_APPEND;
  if (target.rfind("/dev/", 0) != 0 && target != s.defaultDevice) flags |= O_CREAT;
  int fd;
  do {
    fd = open(target.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  s.fd = fd;
  return true;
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

// The full path of an executable file of that name in a PATH directory, or "".
std::string FindOnPath(const std::string& name) {
  const std::string path = GetEnvironment("PATH");
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path.find(':', from);
    std::string candidate =
        path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (candidate.empty()) candidate.push_back('.');   // an empty entry: the current one
    candidate.push_back('/');
    candidate.append(name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted(1, '\'');
  for (char c : text) {
    if (c == '\'') quoted.append("'\\''");
    else quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

void ClosePrinterAtExit() { ClosePrinter(); }

}  // namespace

PrinterState& Printer() { return State(); }

void ResetPrinter() {
  AbandonPrintJob();
  PrinterState& s = State();
  s.timeoutMs = DefaultPrinterTimeoutMs;
  s.writeProc = nullptr;
  s.defaultDevice = "/dev/lp0";
}

std::string PrinterTarget() {
  const std::string target = GetEnvironment("TALWYN_PRINTER");
  if (!target.empty()) return target;
  const std::string& device = State().defaultDevice;
  struct stat st;
  if (stat(device.c_str(), &st) == 0) return device;
  const std::string spooler = FindOnPath("lp");
  if (spooler.empty()) return device;
  std::string command(1, '|');
  command.append(ShellQuoted(spooler));
  return command;
}

void KillPrinterCommandNow() {
  const int pid = madeState ? madeState->command : 0;
  if (pid > 0) kill(-pid, SIGKILL);
}

void OpenPrinter() {
  static bool registered = false;
  if (!registered) AddExitProc(ClosePrinterAtExit);
  registered = true;
}

bool PrinterWrite(uint8_t ch) {
  PrinterState& s = State();
  if (s.writeProc) return s.writeProc(ch);
  if (s.jobLost) return false;   // nothing sent now would be printed
  if (!OpenDevice()) return false;
  const int64_t until = RealMs() + s.timeoutMs;
  for (;;) {
    int error = 0;
    if (WriteQuietly(s.fd, ch, error) == 1) return true;
    if (error != EAGAIN && error != 0) {
      CloseDevice();
      // A device that failed is opened afresh for the next try; a command that stopped
      // reading took part of the job with it.
      if (s.command > 0) s.jobLost = true;
      return false;
    }
    const int64_t left = until - RealMs();
    if (left <= 0) return false;  // busy: the same character is offered again later
    pollfd p{s.fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
}

bool PrinterJobLost() { return State().jobLost; }

bool EndPrintJob() {
  PrinterState& s = State();
  if (s.writeProc) return true;
  CloseDevice();
  if (s.command <= 0) return !s.jobLost;
  const int pid = s.command;
  const int64_t until = RealMs() + s.timeoutMs;
  int status = ReapLeader(pid);
  while (status < 0 && RealMs() < until) {
    PauseMs(PollStepMs);
    status = ReapLeader(pid);
  }
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    s.command = 0;
    s.commandReaped = false;
    return !s.jobLost;
  }
  // Failed, killed or still running: the group is ended when the job is given up.
  s.commandReaped = status >= 0;
  s.jobLost = true;
  return false;
}

void AbandonPrintJob() {
  PrinterState& s = State();
  CloseDevice();
  EndCommandGroup();
  s.jobLost = false;
}

void ClosePrinter() { AbandonPrintJob(); }

void InstallPrinterOutput(PrinterWriteProc proc) { State().writeProc = proc; }

}  // namespace talwyn
