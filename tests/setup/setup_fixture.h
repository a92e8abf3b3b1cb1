// Shared fixture of the setup program's tests: a fresh temporary directory that is the
// current directory for the test, the virtual screen, clean module states, small file
// helpers, a stand-in program file holding a module data block, and the screens seen at
// every delay (messages that a restore takes away again).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/moduledata.h"
#include "platform/console.h"
#include "platform/console_backend.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "setup/setup.h"
#include "support_lib/virtual_screen.h"
#include "ui/ui.h"

namespace talwyn {

namespace fs = std::filesystem;

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Bytes that hold no marker: a repeating pattern of letters and digits.
inline std::string Filler(std::size_t size, char seed = 'a') {
  std::string bytes(size, ' ');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7) % 23);
  return bytes;
}

inline std::string BlockText(const std::string& dir) {
  const auto block = BlockWithDirectory(dir);
  return std::string(reinterpret_cast<const char*>(block.data()), block.size());
}

// A program file: filler, the block with dir, filler.
inline std::string ProgramBytes(const std::string& dir, std::size_t before = 10000,
                                std::size_t after = 3000) {
  return Filler(before) + BlockText(dir) + Filler(after, 'A');
}

inline std::size_t CountOf(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

// The whole screen as it was at each Delay.
inline std::vector<std::string>& ScreensAtDelays() {
  static std::vector<std::string> screens;
  return screens;
}

inline void RecordingDelay(int ms) {
  ScreensAtDelays().push_back(ScreenText());
  VirtualBackend().Delay(ms);
}

inline void InstallRecordingConsole() {
  static ConsoleBackend backend;
  backend = VirtualBackend();
  backend.Delay = RecordingDelay;
  InstallBackend(backend);
  ScreensAtDelays().clear();
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallVirtualScreen();
    InstallRecordingConsole();
    ResetFileLayer();
    ResetConfig();
    ResetModuleData();
    ResetSetup();
    ResetWindowState();
    SetHeapBudget(DefaultHeapBudget);
    // Short: the data directory field holds 64 characters.
    static int count = 0;
    dir = fs::temp_directory_path() /
          ("tws-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::remove_all(dir);
    fs::create_directories(dir);
    dir = fs::canonical(dir);
    previous = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    RemoveFaultFiles();
    ResetFileLayer();
    fs::current_path(previous);
    std::error_code ec;
    fs::remove_all(dir, ec);
    InstallVirtualScreen();
    SetExitThrows(false);
  }
  std::string Slash(const fs::path& path) const { return path.string() + "/"; }

  fs::path dir, previous;
};

}  // namespace talwyn
