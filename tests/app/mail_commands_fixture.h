// Shared fixture of the mail command tests: a scratch data directory with real MAIL and
// MAILUSER stores opened as the mail program opens them, the virtual console with a fixed
// date and time, a printer that records what it is sent, and helpers to fill the stores and
// to read back what the indexes hold.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/mail_commands.h"
#include "app/stores.h"
#include "config/config.h"
#include "isam/isam.h"
#include "net/net.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/netware.h"
#include "platform/printer.h"
#include "rebuild/rebuild.h"
#include "support_lib/virtual_screen.h"
#include "ui/ui.h"
#include "verify/verify.h"

namespace talwyn::commandtest {

namespace fs = std::filesystem;

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the printer was sent, and when it refuses a character.
struct PrinterLog {
  std::string sent;
  int calls = 0;
  std::vector<int> failCalls;  // 1-based write attempts that fail
  int failFrom = 0;            // every attempt from this one on fails (0: none)
};
inline PrinterLog& Printed() {
  static PrinterLog log;
  return log;
}
inline bool RecordingPrinter(uint8_t ch) {
  PrinterLog& log = Printed();
  ++log.calls;
  for (int n : log.failCalls)
    if (n == log.calls) return false;
  if (log.failFrom > 0 && log.calls >= log.failFrom) return false;
  log.sent += static_cast<char>(ch);
  return true;
}

// One store entry: key and record number.
struct Entry {
  std::string key;
  int32_t record;
  bool operator==(const Entry&) const = default;
};
inline void PrintTo(const Entry& e, std::ostream* os) { *os << e.key << "#" << e.record; }

class CommandsTest : public ::testing::Test {
 protected:
  std::string dir;  // with its trailing '/'

  // Type 0 is single-user operation; type 2 takes the workstation number from WORKSTATION.
  void SetUpStores(uint8_t networkType = 0, int workstation = 1) {
    InstallVirtualScreen();
    SetExitThrows(true);
    SetFixedDateTime({1994, 3, 15, 2}, {9, 5, 0, 0});
    ResetConfig();
    ResetMailProgram();
    Config().DataDirectory = dir;
    Config().NetworkTypeText = std::to_string(networkType);
    ResetNetState();
    ResetEngineForTests();
    InstallShell(NoShell());
    ResetFileLayer();
    SetHeapBudget(DefaultHeapBudget);
    StartEngine();
    ResetRebuildState();
    Rebuild().IndexEmptyKeys = false;
    Net().MaxLockTries = 1;
    Net().LockPause = 0;
    setenv("WORKSTATION", std::to_string(workstation).c_str(), 1);
    SetRequestedNetworkType(networkType);
    StartNetwork(networkType != 0);
    ASSERT_TRUE(EngineOk()) << EngineError();
    BuildPagestack(HeapFreeTotal() - 20000);
    ASSERT_TRUE(EngineOk()) << EngineError();
    OpenMailStore();
    OpenUserStore();
    ASSERT_NE(MailProgram().MailFile, nullptr);
    ASSERT_NE(MailProgram().UserFile, nullptr);
    ResetPrintFile();
    ResetPrinter();
    Printed() = PrinterLog{};
    InstallPrinterOutput(RecordingPrinter);
  }

  void SetUp() override {
    static int count = 0;  // short names: the data directory holds at most 64 characters
    dir = (fs::temp_directory_path() /
           ("tw-cmd-" + std::to_string(getpid()) + "-" + std::to_string(++count)))
              .string() +
          "/";
    fs::remove_all(dir);
    fs::create_directories(dir);
    SetUpStores();
  }

  void TearDown() override {
    CloseStores();
    FreePagestack();
    ResetPrintFile();
    ResetPrinter();
    ResetEngineForTests();
    ResetNetState();
    ResetRebuildState();
    ClearFixedDateTime();
    SetExitThrows(false);
    unsetenv("WORKSTATION");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void CloseStores() {
    if (MailProgram().MailFile && IsOpenFileblock(MailProgram().MailFile)) CloseMailStore();
    if (MailProgram().UserFile && IsOpenFileblock(MailProgram().UserFile)) CloseUserStore();
    MailProgram().MailFile = nullptr;
    MailProgram().UserFile = nullptr;
  }

  // A message filed as the entry form files it (or as old mail with status 'O').
  int32_t AddMessage(const std::string& mailbox, std::vector<std::string> lines,
                     const std::string& takenBy = "CLERK", char status = 'C', uint16_t date = 34406,
                     const std::string& time = "09:05") {
    MailRecord m;
    m.Status = status;
    m.Mailbox = mailbox;
    m.Date = date;
    m.Time = time;
    for (std::size_t i = 0; i < lines.size() && i < 8; ++i) m.Lines[i] = lines[i];
    m.TakenBy = takenBy;
    uint8_t bytes[MailRecordLength];
    PackMailRecord(m, bytes);
    int32_t r = 0;
    LockStore(MailProgram().MailFile);
    SharedInsertRecord(MailProgram().MailFile, r, bytes);
    EXPECT_TRUE(EngineOk()) << EngineError();
    SharedKeyInsert(MailProgram().MailFile, status == 'C' ? 1 : 2, r, mailbox);
    EXPECT_TRUE(EngineOk()) << EngineError();
    UnlockStore(MailProgram().MailFile);
    return r;
  }

  void AddUser(const std::string& name) {
    uint8_t bytes[UserRecordLength] = {};
    bytes[4] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), bytes + 5);
    int32_t r = 0;
    LockStore(MailProgram().UserFile);
    SharedInsertRecord(MailProgram().UserFile, r, bytes);
    SharedKeyInsert(MailProgram().UserFile, 1, r, name);
    EXPECT_TRUE(EngineOk()) << EngineError();
    UnlockStore(MailProgram().UserFile);
  }

  // The entries of a MAIL index in key order, through the engine.
  static std::vector<Entry> Entries(int index) {
    std::vector<Entry> out;
    SharedKeyRewind(MailProgram().MailFile, index);
    int32_t r = 0;
    std::string key;
    for (;;) {
      SharedKeyStepForward(MailProgram().MailFile, index, r, key);
      if (!EngineOk()) break;
      out.push_back({key, r});
    }
    return out;
  }

  static MailRecord Stored(int32_t r) {
    MailRecord m;
    uint8_t bytes[MailRecordLength] = {};
    SharedReadRecord(MailProgram().MailFile, r, bytes);
    EXPECT_TRUE(EngineOk()) << EngineError();
    UnpackMailRecord(bytes, m);
    return m;
  }

  std::string MailPath(const std::string& ext) const { return dir + "MAIL." + ext; }

  // Both stores closed, then checked by the verifier.
  void ExpectSoundMail() {
    CloseStores();
    const std::vector<std::string> problems = VerifyFileblockNamed(dir + "MAIL");
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  // Keys in order; each string entry an ordinary key, extended keys by scan code.
  static void Keys(std::initializer_list<int> codes) {
    for (int c : codes) {
      if (c >= 256)
        PushExtended(static_cast<uint8_t>(c - 256));
      else
        PushKey(static_cast<uint8_t>(c));
    }
  }
  // Runs a command until it returns; true when it did (false: it still wanted keys).
  template <typename Command>
  static bool Runs(Command command) {
    try {
      command();
    } catch (const KeysExhausted&) {
      return false;
    }
    return true;
  }
};

// Extended keys for Keys(): scan code + 256.
constexpr int Up = 256 + 72, PgUp = 256 + 73, Down = 256 + 80, PgDn = 256 + 81, Home = 256 + 71,
              End = 256 + 79, Ins = 256 + 82, Del = 256 + 83, F1 = 256 + 59, Esc = 27, Enter = 13;

}  // namespace talwyn::commandtest
