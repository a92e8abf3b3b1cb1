// The shared reader and writer of TALWYN.CFG and the character shift of its hidden lines.
#include <string>

#include "config/config.h"
#include "platform/files.h"

namespace talwyn {

namespace {
ConfigState configState;
constexpr char EndOfFileMark = 26;

// Reads the next line of bytes from pos, keeping at most width characters of it.
// False when the file has no more lines.
bool NextLine(std::string_view bytes, std::size_t& pos, std::size_t width, std::string& line) {
  line.clear();
  if (pos >= bytes.size()) return false;
  while (pos < bytes.size()) {
    const char c = bytes[pos];
    if (c == '\n') {
      ++pos;
      break;
    }
    if (c == '\r') {
      ++pos;
      if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
      break;
    }
    if (line.size() < width) line.push_back(c);
    ++pos;
  }
  return true;
}
}  // namespace

ConfigState& Config() { return configState; }

std::string DirectoryPrefix(std::string_view directory) {
  std::string prefix(directory);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return prefix;
}

std::string DirectoryLine(std::string_view prefix) {
  if (prefix.size() == DataDirectoryWidth + 1 && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}
void ResetConfig() { configState = ConfigState{}; }

std::string ShiftText(std::string_view text, uint8_t amount) {
  std::string shifted(text);
  for (char& c : shifted) c = static_cast<char>(static_cast<uint8_t>(c) + amount);
  return shifted;
}

std::string UnshiftText(std::string_view text, uint8_t amount) {
  std::string plain(text);
  for (char& c : plain) c = static_cast<char>(static_cast<uint8_t>(c) - amount);
  return plain;
}

ConfigState ParseConfigText(std::string_view bytes) {
  const std::size_t eof = bytes.find(EndOfFileMark);
  if (eof != std::string_view::npos) bytes = bytes.substr(0, eof);

  std::size_t pos = 0;
  std::string line;
  for (int i = 0; i < ConfigBannerLines; ++i) NextLine(bytes, pos, 0, line);

  ConfigState fields;
  NextLine(bytes, pos, OpaqueLineWidth, fields.OpaqueLine);
  NextLine(bytes, pos, std::string_view::npos, fields.DataDirectory);
  NextLine(bytes, pos, MasterPasswordWidth, fields.MasterPassword);
  NextLine(bytes, pos, NetworkTypeWidth, fields.NetworkTypeText);
  fields.OpaqueLine = UnshiftText(fields.OpaqueLine, ShiftA);
  fields.MasterPassword = UnshiftText(fields.MasterPassword, ShiftB);
  return fields;
}

std::string ConfigFileText(const ConfigState& fields) {
  std::string text;
  for (int i = 0; i < ConfigBannerLines; ++i) {
    text += ConfigBanner;
    text += "\r\n";
  }
  auto line = [&text](std::string_view value, std::size_t width) {
    text += value.substr(0, width);
    text += "\r\n";
  };
  line(ShiftText(std::string_view(fields.OpaqueLine).substr(0, OpaqueLineWidth), ShiftA),
       OpaqueLineWidth);
  line(DirectoryLine(fields.DataDirectory), std::string_view::npos);
  line(ShiftText(std::string_view(fields.MasterPassword).substr(0, MasterPasswordWidth), ShiftB),
       MasterPasswordWidth);
  line(fields.NetworkTypeText, NetworkTypeWidth);
  return text;
}

ConfigResult ReadConfigFile(const std::string& path, ConfigState& fields) {
  // Only a file that is there and can be opened is read; anything else is "cannot open".
  FileFacts facts;
  if (Files().Facts(path, facts) != DosOk || facts.isDirectory)
    return {ConfigIo::CannotOpen, DosFileNotFound};
  std::string bytes;
  const int error = ReadWholeFile(path, bytes);
  if (error == DosFileNotFound || error == DosPathNotFound || error == DosAccessDenied ||
      error == DosTooManyOpen || error == DosInvalidAccess || error == DosSharingViolation)
    return {ConfigIo::CannotOpen, error};
  if (error != DosOk) return {ConfigIo::IoError, error};
  fields = ParseConfigText(bytes);
  return {};
}

ConfigResult WriteConfigFile(const std::string& path, const ConfigState& fields) {
  // The rewrite acts as a truncating create: a file nobody may write is refused, and the
  // permission bits of the old file stay (several workstations' users share it).
  uint32_t mode = 0644;
  FileFacts facts;
  if (Files().Facts(path, facts) == DosOk) {
    if (facts.isDirectory || (facts.mode & 0222) == 0)
      return {ConfigIo::CannotCreate, DosAccessDenied};
    mode = facts.mode & 07777;
  }
  const int error = WriteWholeFileSafely(path, ConfigFileText(fields), mode);
  if (error == DosOk) return {};
  // Refusals to make the file are the create failure; a failure while the bytes go out
  // (a full disk, a drive that is not ready) is an I/O error.
  if (error == DosFileNotFound || error == DosPathNotFound || error == DosAccessDenied ||
      error == DosTooManyOpen || error == DosInvalidAccess || error == DosSharingViolation ||
      error == DosAlreadyExists)
    return {ConfigIo::CannotCreate, error};
  return {ConfigIo::IoError, error};
}

}  // namespace talwyn
