// The mail program in a real terminal, for timing what a user waits for: a tmux server of
// its own (one socket) with one 80 x 25 window running a command, keys sent to it as a
// user types them, the screen read back, and a wait that polls the screen as fast as tmux
// answers and says when it first showed what was awaited. Also whole commands run and
// timed from their start to their exit, for the disk's own figures.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace talwyn::bench {

using Clock = std::chrono::steady_clock;

struct Terminal {
  std::string socket;
  std::string socketPath;   // tmux leaves the socket file behind; StopTerminal removes it
  bool started = false;
};

// Starts the server and the window, running command (one shell command line) in
// directory; when the command ends the window stays, showing "COMMAND ENDED <status>".
bool StartTerminal(Terminal& t, const std::string& socket, const std::string& directory,
                   const std::string& command);
void StopTerminal(Terminal& t);

std::string Screen(const Terminal& t);
// Key names as tmux knows them (F5, Enter, Escape); text is typed as it stands.
void SendKey(const Terminal& t, const std::string& key);
void SendText(const Terminal& t, const std::string& text);

// Polls until shown(screen) holds or limitSeconds pass; seenAt receives the time the
// screen was read that first held.
bool WaitForScreen(const Terminal& t, const std::function<bool(const std::string&)>& shown,
                   double limitSeconds, Clock::time_point* seenAt = nullptr);
bool WaitForText(const Terminal& t, const std::string& text, double limitSeconds);

// Runs argv (searched on PATH) with no input and its output thrown away, or collected
// into output; gives the exit status (127 when it could not start, -1 on a signal) and
// the seconds from just before the start to just after it was reaped.
int RunCommand(const std::vector<std::string>& argv, double* seconds = nullptr,
               std::string* output = nullptr);

// s in single quotes for sh.
std::string ShellQuote(const std::string& s);

}  // namespace talwyn::bench
