// Scenario fixture of the mail program: a fresh engine and network layer in this process,
// a temporary data directory with its TALWYN.CFG, and a key script fed to the virtual
// console step by step while the real main run works over real stores. A step is pushed
// when the program waits for a key and the keys before it are used up; its check runs
// first, so a test can look at the screen the user sees at that moment.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "support_lib/virtual_screen.h"
#include "app/main_menu.h"
#include "app/records.h"
#include "browse/browse.h"
#include "config/config.h"
#include "isam/isam.h"
#include "net/net.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/netware.h"
#include "platform/printer.h"
#include "rebuild/rebuild.h"
#include "ui/ui.h"
#include "verify/verify.h"

namespace talwyn::apptest {

struct ScriptKey {
  uint8_t ch;
  uint8_t scan;
};
using Keys = std::vector<ScriptKey>;

// Ordinary characters; extended keys by scan code.
inline Keys Text(std::string_view text) {
  Keys keys;
  for (char c : text) keys.push_back({static_cast<uint8_t>(c), 0});
  return keys;
}
inline Keys Extended(uint8_t scan) { return {{0, scan}}; }
inline Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline const Keys Enter = Text("\r"), Esc = Text("\x1b");
inline const Keys F1 = Extended(59), F2 = Extended(60), F3 = Extended(61), F4 = Extended(62),
                  F5 = Extended(63), F6 = Extended(64), F7 = Extended(65), F8 = Extended(66);
inline const Keys Up = Extended(72), Down = Extended(80), Ins = Extended(82),
                  Del = Extended(83);

// The keys of the add dialog for a mailbox, confirmed with Enter.
inline Keys AddMailboxKeys(const std::string& name) {
  return Text(name) + Enter + Text("n") + Enter;
}
inline Keys AddProtectedKeys(const std::string& name, const std::string& password) {
  return Text(name) + Enter + Text("y") + Text(password) + Enter + Enter;
}

struct Step {
  Keys keys;
  std::function<void()> check;   // runs when the program waits for the step's first key
  // Waits for a key to let pass before the step is pushed: a question that first discards
  // the keys already typed looks once more for a key without waiting for one.
  int skip = 0;
};

// The outcome of one run of the main run.
struct RunOutcome {
  int exitCode = -1;          // -1: the run returned
  bool keysUsedUp = false;    // the program waited for a key the script did not give
};

inline std::deque<Step>& PendingSteps() {
  static std::deque<Step> steps;
  return steps;
}

inline void FeedNextStep() {
  std::deque<Step>& steps = PendingSteps();
  if (PendingKeys() != 0 || steps.empty()) return;
  if (steps.front().skip > 0) {
    --steps.front().skip;
    return;
  }
  Step step = std::move(steps.front());
  steps.pop_front();
  if (step.check) step.check();
  for (const ScriptKey& key : step.keys) PushKey(key.ch, key.scan);
}

inline int dirCount = 0;

// A printer that takes every character: reports go out without a device.
inline int printedCharacters = 0;
inline bool TakingPrinter(uint8_t) {
  ++printedCharacters;
  return true;
}

class MailScenarioTest : public VirtualScreenTest {
 protected:
  void SetUp() override {
    VirtualScreenTest::SetUp();
    // A short directory name: the data directory holds at most 64 characters.
    dir = (std::filesystem::temp_directory_path() /
           ("tw-sc-" + std::to_string(getpid()) + "-" + std::to_string(++dirCount)))
              .string() +
          "/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    unsetenv("WORKSTATION");
    WriteConfig("0");
  }
  void TearDown() override {
    SetVirtualKeyHook(nullptr);
    PendingSteps().clear();
    FreshState();
    ResetPrinter();
    ClearFixedDateTime();
    unsetenv("WORKSTATION");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    VirtualScreenTest::TearDown();
  }

  // Every module the main run touches, back to its state at program start.
  void FreshState() {
    CloseAllFileblocks();
    FreePagestack();
    ResetNetState();
    ResetEngineForTests();
    InstallShell(NoShell());
    RemoveFaultFiles();
    SetHeapBudget(DefaultHeapBudget);
    ResetConfig();
    ResetMailProgram();
    ResetListLineCache();
    ResetBrowseSettings();
    ResetBrowserKeys();
    ResetRebuildState();
    ResetWindowState();
    ResetPrinter();
    InstallPrinterOutput(TakingPrinter);
    printedCharacters = 0;
  }

  // TALWYN.CFG in the data directory with this network type and master password.
  void WriteConfig(const std::string& type, const std::string& masterPassword = "") {
    ConfigState fields;
    fields.DataDirectory = dir;
    fields.MasterPassword = masterPassword;
    fields.NetworkTypeText = type;
    ASSERT_EQ(WriteConfigFile(dir + "TALWYN.CFG", fields).outcome, ConfigIo::Done);
  }
  ConfigState ReadConfigHere() {
    ConfigState fields;
    ReadConfigFile(dir + "TALWYN.CFG", fields);
    return fields;
  }

  // Runs the main run with the script on a freshly started engine, as a new start of the
  // program would.
  RunOutcome Run(std::deque<Step> script) {
    FreshState();
    StartEngine();
    Config().DataDirectory = dir;
    InstallVirtualConsole();
    PendingSteps() = std::move(script);
    SetVirtualKeyHook(FeedNextStep);
    RunOutcome outcome;
    try {
      RunMailProgram();
    } catch (const ProgramExit& e) {
      outcome.exitCode = e.code;
    } catch (const KeysExhausted&) {
      outcome.keysUsedUp = true;
    }
    SetVirtualKeyHook(nullptr);
    EXPECT_TRUE(PendingSteps().empty()) << "steps left over";
    EXPECT_EQ(PendingKeys(), 0u) << "keys left over";
    return outcome;
  }
  // A run whose keys are given step by step, each step when the one before is used up.
  RunOutcome RunSteps(const std::vector<Keys>& steps) {
    std::deque<Step> script;
    for (const Keys& keys : steps) script.push_back({keys, nullptr, 0});
    return Run(std::move(script));
  }
  RunOutcome RunKeys(const Keys& keys) { return RunSteps({keys}); }

  std::string Path(const std::string& file) const { return dir + file; }

  // The store's live records and indexes, read through the verifier.
  FileblockContents Store(const std::string& base) {
    FileblockContents contents;
    const std::vector<std::string> problems =
        VerifyFileblock(dir + base + ".DAT", dir + base + ".IDX", &contents);
    EXPECT_TRUE(problems.empty()) << base << ": " << problems.front();
    return contents;
  }
  std::vector<MailRecord> Messages() {
    std::vector<MailRecord> messages;
    for (const auto& [number, bytes] : Store("MAIL").records) {
      MailRecord m;
      UnpackMailRecord(reinterpret_cast<const uint8_t*>(bytes.data()), m);
      messages.push_back(m);
    }
    return messages;
  }
  std::vector<UserRecord> Mailboxes() {
    std::vector<UserRecord> users;
    for (const auto& [number, bytes] : Store("MAILUSER").records) {
      UserRecord u;
      UnpackUserRecord(reinterpret_cast<const uint8_t*>(bytes.data()), u);
      users.push_back(u);
    }
    return users;
  }
  // Keys of index k of a store, in order.
  std::vector<std::string> IndexKeys(const std::string& base, int k) {
    std::vector<std::string> keys;
    for (const VerifiedEntry& e : ListIndexEntries(dir + base + ".DAT", dir + base + ".IDX", k))
      keys.push_back(e.key);
    return keys;
  }
  static int TonesAt(int hz) {
    int n = 0;
    for (const ToneEvent& tone : RecordedTones()) n += tone.hz == hz;
    return n;
  }

  std::string dir;   // ends in '/'
};

// A list row of the main menu as the user sees it (columns 48 to 72), and the line of a
// mailbox: the check mark in the line's 23rd column when it has current mail.
inline std::string ListLine(int row) { return ScreenSlice(48, row, 25); }
inline std::string MailboxLine(const std::string& name, bool mark = false) {
  std::string line = " " + name;
  line.resize(22, ' ');
  line += mark ? '\xFB' : ' ';
  line.resize(25, ' ');
  return line;
}

}  // namespace talwyn::apptest
