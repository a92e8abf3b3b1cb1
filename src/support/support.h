// Small helpers both programs share: ending the program with a message (AbortProgram,
// EndWithMessage), a text sink that formats values into a string (StringSink, TakeString),
// the bell, upper-casing, the command-line option test, the cursor shape, and the current
// drive and its use.
#pragma once
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace talwyn {

// --- Ending the program ------------------------------------------------------------------
// Three bells, then a line end, message, a line end, "Program Aborted" and a line end at the
// cursor; the normal cursor; exit code 0. The lines are also echoed to the user's own screen
// once the terminal is given back. The message is cut to 255 characters.
[[noreturn]] void AbortProgram(std::string_view message);

// Writes text and a line end at the cursor of the current window, echoes the same line to
// the user's own screen after the terminal is restored, and ends with the exit code.
[[noreturn]] void EndWithMessage(std::string_view text, int exitCode);

// The run-time I/O error exit: "Runtime error <n>: <file>" and exit code n.
[[noreturn]] void RunTimeIoError(int dosError, std::string_view file);

// --- StringSink --------------------------------------------------------------------------
// A text channel with a 255-character buffer; everything written since the last take is
// held, and characters beyond 255 are dropped.
constexpr std::size_t StringSinkCapacity = 255;
struct StringSinkState {
  std::string buffer;
};
StringSinkState& StringSink();
void SinkWrite(std::string_view text);
void SinkWrite(char ch);
// A number in decimal, right-aligned in width positions (a wider number is not cut).
void SinkWriteNumber(long long value, int width = 0);
StringSinkState& operator<<(StringSinkState& sink, std::string_view text);
StringSinkState& operator<<(StringSinkState& sink, char ch);
template <typename Number>
  requires(std::integral<Number> && !std::same_as<Number, char> && !std::same_as<Number, bool>)
StringSinkState& operator<<(StringSinkState& sink, Number value) {
  SinkWriteNumber(static_cast<long long>(value));
  return sink;
}
// Hands over everything written since the last take and empties the sink.
void TakeString(std::string& s);
std::string TakeString();
void ResetStringSink();

// --- Small operations --------------------------------------------------------------------
void Beep();                                   // the bell through the screen output
std::string UpperCaseText(std::string_view s); // a-z to A-Z, every other byte unchanged
// True when the upper-cased option occurs anywhere in an upper-cased command-line parameter.
bool ParamPresent(std::string_view option);
// Colour text: lines 6-7, or 1-13 when big; monochrome: 12-13; otherwise 1-13.
void SetCursorShape(bool big);
void HideCursor();                             // start line 20h switches the cursor off
// The current "drive": the mount point of the current directory's file system, cut to 5
// characters ("/", "/home", "/work"); "/" when it cannot be found.
std::string CurrentDriveText();
// Percentage of the file system holding path (empty: the current directory) that is in
// use; 0 when the size cannot be read.
double DiskUsedPercent(const std::string& path = "");

}  // namespace talwyn
