// Test fixture for anything that draws or reads keys: installs the virtual console (80 x 25
// colour unless asked otherwise, clean screen, no keys, clock at 0, ExitProgram throwing
// ProgramExit) and reads rows, slices and attributes of the virtual screen.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/screen.h"

namespace talwyn {

void InstallVirtualScreen(int columns = 80, int rows = 25, bool colour = true);

// Characters of row from col for count cells (0 shown as ' ').
std::string ScreenSlice(int col, int row, int count);
// The row without its trailing blanks.
std::string TrimmedRow(int row);
// Attributes of count cells from col of row as two hex digits each, e.g. "1F1F70".
std::string AttrSlice(int col, int row, int count);
// True when all count cells from col of row have the attribute.
bool AttrRunIs(int col, int row, int count, uint8_t attr);

class VirtualScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallVirtualScreen(); }
  void TearDown() override { SetExitThrows(false); }
};

}  // namespace talwyn
