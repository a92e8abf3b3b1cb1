// The bell, upper-casing, the command-line option test, the cursor shape, the current drive.
#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/screen.h"
#include "support/support.h"

namespace talwyn {

void Beep() { WriteText("\x07"); }

std::string UpperCaseText(std::string_view s) {
  std::string upper(s);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// The option may sit anywhere inside a parameter, so "/m" is also found in "/MONO". An empty
// option matches as soon as there is one parameter.
bool ParamPresent(std::string_view option) {
  const std::string wanted = UpperCaseText(option);
  for (int i = 1; i <= ParamCount(); ++i)
    if (UpperCaseText(ParamText(i)).find(wanted) != std::string::npos) return true;
  return false;
}

void SetCursorShape(bool big) {
  const int mode = VideoMode();
  if (mode >= 0 && mode <= 3) {
    if (big)
      SetCursorLines(1, 13);
    else
      SetCursorLines(6, 7);
  } else if (mode == 7) {
    SetCursorLines(12, 13);
  } else {
    SetCursorLines(1, 13);
  }
}

void HideCursor() { SetCursorLines(0x20, 0); }

std::string CurrentDriveText() {
  // The mount point is the highest directory above the current one that still lies on the
  // same device.
  std::string path = CurrentDirectory();
  FileFacts here;
  if (path.empty() || path[0] != '/' || Files().Facts(path, here) != DosOk) return "/";
  // Climbs one directory at a time until the parent is on another device or cannot be read. With a
  // mount at /work, "/work/mail/in" goes to "/work/mail" and then "/work", and stops there because
  // "/" has a different device.
  while (path != "/") {
    std::size_t slash = path.find_last_of('/');
    // A slash at position 0 means the parent is the root; the plain cut would give an empty path
    // and the loop would miss its end at "/".
    std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    FileFacts up;
    if (Files().Facts(parent, up) != DosOk || up.device != here.device) break;
    path = parent;
  }
  return path.substr(0, 5);
}

double DiskUsedPercent(const std::string& path) {
  int64_t total = 0, free = 0;
  // A total of zero must leave here, since it is the divisor below.
  if (!DiskSpace(path.empty() ? CurrentDirectory() : path, total, free) || total <= 0)
    return 0.0;
  return static_cast<double>(total - free) / static_cast<double>(total) * 100.0;
}

}  // namespace talwyn
