// The setup program TWSETUP.EXE: it shows the terminal number, lets the user choose the
// network type and the data directory, asks for confirmation, writes TALWYN.CFG, stores the
// data directory into TALWYN.EXE and moves the system files into the data directory.
//   screens   NetworkTypeScreen, DataDirectoryScreen, PromptKey
//   transfer  TransferFiles and the file helpers it rests on
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/ui.h"

namespace talwyn {

struct SetupState {
  std::string SourceDirectory;   // DataDirectory before the user edited it: the files' home
  int NetworkType = 0;           // n while the network type screen runs
  uint8_t LastKey = 0;
};
SetupState& Setup();
void ResetSetup();

// The entry: installs the terminal, runs the program, returns the exit code (0).
int SetupMain(int argc, char** argv);
// The run sequence on the console installed now; gives the exit code.
int RunSetupProgram();

// --- Screens -----------------------------------------------------------------------------
extern const std::array<std::string_view, 5> NetworkTypeNames;   // "Single User" ...
constexpr std::string_view ConfirmPrompt = "Is Info Correct  [Y/N]  (Y)  ?";

// Up and Down step through the five types, wrapping; Enter or Esc accept the type shown.
// The wrap follows every key, Enter and Esc too: a type read above 4 becomes 0, one below
// 0 becomes 4.
void NetworkTypeScreen();
// Edits DataDirectory until its directory part exists, adding the trailing '/' (also to an
// entry of the full 64 characters); a missing one is refused and the text from before the
// screen is put back.
void DataDirectoryScreen();
// Everything before the last '/'; "/" for the root; empty (the current directory) when
// there is no '/'.
std::string DirectoryPart(const std::string& path);
// True when the directory part of a data directory exists (empty: the current directory).
bool DataDirectoryExists(const std::string& dataDirectory);
// Shows prompt in black on light grey at (column, row) and reads keys, upper-cased, until
// one is in allowed; other keys beep. With clearLine the row is cleared before and after.
void PromptKey(std::string_view prompt, const KeySet& allowed, uint8_t& key, int column,
               int row, bool clearLine);

// --- File transfer -----------------------------------------------------------------------
extern const std::array<std::string_view, 7> SystemFileNames;   // in the order moved
constexpr std::size_t CopyBufferSize = 65521;

// Moves the system files from SourceDirectory to DataDirectory, in order.
void TransferFiles();
// Moves one file, with its progress window; absent files and files that already are the
// destination are skipped silently.
void TransferFile(int& error, std::string_view name);
bool FileExists(const std::string& name);
// True when both names denote one file (device and inode). error: 1 when a cannot be
// examined, 2 when b cannot (a missing b is no error).
bool SameFile(const std::string& a, const std::string& b, int& error);
// Copies, and deletes the source only after a complete copy.
void MoveFile(const std::string& source, const std::string& destination);
// The chunked copy; the destination keeps the source's permission bits. A destination
// that fills up aborts the program. Any other failure is shown in the transfer window and
// gives false. True when every byte reached the destination.
bool CopyFileData(const std::string& source, const std::string& destination);

}  // namespace talwyn
