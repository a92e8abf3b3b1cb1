// The ways a program ends with a message: the abort, fatal start-up lines and run-time
// I/O errors. Each line goes to the program's screen and is echoed to the user's own screen.
#include <string>

#include "platform/console.h"
#include "platform/screen.h"
#include "support/support.h"

namespace talwyn {

namespace {
// Inside the screen session the lines land on the program's screen, which vanishes when
// the terminal is given back: echo them onto the user's own screen. Outside it the
// ordinary text output already is the user's screen.
void EchoToUserScreen(const std::string& lines) {
  if (InScreenSession()) ExitEcho(lines);
}
}  // namespace

void AbortProgram(std::string_view message) {
  message = message.substr(0, 255);
  Beep();
  Beep();
  Beep();
  WriteLineEnd();
  WriteText(message);
  WriteLineEnd();
  WriteText("Program Aborted");
  WriteLineEnd();
  SetCursorShape(false);
  EchoToUserScreen("\n" + std::string(message) + "\nProgram Aborted\n");
  ExitProgram(0);
}

void EndWithMessage(std::string_view text, int exitCode) {
  WriteText(text);
  WriteLineEnd();
  EchoToUserScreen(std::string(text) + "\n");
  ExitProgram(exitCode);
}

void RunTimeIoError(int dosError, std::string_view file) {
  EndWithMessage("Runtime error " + std::to_string(dosError) + ": " + std::string(file),
                 dosError);
}

}  // namespace talwyn
