// The tmux driver and the command timer of the program-level bench.
#include "terminal_driver.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

// Drives a program inside a private tmux server by running one short tmux command per action. Tmux
// adds the socket name to the arguments, and RunCommand spawns the process, collects its output if
// asked, and reaps it. StartTerminal must come first, as the other terminal calls rely on the
// socket name it stores. The waits capture the screen repeatedly until a condition holds or time
// runs out.
extern char** environ;

namespace talwyn::bench {
namespace {

std::vector<std::string> Tmux(const Terminal& t, std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-L", t.socket});
  return args;
}

std::string TmuxOutput(const Terminal& t, std::vector<std::string> args) {
  std::string out;
  RunCommand(Tmux(t, std::move(args)), nullptr, &out);
  return out;
}

}  // namespace

// Inside single quotes sh treats nothing as special, so only the quote itself needs care: close,
// escaped quote, reopen. it's becomes 'it'\''s', and an empty string becomes ''.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int RunCommand(const std::vector<std::string>& argv, double* seconds, std::string* output) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which must stay unchanged during the call. argv needs at
  // least the program name.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipeEnds[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2 stay
  // open.
  if (output && pipe2(pipeEnds, O_CLOEXEC) != 0) return 127;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    // The parent's write end must go before reading, or the read would never see end of file.
    close(pipeEnds[1]);
    if (spawned == 0) {
      char buffer[8192];
      // The pipe is drained before waitpid: a child blocked on a full pipe would never exit.
      for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output->append(buffer, static_cast<size_t>(n));
      }
    }
    close(pipeEnds[0]);
  }
  if (spawned != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool StartTerminal(Terminal& t, const std::string& socket, const std::string& directory,
                   const std::string& command) {
  t.socket = socket;
  // The echo reports the command's status, and the sleep keeps the window open so that the last
  // screen can still be read.
  const std::string line = command + "; echo \"COMMAND ENDED $?\"; exec sleep 86400";
  // An empty configuration keeps the user's tmux settings out, and -d returns without attaching to
  // the window.
  const int status = RunCommand(Tmux(t, {"-f", "/dev/null", "new-session", "-d", "-s", "bench",
                                         "-x", "80", "-y", "25", "-c", directory,
                                         "sh -c " + ShellQuote(line)}));
  t.started = status == 0;
  if (t.started) {
    t.socketPath = TmuxOutput(t, {"display-message", "-p", "-t", "bench", "#{socket_path}"});
    while (!t.socketPath.empty() && t.socketPath.back() == '\n') t.socketPath.pop_back();
  }
  return t.started;
}

void StopTerminal(Terminal& t) {
  if (t.started) RunCommand(Tmux(t, {"kill-server"}));
  if (!t.socketPath.empty()) {
    // With an error code, a socket file that is already gone does not throw.
    std::error_code ec;
    std::filesystem::remove(t.socketPath, ec);
  }
  t.socketPath.clear();
  t.started = false;
}

std::string Screen(const Terminal& t) { return TmuxOutput(t, {"capture-pane", "-p", "-t", "bench"}); }

void SendKey(const Terminal& t, const std::string& key) {
  RunCommand(Tmux(t, {"send-keys", "-t", "bench", key}));
}

// With -l the text is not looked up as a key name: "Enter" types five letters.
void SendText(const Terminal& t, const std::string& text) {
  RunCommand(Tmux(t, {"send-keys", "-t", "bench", "-l", text}));
}

bool WaitForScreen(const Terminal& t, const std::function<bool(const std::string&)>& shown,
                   double limitSeconds, Clock::time_point* seenAt) {
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(limitSeconds));
  // There is no pause between reads; each tmux run sets the pace. The limit is checked only
  // between reads, so a wait can overrun by one, and a limit of 0 reads nothing.
  while (Clock::now() < end) {
    const std::string screen = Screen(t);
    // Taken before shown runs, so the time spent checking the text is not counted.
    const Clock::time_point readAt = Clock::now();
    if (shown(screen)) {
      if (seenAt) *seenAt = readAt;
      return true;
    }
  }
  return false;
}

// Rows are separated by line ends in the capture, so text that wraps onto the next row is not
// found.
bool WaitForText(const Terminal& t, const std::string& text, double limitSeconds) {
  return WaitForScreen(
      t, [&](const std::string& s) { return s.find(text) != std::string::npos; }, limitSeconds);
}

}  // namespace talwyn::bench
