// The mail program's rebuild progress display: three counters at fixed places, so the user
// sees the rebuild moving while a large store is copied and indexed.
#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/screen.h"
#include "rebuild/rebuild.h"

namespace talwyn {

namespace {
constexpr uint8_t ProgressAttr = 0x07;   // light grey on black
// A rebuild waits for no key, so the terminal would only show the counters once it ends:
// they are sent on every new key and then a few times a second.
constexpr uint64_t ProgressFlushMs = 50;

ProgressDisplayState display;

std::string Field(const char* label, long value, int width) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%*ld", label, width, value);
  return text;
}
}  // namespace

ProgressDisplayState& ProgressDisplay() { return display; }
void ResetProgressDisplay() { display = ProgressDisplayState{}; }

void ShowRebuildProgress(int16_t keyNumber, int32_t recordsRead, int32_t recordsWritten,
                         const uint8_t*, int32_t) {
  SetTextAttr(ProgressAttr);
  WriteAt(2, 8, ProgressAttr, Field("Working on key --> ", keyNumber, 2));
  WriteAt(2, 10, ProgressAttr, Field("Records read ----> ", recordsRead, 6));
  WriteAt(2, 12, ProgressAttr, Field("Records written -> ", recordsWritten, 6));

  const uint64_t now = MonotonicMs();
  if (!display.shown || keyNumber != display.keyNumber ||
      now - display.flushedAtMs >= ProgressFlushMs) {
    FlushScreen();
    display.shown = true;
    display.keyNumber = keyNumber;
    display.flushedAtMs = now;
  }
}

}  // namespace talwyn
