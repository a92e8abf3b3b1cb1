// The module data block: 155 bytes of initialised data in the program file that hold the
// data directory. The mail program takes its starting DataDirectory from the block, so it
// finds TALWYN.CFG from any current directory. StoreModuleData writes the block, with the
// DataDirectory held now, into TALWYN.EXE. The mail program's directory check runs it
// when TALWYN.CFG names another directory than the block.
//
// Layout: 0 marker (length 6, "TALWYN"), 7 title string[35], 43 notice line string[46],
// 90 DataDirectory string[64]. Each string is a length byte followed by its characters,
// filled up with bytes 0.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace talwyn {

constexpr std::size_t ModuleDataSize = 155;
constexpr std::size_t ModuleMarkerSize = 7;
constexpr std::size_t ModuleTitleOffset = 7;
constexpr std::size_t ModuleNoticeOffset = 43;
constexpr std::size_t ModuleDirectoryOffset = 90;
constexpr std::size_t ModuleDirectoryWidth = 64;
constexpr uint16_t ModuleSearchBufferSize = 4096;

struct ModuleDataState {
  // The program file StoreModuleData patches: TALWYN.EXE in the current directory, in both
  // programs.
  std::string ProgramFile = "TALWYN.EXE";
  int Stores = 0;              // runs of StoreModuleData
  std::string LastMessage;     // what the last run showed in its window
};
ModuleDataState& ModuleData();
void ResetModuleData();   // also gives the block its built contents back

// The block as it lies in this program's initialised data.
const std::array<uint8_t, ModuleDataSize>& ModuleDataBlock();
// The 7 marker bytes at the front of the block.
std::string ModuleMarker();
std::string ModuleNoticeLine();        // the 45-character notice of the title box
// The directory field of a block (its length byte is kept within 64).
std::string BlockDirectory(const std::array<uint8_t, ModuleDataSize>& block);
// The in-memory block with its directory field set to dir as DirectoryLine keeps it.
// REQUIRES: that form has at most 64 characters.
std::array<uint8_t, ModuleDataSize> BlockWithDirectory(const std::string& dir);

// The mail program's start: Config().DataDirectory := the block's directory, with its
// trailing '/' (DirectoryPrefix).
void StartModuleData();

// Writes the block, holding Config().DataDirectory, over the block in the program file, in
// a small green window with one message for 2.5 seconds; the screen comes back afterwards.
void StoreModuleData();

// The final step of the mail program's ReadConfig: remembered is DataDirectory as it was
// before the file was opened. When the directory read differs (exactly, by case too),
// StoreModuleData runs.
void CheckModuleDirectory(const std::string& remembered);

}  // namespace talwyn
