// The module data block in this program's initialised data, and its store into TALWYN.EXE.
#include "config/moduledata.h"

#include <algorithm>
#include <string_view>

#include "config/config.h"
#include "config/patchfile.h"
#include "platform/console.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {

namespace {

constexpr std::string_view Title = "TALWYN 1.11: Popup Electronic Mail";
constexpr std::string_view Notice = "Quellmark Systems - office mail for each desk";
static_assert(Title.size() == 34 && Notice.size() == 45);

// Writes the length byte and the characters, nothing else: bytes behind the text keep their old
// value, so the field must be zeroed beforehand, and the text must fit it. The title puts 34 at
// offset 7 and its letters at 8 to 41, leaving 42 at 0.
constexpr void PutString(std::array<uint8_t, ModuleDataSize>& block, std::size_t offset,
                         std::string_view text) {
  block[offset] = static_cast<uint8_t>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    block[offset + 1 + i] = static_cast<uint8_t>(text[i]);
}

// The marker is the length byte 6 and the first six letters of the title, so no copy of
// the marker exists anywhere in the program but the block itself.
constexpr std::array<uint8_t, ModuleDataSize> InitialBlock() {
  std::array<uint8_t, ModuleDataSize> block{};
  PutString(block, 0, Title.substr(0, ModuleMarkerSize - 1));
  PutString(block, ModuleTitleOffset, Title);
  // The notice ends at offset 88. The directory field from 90 on is left zero, which
  // BlockDirectory reads as an empty string.
  PutString(block, ModuleNoticeOffset, Notice);
  return block;
}

// Written when the directory changes, and kept by the linker and the compiler however
// little the program reads it.
[[gnu::used]] constinit std::array<uint8_t, ModuleDataSize> moduleBlock = InitialBlock();

ModuleDataState moduleState;

}  // namespace

ModuleDataState& ModuleData() { return moduleState; }
void ResetModuleData() {
  moduleState = ModuleDataState{};
  moduleBlock = InitialBlock();
}

const std::array<uint8_t, ModuleDataSize>& ModuleDataBlock() { return moduleBlock; }

std::string ModuleMarker() {
  return std::string(reinterpret_cast<const char*>(moduleBlock.data()), ModuleMarkerSize);
}

std::string ModuleNoticeLine() {
  // The cap of 46 keeps the read inside the field: 43 + 1 + 46 = 90, where the directory begins.
  const uint8_t length = std::min<uint8_t>(moduleBlock[ModuleNoticeOffset], 46);
  return std::string(reinterpret_cast<const char*>(moduleBlock.data()) + ModuleNoticeOffset + 1,
                     length);
}

std::string BlockDirectory(const std::array<uint8_t, ModuleDataSize>& block) {
  // At the cap of 64 the characters end at 90 + 1 + 64 = 155, exactly the end of the block.
  const std::size_t length =
      std::min<std::size_t>(block[ModuleDirectoryOffset], ModuleDirectoryWidth);
  return std::string(reinterpret_cast<const char*>(block.data()) + ModuleDirectoryOffset + 1,
                     length);
}

std::array<uint8_t, ModuleDataSize> BlockWithDirectory(const std::string& dir) {
  std::array<uint8_t, ModuleDataSize> block = moduleBlock;
  // Clears the whole field first, so that a shorter directory leaves no tail of a longer one
  // behind it. The work is done on a copy; moduleBlock changes when the caller assigns the result.
  std::fill(block.begin() + ModuleDirectoryOffset, block.end(), 0);
  PutString(block, ModuleDirectoryOffset,
            std::string_view(DirectoryLine(dir)).substr(0, ModuleDirectoryWidth));
  return block;
}

void StartModuleData() {
  Config().DataDirectory = DirectoryPrefix(BlockDirectory(moduleBlock));
}

void StoreModuleData() {
  ++moduleState.Stores;
  // Taken before OpenBox and GotoXY move the cursor; the last line of the function puts it back.
  const int x = WhereX(), y = WhereY();
  uint8_t* saved = NewScreenBuffer();
  SaveScreen(saved);
  OpenBox(true, 23, 10, 58, 12, 0x20, 0x20, "");
  GotoXY(3, 2);

  std::string message;
  int error = 0;
  PatchFile* patch = PatchFile::Open(moduleState.ProgramFile, StampAsWritten,
                                     ModuleSearchBufferSize, error);
  if (patch == nullptr) {
    message = "Unable to modify TALWYN exe file";
  } else {
    // The search pattern comes from the block in memory, and the string must outlive the search,
    // which reads its bytes in place.
    const std::string marker = ModuleMarker();
    if (!patch->FindFromEnd(reinterpret_cast<const uint8_t*>(marker.data()),
                            static_cast<uint16_t>(marker.size()))) {
      message = "Unable to locate module data....";
    } else if (DirectoryLine(Config().DataDirectory).size() > ModuleDirectoryWidth) {
      // The field cannot hold it, and a cut path would name another directory.
      message = "Error storing module data.......";
    } else {
      moduleBlock = BlockWithDirectory(Config().DataDirectory);
      // All 155 bytes are written, marker included, so the next run can find the block again.
      // WriteAt returns nothing; its outcome is read through TakeStatus.
      patch->WriteAt(patch->FoundPosition(), moduleBlock.data(), ModuleDataSize);
      message = patch->TakeStatus() != 0 ? "Error storing module data......."
                                         : "Configuration Data Stored.......";
    }
    // On the paths that wrote nothing, this also removes the working copy that Open made.
    delete patch;   // Close
  }
  moduleState.LastMessage = message;
  WriteText(message);

  Delay(2500);
  RestoreScreen(saved);
  DisposeScreenBuffer(saved);
  GotoXY(x, y);
}

// Equal strings leave the program file untouched.
void CheckModuleDirectory(const std::string& remembered) {
  if (Config().DataDirectory != remembered) StoreModuleData();
}

}  // namespace talwyn
