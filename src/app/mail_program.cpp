// The entry, the screen guard and the main run of the mail program.
#include "app/app.h"
#include "app/main_menu.h"
#include "app/stores.h"
#include "browse/browse.h"
#include "config/config.h"
#include "config/moduledata.h"
#include "isam/isam.h"
#include "net/net.h"
#include "platform/console.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/printer.h"
#include "platform/screen.h"
#include "rebuild/errorbox.h"
#include "rebuild/rebuild.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
// The one instance that MailProgram() hands out by reference. The password guards, the mailbox
// dialogs and the message form all read and change it, so a value set by one is seen by the next.
MailProgramState mailState;

constexpr int64_t PagestackHeapReserve = 20000;
constexpr int64_t PagestackStepDown = 5000;

bool EightyColumnTextMode(int mode) { return mode == 2 || mode == 3 || mode == 7; }
}  // namespace

MailProgramState& MailProgram() { return mailState; }
void ResetMailProgram() { mailState = MailProgramState{}; }

void PlayTone(int hz, int ms) {
  Sound(hz);
  Delay(ms);
  NoSound();
}

int Main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  InstallTerminalConsole();
  StartEngine();
  StartModuleData();
  OpenPrinter();
  GuardScreen();
  return 0;
}

void GuardScreen() {
  DetectDisplay();
  if (!EightyColumnTextMode(VideoMode())) {
    // Modes other than 2, 3 and 7 get two bell characters and no run. Nothing has been saved at
    // this point, so nothing has to be restored.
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

// Asks for the largest reserve first and steps down until the engine accepts one. With 62000 bytes
// free the tries are 42000, 37000 and so on down to 2000; the next value, -3000, ends the loop and
// leads to the message. With 20000 or less free, nothing is tried.
void BuildMailPagestack() {
  int64_t reserve = HeapFreeTotal() - PagestackHeapReserve;
  while (reserve > 0) {
    BuildPagestack(reserve);
    if (EngineOk()) return;
    reserve -= PagestackStepDown;
  }
  EndWithMessage("Insufficient memory for page stack", 0);
}

void RunMailProgram() {
  MailProgramState& s = mailState;
  s.IndexExtension = "IDX";
  Engine().IndexExtension = s.IndexExtension;
  ReadConfig();

  const std::string& type = Config().NetworkTypeText;
  // An empty setting becomes the zero character, which lies below '0' and so fails the range test.
  // Just the first character counts.
  const char first = type.empty() ? '\0' : type[0];
  if (first < '0' || first > '4')
    FatalMessage("Invalid TALWYN operating system configuration.  Run TWSETUP.");
  s.RequestedNetworkType = first - '0';
  SetRequestedNetworkType(static_cast<uint8_t>(s.RequestedNetworkType));

  BrowseCheckEnds() = GetRequestedNetworkType() == NetSingleUser;
  Net().MaxLockTries = 1;
  Net().LockPause = 0;
  Rebuild().IndexEmptyKeys = false;

  StartNetwork(first != '0');
  if (!EngineOk()) SystemErrorBox("");

  DrawTitleBox();
  BindCommandKeys();
  BrowseScrollStep() = 4;
  s.ListShift = 0;
  if (GetRequestedNetworkType() != NetSingleUser) BrowseReadlocks() = true;

  // The page stack is built before either store opens and freed after both are closed. Keep this
  // order at both ends.
  BuildMailPagestack();
  OpenMailStore();
  OpenUserStore();
  s.CurrentMailbox.clear();
  s.ScanKey.clear();
  s.UnlockedMailbox.clear();

  RunMainMenu();

  CloseMailStore();
  CloseUserStore();
  FreePagestack();
  StopNetwork();
  SetCursorShape(false);
  ShowExitScreen();
}

void FatalMessage(std::string_view text) { EndWithMessage(text, 1); }

}  // namespace talwyn
