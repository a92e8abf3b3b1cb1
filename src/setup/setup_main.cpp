// The setup program's entry and run sequence.
#include <string>

#include "config/config.h"
#include "config/moduledata.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/screen.h"
#include "setup/setup.h"

namespace talwyn {

namespace {
SetupState setupState;
constexpr std::string_view EndLine = "TALWYN Setup Program End.";
}  // namespace

SetupState& Setup() { return setupState; }
void ResetSetup() { setupState = SetupState{}; }

int SetupMain(int argc, char** argv) {
  SetCommandLine(argc, argv);
  InstallTerminalConsole();
  BeginScreenSession();
  const int code = RunSetupProgram();
  // The program's screen goes with the session; the last line stays on the user's own.
  ExitEcho(std::string(EndLine) + "\n");
  EndScreenSession();
  return code;
}

int RunSetupProgram() {
  SetupReadConfig();
  NetworkTypeScreen();
  DataDirectoryScreen();

  uint8_t key = 0;
  PromptKey(ConfirmPrompt, MakeKeySet({KeyEnter, KeyEscape, 'N', 'Y'}), key, 3, 17, false);
  setupState.LastKey = key;
  if (key == KeyEnter || key == 'Y') {
    SetupWriteConfig();
    StoreModuleData();
    if (setupState.SourceDirectory != Config().DataDirectory) TransferFiles();
  }

  ClearScreen(0);
  WriteText(EndLine);
  WriteLineEnd();
  return 0;
}

}  // namespace talwyn
