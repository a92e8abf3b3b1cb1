// The retry check and the system error box. Lock conflicts pass by themselves, so they
// only wait; everything the user can do nothing about is left to the caller as done.
#include "rebuild/errorbox.h"

#include <array>
#include <cstdint>
#include <string>

#include "platform/console.h"
#include "rebuild/error_status.h"
#include "platform/screen.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

namespace {

constexpr int BoxLeft = 12, BoxTop = 4, BoxRight = 68, BoxBottom = 13;
constexpr uint8_t BoxAttr = 0x74;    // red on light grey
constexpr uint8_t LineAttr = 0x70;   // black on light grey
constexpr int LockRetryMs = 100;
constexpr int Blue = 1, Black = 0;

const char* ClassSentence(int errorClass) {
  switch (errorClass) {
    case 1:
    case 2:
      return "Program operation should resume normally.";
    case 3:
      return "Continued operation may not be possible..";
    case 0:
      return nullptr;
    default:
      return "Program termination may be recommended...";
  }
}

}  // namespace

bool OperationDone(Fileblock* fileblock) {
  switch (CurrentErrorClass()) {
    case 0:
    case 1:
      return true;
    case 2:
      Delay(LockRetryMs);
      return false;
    default: {
      std::string name = DataNameOf(fileblock);
      if (name.size() > ErrorBoxFilesLength) name.resize(ErrorBoxFilesLength);
      SystemErrorBox(name);
      return false;
    }
  }
}

void SystemErrorBox(std::string_view files) {
  files = files.substr(0, ErrorBoxFilesLength);
  // A copy on the stack: the box must still show when the failure is an empty heap.
  std::array<uint8_t, ScreenBytes> saved{};
  SaveScreen(saved.data());

  OpenBox(true, BoxLeft, BoxTop, BoxRight, BoxBottom, BoxAttr, BoxAttr,
          " PELLOR System Error ");
  WriteAt(15, 5, BoxAttr, "Caution, the following error has occurred.....");

  const ErrorStatus status = CurrentErrorStatus();
  StringSink() << status.text << "/" << static_cast<long long>(status.code);
  WriteAt(16, 7, LineAttr, TakeString());
  StringSink() << "DOS Error    : " << static_cast<long long>(status.dosError);
  WriteAt(16, 8, LineAttr, TakeString());
  StringSink() << "DOS Function : " << static_cast<long long>(status.dosFunction);
  WriteAt(16, 9, LineAttr, TakeString());

  GotoXY(1, 6);
  if (std::string(files) > " ") {
    WriteText("Files [");
    WriteText(files);
    WriteText("]");
  }
  WriteLineEnd();

  TextColor(Blue);
  if (const char* sentence = ClassSentence(status.errorClass)) {
    WriteText("    ");
    WriteText(sentence);
    WriteLineEnd();
  }
  TextColor(Black);
  WriteText("Press any key........");

  if (ReadKeyCode() == KeyEscape) AbortProgram("");
  RestoreScreen(saved.data());
}

}  // namespace talwyn
