// The mail program's entry and its process-wide state: Main takes the command line and
// returns the exit code; GuardScreen refuses an unsuitable display and keeps the user's
// screen around the run; RunMailProgram is the main run (engine settings, network, title,
// command keys, page stack, stores, menu loop, shutdown); FatalMessage ends a start that
// cannot go on; the exit screen is shown before the program returns.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "app/records.h"

namespace talwyn {

struct Fileblock;

// Process-wide values of the main run; the mail program's screens read and write them.
struct MailProgramState {
  std::string IndexExtension;      // the index files' extension, "IDX"
  int RequestedNetworkType = 0;    // 0 to 4, from the first character of NetworkTypeText

  Fileblock* MailFile = nullptr;   // the open MAIL store; nullptr while it is not open
  Fileblock* UserFile = nullptr;   // the open MAILUSER store
  MailRecord Mail;                 // the one MAIL record buffer
  UserRecord User;                 // the one MAILUSER record buffer
  UserRecordBytes UserImage{};     // the image the list browser reads into

  std::string CurrentMailbox;      // the mailbox highlighted in the list (at most 18)
  int32_t SelectedUserRef = 0;     // its MAILUSER record number
  uint8_t BrowseCommand = 0;       // the command code the list browser returned
  std::string ScanKey;             // key text of the last step through an index
  std::string UnlockedMailbox;     // the mailbox whose password was accepted last
  uint8_t LastKey = 0;             // the key that ended the last input field

  int16_t ListRow = 0;             // the list's current row, kept from pass to pass
  int16_t ListShift = 0;           // the list's horizontal shift

  // Damage of the open MAIL / MAILUSER has been shown in the error box (once per open).
  bool MailDamageShown = false;
  bool UserDamageShown = false;
};
MailProgramState& MailProgram();
void ResetMailProgram();

int Main(int argc, char** argv);
void GuardScreen();
void RunMailProgram();
// Writes text and a line end at the cursor of the current window, ends with exit code 1.
[[noreturn]] void FatalMessage(std::string_view text);
void ShowExitScreen();

// The page stack from the heap budget: all but 20,000 bytes, giving up 5,000 at a time;
// when nothing fits, "Insufficient memory for page stack" ends the program with code 0.
void BuildMailPagestack();

// A tone for ms milliseconds, then silence.
void PlayTone(int hz, int ms);

}  // namespace talwyn
