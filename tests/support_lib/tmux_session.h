// Drives the built programs in a real terminal: a tmux server of its own (a unique socket)
// holding a plain shell with the prompt "$ " in an 80 x 25 window, keys sent to a pane,
// the pane read back as text, and a wait until the pane shows (or stops showing) a text.
// A target of "" means the session's current pane.
#pragma once

#include <string>

namespace talwyn {

// s in single quotes for sh, embedded quotes kept.
std::string ShellQuote(const std::string& s);
// What command writes to its standard output (sh -c, through popen).
std::string CommandOutput(const std::string& command);
// True when a tmux program is on the path.
bool HaveTmux();

struct TmuxSession {
  std::string socket;
  bool started = false;
};

// Starts the server on socket with the shell in directory; name gives the session a name.
void StartTmuxSession(TmuxSession& session, const std::string& socket,
                      const std::string& directory, const std::string& name = "");
// Kills the server if it was started.
void StopTmuxSession(TmuxSession& session);
// Removes a test's directory once the programs the server ran have let go of it: a program
// ended with the server may still be closing its files there for a moment.
void RemoveWhenReleased(const std::string& directory);

// A tmux command on the session's server; its output and errors.
std::string RunTmux(const TmuxSession& session, const std::string& args);
std::string CapturePane(const TmuxSession& session, const std::string& target = "");
// The text typed literally, no key names.
void SendText(const TmuxSession& session, const std::string& target, const std::string& text);
// A tmux key name such as Enter, Escape, F1 or C-y.
void SendKey(const TmuxSession& session, const std::string& target, const std::string& key);
// Polls the pane every 50 ms for up to seconds (a loaded machine may be slow to start and
// draw a program, sanitizers slower still).
bool WaitForText(const TmuxSession& session, const std::string& target, const std::string& text,
                 int seconds = 60);
bool WaitForTextGone(const TmuxSession& session, const std::string& target,
                     const std::string& text, int seconds = 60);

}  // namespace talwyn
