// TALWYN.CFG, the one system-wide settings file in the data directory: ten banner lines,
// then the opaque line (shifted), the data directory, the master password (shifted) and
// the network type. One reader and one writer serve both programs; the mail program reaches
// them through ConfigFileRoutine ('R' / 'W'), the setup program through its own variants
// with defaults.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace talwyn {

constexpr std::size_t OpaqueLineWidth = 64;
constexpr std::size_t DataDirectoryWidth = 64;
constexpr std::size_t MasterPasswordWidth = 15;
constexpr std::size_t NetworkTypeWidth = 4;
constexpr int ConfigBannerLines = 10;
constexpr std::string_view ConfigFileName = "TALWYN.CFG";
constexpr std::string_view ConfigBanner = "TALWYN office mail configuration - do not edit";

// Shift amounts of the opaque line (A) and the master password (B). No printable character
// (32 to 126) shifts onto CR, LF or the end-of-file mark 26.
constexpr uint8_t ShiftA = 45;
constexpr uint8_t ShiftB = 75;

// The four fields, held unshifted. DataDirectory ends in '/' or is empty (the current
// directory); it is never cut, since a cut path names another directory.
struct ConfigState {
  std::string OpaqueLine;
  std::string DataDirectory;
  std::string MasterPassword;
  std::string NetworkTypeText;
};
ConfigState& Config();
void ResetConfig();

// The data directory as a prefix of file names: "" stays "", anything else ends in '/'.
std::string DirectoryPrefix(std::string_view directory);
// The prefix as line 12 and the module data keep it: within 64 characters, a prefix of 65
// drops its trailing '/' (readers add it back).
std::string DirectoryLine(std::string_view prefix);

std::string ShiftText(std::string_view text, uint8_t amount);     // c -> (c + amount) mod 256
std::string UnshiftText(std::string_view text, uint8_t amount);   // c -> (c - amount) mod 256

// --- Shared reader and writer ------------------------------------------------------------
// The file's bytes parsed into fields: banner lines skipped, each field line cut to its
// width but the data directory's, which is kept whole; missing lines empty. Lines end in
// CR LF, CR or LF; code 26 ends the file.
ConfigState ParseConfigText(std::string_view bytes);
// The 14 lines of a file holding the fields, each cut to its width but the data
// directory's (DirectoryLine), lines ending in CR LF.
std::string ConfigFileText(const ConfigState& fields);

enum class ConfigIo { Done, CannotOpen, CannotCreate, IoError };
struct ConfigResult {
  ConfigIo outcome = ConfigIo::Done;
  int dosError = 0;
};
ConfigResult ReadConfigFile(const std::string& path, ConfigState& fields);
// Written to a temporary file beside it, committed and renamed over the old file, so a
// failure leaves the old file whole. An old file without write permission is refused
// (CannotCreate); an old file's permission bits are kept.
ConfigResult WriteConfigFile(const std::string& path, const ConfigState& fields);

// --- The mail program --------------------------------------------------------------------
// 'R' reads DataDirectory + "TALWYN.CFG" into Config(); a file that cannot be opened ends
// the program with "Consult Quellmark, TALWYN  File Missing!" and exit code 1, a data
// directory line of more than 64 characters with DataDirectoryTooLongMessage and exit
// code 1. The directory read is given its trailing '/' (DirectoryPrefix).
// 'W' writes Config() there; a file that cannot be created ends the program with "Problem
// saving system configuration" and exit code 1. Other I/O failures end it with the run-time
// I/O error exit.
constexpr std::string_view DataDirectoryTooLongMessage =
    "The data directory in TALWYN.CFG is longer than 64 characters.  Run TWSETUP.";
void ConfigFileRoutine(char mode);
void ReadConfig();
void WriteConfig();

// --- The setup program -------------------------------------------------------------------
// "TALWYN.CFG" in the current directory. A file that cannot be opened gives empty fields and
// the current directory (with '/') as the data directory; NetworkTypeText keeps its value.
// An empty data directory line, or one too long for the field, gives that default too.
void SetupReadConfig();
void SetupWriteConfig();
std::string CurrentDirectoryDefault();

}  // namespace talwyn
