// The mail program's entry: Main takes the command line and returns the exit code;
// GuardScreen refuses an unsuitable display and keeps the user's screen around the run;
// RunMailProgram is the main run; FatalMessage ends a start that cannot go on; the exit
// screen is shown before the program returns.
#pragma once
#include <string>
#include <string_view>

namespace talwyn {

// Process-wide values of the main run.
struct MailProgramState {
  std::string IndexExtension;      // the index files' extension, "IDX"
  int RequestedNetworkType = 0;    // 0 to 4, from the first character of NetworkTypeText
};
MailProgramState& MailProgram();
void ResetMailProgram();

int Main(int argc, char** argv);
void GuardScreen();
void RunMailProgram();
// Writes text and a line end at the cursor of the current window, ends with exit code 1.
[[noreturn]] void FatalMessage(std::string_view text);
void ShowExitScreen();

}  // namespace talwyn
