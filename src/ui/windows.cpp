// Framed pop-up boxes, the title bar, the full-screen clear, and the screen copy that
// every pop-up takes before drawing and puts back when it closes.
#include <cstring>
#include <string>

#include "platform/heap.h"
#include "platform/screen.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
// One slot serves every screen copy: SaveScreen overwrites it and RestoreScreen reads it without
// clearing it. After two saves, restoring the first buffer brings back the first image with the
// attribute and window of the second.
SavedScreenState savedState;

constexpr uint8_t FrameTopLeft = 0xD5, FrameTopRight = 0xB8, FrameBottomLeft = 0xD4,
                  FrameBottomRight = 0xBE, FrameLine = 0xCD, FrameSide = 0xB3;
constexpr uint8_t ShadowAttr = 0x07;
}  // namespace

SavedScreenState& SavedScreen() { return savedState; }
void ResetWindowState() { savedState = SavedScreenState{}; }

uint8_t* NewScreenBuffer() { return static_cast<uint8_t*>(HeapAllocate(ScreenBytes)); }

void DisposeScreenBuffer(uint8_t* buffer) {
  if (buffer != nullptr) HeapFree(buffer, ScreenBytes);
}

void SaveScreen(uint8_t* buffer) {
  // A failed NewScreenBuffer gives null, and then neither the save nor the later restore does
  // anything: the recorded attribute and window keep their earlier values.
  if (buffer == nullptr) return;
  std::memcpy(buffer, ScreenImage(), ScreenBytes);
  const TextWindowRect w = CurrentWindow();
  savedState.saved = true;
  savedState.attr = TextAttr();
  savedState.x1 = w.x1;
  savedState.y1 = w.y1;
  savedState.x2 = w.x2;
  savedState.y2 = w.y2;
}

void RestoreScreen(const uint8_t* buffer) {
  if (buffer == nullptr) return;
  std::memcpy(ScreenImage(), buffer, ScreenBytes);
  SetTextAttr(savedState.attr);
  SetWindow(savedState.x1, savedState.y1, savedState.x2, savedState.y2);
  SetSnowCheck(ParamPresent("/SFOFF"));
}

void OpenBox(bool shadow, int x1, int y1, int x2, int y2, uint8_t header, uint8_t attr,
             std::string_view title) {
  // Both corners are inclusive, hence the + 1; character 0 blanks the whole area before the frame
  // is drawn over its edge.
  for (int row = y1; row <= y2; ++row) FillAt(x1, row, attr, 0, x2 - x1 + 1);

  FillAt(x1, y1, attr, FrameTopLeft, 1);
  FillAt(x2, y1, attr, FrameTopRight, 1);
  FillAt(x1, y2, attr, FrameBottomLeft, 1);
  FillAt(x2, y2, attr, FrameBottomRight, 1);
  // A box two columns wide has no cells between its corners.
  if (x2 > x1 + 1) {
    FillAt(x1 + 1, y1, attr, FrameLine, x2 - x1 - 1);
    FillAt(x1 + 1, y2, attr, FrameLine, x2 - x1 - 1);
  }
  for (int row = y1 + 1; row <= y2 - 1; ++row) {
    FillAt(x1, row, attr, FrameSide, 1);
    FillAt(x2, row, attr, FrameSide, 1);
  }

  const int inner = x2 - x1 - 1;
  if (!title.empty() && inner > 0) {
    if (static_cast<int>(title.size()) > inner) title = title.substr(0, inner);
    const int len = static_cast<int>(title.size());
    // With x1 = 10, x2 = 30 and a 6-letter title, inner is 19 and the title starts at column 17;
    // the odd spare cell falls on the right.
    WriteAt(x1 + 1 + (inner - len) / 2, y1, header, title);
  }

  if (shadow) {
    // Only the attribute changes: what lies under the shadow stays readable.
    ChangeAttrAt(x1 + 2, y2 + 1, ShadowAttr, x2 - x1 + 1);
    // This two-column strip and the row below both end at column x2 + 2, so they meet at the
    // corner.
    for (int row = y1 + 1; row <= y2; ++row) ChangeAttrAt(x2 + 1, row, ShadowAttr, 2);
  }

  // A box too small to write inside its frame keeps its whole area as the window.
  if (x2 - x1 > 3 && y2 - y1 > 3)
    SetWindow(x1 + 1, y1 + 1, x2 - 1, y2 - 1);
  else
    SetWindow(x1, y1, x2, y2);
  SetTextAttr(attr);
}

void ShowTitleBar(std::string_view title) {
  std::string text = " * * *  " + std::string(title) + "  * * *";
  // The stars and spaces add 15 characters; a longer title loses its closing stars first.
  if (text.size() > ScreenColumns) text.resize(ScreenColumns);
  FillAt(1, 1, 0x70, 0, ScreenColumns);
  SetTextAttr(0x71);
  WriteCentred(1, text);
}

void ClearScreen(int colour) {
  // The window and colour come first because ClearWindow takes neither as an argument.
  SetWindow(1, 1, ScreenColumns, ScreenRows);
  TextBackground(colour);
  ClearWindow();
}

}  // namespace talwyn
