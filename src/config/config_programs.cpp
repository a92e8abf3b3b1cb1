// The two programs' ways into TALWYN.CFG: the mail program's 'R'/'W' routine, which ends
// the program on failure, and the setup program's reader with its defaults.
#include <string>

#include "config/config.h"
#include "config/moduledata.h"
#include "platform/files.h"
#include "support/support.h"

namespace talwyn {

namespace {

std::string MailConfigPath() { return Config().DataDirectory + std::string(ConfigFileName); }

}  // namespace

void ConfigFileRoutine(char mode) {
  const std::string path = MailConfigPath();
  if (mode == 'R') {
    const std::string remembered = Config().DataDirectory;
    ConfigState fields;
    const ConfigResult r = ReadConfigFile(path, fields);
    if (r.outcome == ConfigIo::CannotOpen)
      EndWithMessage("Consult Quellmark, TALWYN  File Missing!", 1);
    if (r.outcome != ConfigIo::Done) RunTimeIoError(r.dosError, path);
    // Neither the field nor the module data can hold a longer directory, and a cut one
    // would name another: the stores would be made beside it under glued names.
    if (fields.DataDirectory.size() > DataDirectoryWidth)
      EndWithMessage(DataDirectoryTooLongMessage, 1);
    fields.DataDirectory = DirectoryPrefix(fields.DataDirectory);
    Config() = fields;
    CheckModuleDirectory(remembered);
  } else if (mode == 'W') {
    const ConfigResult r = WriteConfigFile(path, Config());
    if (r.outcome == ConfigIo::CannotCreate)
      EndWithMessage("Problem saving system configuration", 1);
    if (r.outcome != ConfigIo::Done) RunTimeIoError(r.dosError, path);
  }
}

void ReadConfig() { ConfigFileRoutine('R'); }
void WriteConfig() { ConfigFileRoutine('W'); }

std::string CurrentDirectoryDefault() {
  std::string dir = CurrentDirectory();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

void SetupReadConfig() {
  ConfigState& config = Config();
  ConfigState fields;
  const ConfigResult r = ReadConfigFile(std::string(ConfigFileName), fields);
  if (r.outcome == ConfigIo::CannotOpen) {
    config.OpaqueLine.clear();
    config.MasterPassword.clear();
    config.DataDirectory = CurrentDirectoryDefault();
    return;
  }
  if (r.outcome != ConfigIo::Done) RunTimeIoError(r.dosError, ConfigFileName);
  config = fields;
  if (config.DataDirectory.empty() || config.DataDirectory.size() > DataDirectoryWidth)
    config.DataDirectory = CurrentDirectoryDefault();
}

void SetupWriteConfig() {
  const ConfigResult r = WriteConfigFile(std::string(ConfigFileName), Config());
  if (r.outcome != ConfigIo::Done)
    RunTimeIoError(r.dosError != 0 ? r.dosError : DosGeneralFailure, ConfigFileName);
}

}  // namespace talwyn
