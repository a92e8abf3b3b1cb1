// The password guards, the master password dialog, and adding and removing mailboxes.
#include "app/mailboxes.h"

#include <string>

#include "app/app.h"
#include "app/entry_records.h"
#include "app/records.h"
#include "app/stores.h"
#include "config/config.h"
#include "net/net.h"
#include "platform/console.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {

namespace {

constexpr int MessageWaitMs = 2300;
constexpr std::string_view DuplicateNameText = "MAIL BOX NAME ALREADY EXISTS!";

const KeySet& FieldExitKeys() {
  static const KeySet keys = MakeKeySet({KeyEnter, KeyEscape});
  return keys;
}

// Changes ASCII letters only: 'y' (121) gives 121 - 97 + 65 = 89, which is 'Y'. Other key codes
// pass through as they are.
uint8_t UpperKey(uint8_t key) {
  return key >= 'a' && key <= 'z' ? static_cast<uint8_t>(key - 'a' + 'A') : key;
}

// A copy of the whole screen on the heap (none when the heap is used up: the dialog then
// stays on the screen until the menu redraws).
uint8_t* KeepScreen() {
  uint8_t* saved = NewScreenBuffer();
  SaveScreen(saved);
  return saved;
}
void GiveScreenBack(uint8_t* saved) {
  RestoreScreen(saved);
  DisposeScreenBuffer(saved);
}

// Writes over the name prompt in row 15 of the add dialog and holds the program for 2.3 seconds so
// that the text can be read.
void ShowDuplicateName() {
  WriteAt(17, 15, 0x0E, DuplicateNameText);
  Delay(MessageWaitMs);
}

}  // namespace

bool CheckMasterPassword() {
  uint8_t* saved = KeepScreen();
  ReadConfig();   // a password changed on another workstation counts at once
  const std::string& master = Config().MasterPassword;
  bool granted = true;
  // An empty master password means that none is set: access is granted without a prompt.
  if (!master.empty()) {
    OpenBox(true, 32, 10, 49, 12, 0xE7, 0x74, "ENTER PASSWORD");
    SetTextAttr(0x0F);
    std::string entry;
    HiddenLineInput(entry, PasswordFieldLength, 5, 2, PrintableKeys(), FieldExitKeys(),
                    MailProgram().LastKey, true);
    // The exit key is not looked at. What entry holds decides, and since master is not empty here,
    // an empty entry is refused.
    granted = entry == master;
    if (granted) {
      // The three tones run into one another, because the sound is switched off only after the
      // last.
      for (int hz : {2800, 3300, 3800}) {
        Sound(hz);
        Delay(55);
      }
      NoSound();
    } else {
      for (int i = 0; i < 3; ++i) {
        PlayTone(40, 90);
        Delay(90);
      }
    }
  }
  GiveScreenBack(saved);
  return granted;
}

// Keeps no copy of the screen: its box stays until the menu loop draws the mailbox area again
// after the command.
void AssignMasterPassword() {
  OpenBox(true, 21, 10, 59, 17, 0x71, 0x17, "[ Master Password Assignment ]");
  ReadConfig();
  WriteAt(28, 14, 0x1E, "New Password:");
  WriteAt(34, 16, 0x17, "<ESC> to abort");
  uint8_t& lastKey = MailProgram().LastKey;
  SetTextAttr(0x1F);
  std::string password;
  HiddenLineInput(password, PasswordFieldLength, 21, 4, PrintableKeys(), FieldExitKeys(),
                  lastKey, true);
  // Leaving either prompt with Escape returns before the configuration is touched, so the old
  // password stays in force.
  if (lastKey != KeyEnter) return;
  WriteAt(25, 14, 0x1E, "Retype Password:");
  SetTextAttr(0x1F);
  std::string retyped;
  HiddenLineInput(retyped, PasswordFieldLength, 21, 4, PrintableKeys(), FieldExitKeys(),
                  lastKey, true);
  // Two empty entries also match. They store an empty master password, which CheckMasterPassword
  // takes as no password at all.
  if (lastKey != KeyEnter || retyped != password) return;
  Config().MasterPassword = retyped;
  WriteConfig();
}

bool CheckMailboxAccess() {
  MailProgramState& s = MailProgram();
  Fileblock* users = s.UserFile;
  if (!StoreIsOpen(users, UserStoreParameters())) return false;
  int32_t record = 0;
  Retried(users, [&] { SharedKeyFindExact(users, 1, record, s.CurrentMailbox); });
  if (EngineOk()) {
    UserRecordBytes image{};
    Retried(users, [&] { ReadRecordPastLock(users, record, image.data()); });
    // A record locked by another program still arrives whole but for its link. One that
    // is not this mailbox's holds no password of it: no access.
    if (CheckEntryRecord(users, UserStoreParameters(), 1, record, s.CurrentMailbox,
                         image.data(), EngineOk()) != EntryRecord::Fits)
      return false;
    // Renews s.User from the file, so that the protection flag and password tested below are those
    // stored now, not those read when the list was browsed.
    UnpackUserRecord(image.data(), s.User);
  }
  // Only one unlocked name is kept. After A is unlocked and then B, A asks again; visiting an
  // unprotected mailbox in between changes nothing, since this line returns before the name is
  // set.
  if (!s.User.Protected || s.UnlockedMailbox == s.CurrentMailbox) return true;

  bool granted = true;
  uint8_t* saved = KeepScreen();
  OpenBox(true, 25, 8, 55, 13, 0x50, 0x50, "[ Mail Box Password ]");
  PlayTone(5000, 40);
  WriteAt(27, 9, 0x50, "A password is required  to");
  WriteAt(27, 10, 0x50, "gain access to this user's");
  WriteAt(27, 11, 0x50, "mailbox information.");
  std::string label(" Enter Password:");
  // Padding the 16 characters to 29 fills columns 26 to 54, the whole width between the frame
  // columns 25 and 55.
  label.resize(29, ' ');
  WriteAt(26, 12, 0x1E, label);
  SetTextAttr(0x1F);
  std::string entry;
  HiddenLineInput(entry, PasswordFieldLength, 18, 4, PrintableKeys(), FieldExitKeys(),
                  s.LastKey, true);
  if (entry != s.User.Password) {
    WriteText("\x07");
    // The text is 16 characters long, as the label was before its padding, so it covers the label
    // exactly.
    WriteAt(26, 12, 0x4E, "INVALID PASSWORD");
    Delay(MessageWaitMs);
    granted = false;
  } else {
    s.UnlockedMailbox = s.CurrentMailbox;
  }
  GiveScreenBack(saved);
  return granted;
}

void AddMailbox() {
  MailProgramState& s = MailProgram();
  Fileblock* users = s.UserFile;
  UserRecord& user = s.User;
  // Starts from a blank record. Otherwise the flag and password of the mailbox last unpacked into
  // s.User could be saved with the new name.
  user = UserRecord{};
  OpenBox(true, 15, 14, 65, 21, 0x71, 0x17, "[ Add Mail Box User ]");
  WriteAt(17, 15, 0x1E, "Enter New MailBox Name:");
  WriteAt(17, 17, 0x1E, "Protect Mail  [Y/N]   :");
  WriteAt(17, 19, 0x1E, "Protected Password    :");
  SetTextAttr(0x0F);
  std::string name;
  LineInput(name, MailboxNameWidth, 27, 1, PrintableKeys(), FieldExitKeys(), s.LastKey, true);
  if (name.empty() || s.LastKey == KeyEscape) return;
  if (!StoreIsOpen(users, UserStoreParameters())) return;

  int32_t record = 0;
  Retried(users, [&] { SharedKeyFindExact(users, 1, record, name); });
  // Success here means that the name was found and is taken. Testing now spares the user the
  // remaining fields; the key insert below still guards against a name added in the meantime.
  if (EngineOk()) {
    ShowDuplicateName();
    return;
  }

  GotoXY(27, 3);
  WriteText(" ");
  // Writing the blank moved the cursor on one cell; this puts it back so that the answer lands on
  // that cell.
  GotoXY(27, 3);
  uint8_t answer;
  do {
    answer = UpperKey(ReadKeyCode());
  } while (answer != 'N' && answer != 'Y');
  WriteText(std::string(1, static_cast<char>(answer)));
  if (answer == 'Y') {
    user.Protected = 1;
    HiddenLineInput(user.Password, PasswordFieldLength, 27, 5, PrintableKeys(),
                    FieldExitKeys(), s.LastKey, true);
  }
  user.Name = name;

  WriteAt(23, 20, 0x70, "Is Information Correct  [Y/N] (Y) ?");
  const uint8_t confirm = ReadKeyCode();
  // Enter counts as yes, as the (Y) in the prompt shows. Any other key, not just N, drops the
  // entry with nothing stored.
  if (confirm != KeyEnter && confirm != 'Y' && confirm != 'y') return;

  UserRecordBytes image{};
  PackUserRecord(user, image.data());
  // The record and its key are one change. When another workstation added the name since
  // the check, the key is a duplicate and the change, record and all, is rolled back.
  RetriedChange(users, [&] {
    SharedInsertRecord(users, record, image.data());
    // The insert has put the new record's number into record, and the key must point to that
    // number. After a failed insert there is none to point to, so the key is skipped.
    if (EngineOk()) SharedKeyInsert(users, 1, record, name);
  });
  const bool added = EngineOk();
  // Only a duplicate key is reported as a taken name. Other failures leave without this message,
  // and the selected mailbox stays as it was.
  if (!added && EngineError() == 10230) ShowDuplicateName();
  if (!added) return;
  // The menu passes both values to its next browse, so they must name the same mailbox.
  s.CurrentMailbox = name;
  s.SelectedUserRef = record;
}

void RemoveMailbox() {
  MailProgramState& s = MailProgram();
  Fileblock* users = s.UserFile;
  if (!StoreIsOpen(users, UserStoreParameters())) return;
  // Looks the mailbox up again, because the key is removed by name and record number together and
  // both must match the file as it is now.
  Retried(users, [&] { SharedKeyFindExact(users, 1, s.SelectedUserRef, s.CurrentMailbox); });
  if (!EngineOk()) return;
  // The key and the record are one change.
  RetriedChange(users, [&] {
    SharedKeyRemove(users, 1, s.SelectedUserRef, s.CurrentMailbox);
    if (!EngineOk()) return;
    UserRecordBytes image{};
    ReadRecordPastLock(users, s.SelectedUserRef, image.data());
    if (EngineError() == 10205) {   // another program holds the link: the record stays
      // Clearing the status lets the change end as a success, so the key removal stands although
      // the record could not be examined.
      ClearEngineStatus();
      return;
    }
    if (!EngineOk()) return;
    UnpackUserRecord(image.data(), s.User);
    // A record whose link is not 0 is kept and loses only its key, which is enough to take the
    // mailbox off the list.
    if (s.User.RecordLink == 0) SharedRemoveRecord(users, s.SelectedUserRef);
  });
}

}  // namespace talwyn
