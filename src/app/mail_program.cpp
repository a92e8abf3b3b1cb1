// The entry, the screen guard and the main run of the mail program.
#include "app/app.h"
#include "config/config.h"
#include "config/moduledata.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/screen.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
MailProgramState mailState;

bool EightyColumnTextMode(int mode) { return mode == 2 || mode == 3 || mode == 7; }
}  // namespace

MailProgramState& MailProgram() { return mailState; }
void ResetMailProgram() { mailState = MailProgramState{}; }

int Main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  StartModuleData();
  InstallTerminalConsole();
  GuardScreen();
  return 0;
}

void GuardScreen() {
  DetectDisplay();
  if (!EightyColumnTextMode(VideoMode())) {
    WriteText("\x07\x07");
    return;
  }
  BeginScreenSession();
  uint8_t* saved = NewScreenBuffer();
  SaveScreen(saved);
  const int x = WhereX(), y = WhereY();

  RunMailProgram();

  RestoreScreen(saved);
  DisposeScreenBuffer(saved);
  GotoXY(x, y);
  EndScreenSession();
}

void RunMailProgram() {
  mailState.IndexExtension = "IDX";
  ReadConfig();

  const std::string& type = Config().NetworkTypeText;
  const char first = type.empty() ? '\0' : type[0];
  if (first < '0' || first > '4')
    FatalMessage("Invalid TALWYN operating system configuration.  Run TWSETUP.");
  mailState.RequestedNetworkType = first - '0';

  ShowExitScreen();
}

void FatalMessage(std::string_view text) { EndWithMessage(text, 1); }

}  // namespace talwyn
