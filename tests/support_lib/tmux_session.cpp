// The tmux session helpers.
#include "support_lib/tmux_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace talwyn {
namespace {

// Runs tmux by building shell command lines and reading back what they print. The helpers for
// keys, text and capture pass through RunTmux, which picks the session's own server by its socket,
// and then through CommandOutput. The waits capture the pane repeatedly until a text appears or
// disappears. Values put into a command go through ShellQuote, except the key names and the
// argument string of RunTmux, which reach the shell as they are.
std::string TargetOption(const std::string& target) {
  return target.empty() ? std::string() : "-t " + ShellQuote(target) + " ";
}

bool WaitForPane(const TmuxSession& session, const std::string& target, const std::string& text,
                 int seconds, bool shown) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // One comparison serves both waits: with shown false, it succeeds once the text is not found.
    // The pane is read before the clock, so even a limit of 0 seconds gets one look.
    if ((CapturePane(session, target).find(text) != std::string::npos) == shown) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The exit status is dropped, and a pipe that cannot be opened gives an empty string, just as a
// silent command does.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

void StartTmuxSession(TmuxSession& session, const std::string& socket,
                      const std::string& directory, const std::string& name) {
  session.socket = socket;
  const std::string named = name.empty() ? std::string() : "-s " + ShellQuote(name) + " ";
  // The empty configuration file keeps the user's tmux settings out, and -d is needed because the
  // test has no terminal to attach. The fixed prompt and size give waits and captures a known
  // screen.
  RunTmux(session, "-f /dev/null new-session -d " + named + "-x 80 -y 25 -c " +
                       ShellQuote(directory) + " \"env PS1='$ ' TERM=screen sh\"");
  session.started = true;
}

// Clearing the flag makes a second call do nothing.
void StopTmuxSession(TmuxSession& session) {
  if (session.started) RunTmux(session, "kill-server");
  session.started = false;
}

void RemoveWhenReleased(const std::string& directory) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ignored;
  // Removal is retried because files may still be in use or appear during an attempt. After 60
  // seconds it gives up without an error.
  while (std::filesystem::exists(directory, ignored) &&
         std::chrono::steady_clock::now() < until) {
    std::filesystem::remove_all(directory, ignored);
    if (std::filesystem::exists(directory, ignored))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string RunTmux(const TmuxSession& session, const std::string& args) {
  return CommandOutput("tmux -L " + ShellQuote(session.socket) + " " + args + " 2>&1");
}

std::string CapturePane(const TmuxSession& session, const std::string& target) {
  return RunTmux(session, "capture-pane -p " + TargetOption(target));
}

// With -l, "Enter" is typed as five letters; SendKey presses the key instead.
void SendText(const TmuxSession& session, const std::string& target, const std::string& text) {
  RunTmux(session, "send-keys " + TargetOption(target) + "-l " + ShellQuote(text));
}

void SendKey(const TmuxSession& session, const std::string& target, const std::string& key) {
  RunTmux(session, "send-keys " + TargetOption(target) + key);
}

bool WaitForText(const TmuxSession& session, const std::string& target, const std::string& text,
                 int seconds) {
  return WaitForPane(session, target, text, seconds, true);
}

bool WaitForTextGone(const TmuxSession& session, const std::string& target,
                     const std::string& text, int seconds) {
  return WaitForPane(session, target, text, seconds, false);
}

}  // namespace talwyn
