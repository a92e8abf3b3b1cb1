// The message entry form and the filing of a new message.
#include "app/message_entry.h"

#include <string>

#include "app/app.h"
#include "app/records.h"
#include "app/stores.h"
#include "net/net.h"
#include "platform/console.h"
#include "platform/screen.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

namespace {

constexpr int EntryLineLength = 25;
constexpr int TakenByLength = 12;
// Taken By is numbered as the field after the last message line: with eight lines it is field 9.
constexpr int TakenByField = MessageLineCount + 1;

// Each key in this set ends the input of a field and comes back in s.LastKey. A key added here
// needs a case in the switch of EnterMessage, or it just edits the same field again.
const KeySet& EntryExitKeys() {
  static const KeySet keys = MakeKeySet({KeyEnter, KeyEscape, KeyF1, KeyUp, KeyDown, KeyIns});
  return keys;
}

void SaveMessage() {
  MailProgramState& s = MailProgram();
  MailRecord& message = s.Mail;
  // These four values are not typed by the user. They must be set before PackMailRecord, because
  // the packed image is what gets stored.
  message.Mailbox = s.CurrentMailbox;
  message.Status = CurrentMailStatus;
  message.Date = Today();
  message.Time = CurrentTimeText("hh:mm");

  Fileblock* mail = s.MailFile;
  MailRecordBytes image{};
  PackMailRecord(message, image.data());
  // The record and its key are one change: the message is wholly there or not at all.
  RetriedChange(mail, [&] {
    int32_t record = 0;
    SharedInsertRecord(mail, record, image.data());
    // The key is the mailbox name, under the same key number that the mailbox list searches to
    // decide on its mail mark.
    if (EngineOk()) SharedKeyInsert(mail, 1, record, message.Mailbox);
  });
}

}  // namespace

// Looks at the message lines only. A form with nothing but Taken By filled in counts as empty and
// is left without a question.
bool MessageHasText() {
  for (const std::string& line : MailProgram().Mail.Lines)
    if (!line.empty()) return true;
  return false;
}

void DrawEntryWindow() {
  OpenBox(true, 5, 6, 33, 21, 0x17, 0x17, "MAILBOX MESSAGE");
  const MailRecord& message = MailProgram().Mail;
  // Line i goes to row 6 + i, so eight lines take rows 7 to 14. Drawing the stored text brings
  // typed lines back when the form is reopened.
  for (int i = 1; i <= MessageLineCount; ++i) WriteAt(7, 6 + i, 0x1F, message.Lines[i - 1]);
  WriteAt(9, 16, 0x17, "Taken By:");
  WriteAt(10, 18, 0x1E, "F1  -   Add Message");
  WriteAt(10, 19, 0x1E, "ESC - Abort Message");
}

bool ConfirmAbandon() {
  uint8_t* saved = NewScreenBuffer();
  SaveScreen(saved);
  PlayTone(5000, 40);
  OpenBox(true, 26, 16, 54, 21, 0x00, 0xCE, "");
  SetWindow(27, 17, 53, 20);
  SetTextAttr(0x4E);
  WriteText(" Data has been entered for");
  WriteLineEnd();
  WriteText(" this message.   Press any");
  WriteLineEnd();
  WriteText(" key to resume  editing or");
  WriteLineEnd();
  WriteText(" ESCAPE to abort.");
  // Keys typed before the question was shown do not answer it.
  while (KeyPressed()) ReadKeyCode();
  const uint8_t key = ReadKeyCode();
  RestoreScreen(saved);
  DisposeScreenBuffer(saved);
  if (key == KeyEscape) return true;
  // The question set a text window of its own, so the form is opened again before editing resumes.
  DrawEntryWindow();
  return false;
}

void EnterMessage() {
  MailProgramState& s = MailProgram();
  // Filing needs MAIL: say so before anything is typed.
  if (!StoreIsOpen(s.MailFile, MailStoreParameters())) return;
  MailRecord& message = s.Mail;
  // Clears whatever message s.Mail held before, so the form opens blank.
  message = MailRecord{};
  int field = 1;
  DrawEntryWindow();
  SetCursorShape(false);
  for (;;) {
    SetTextAttr(0x1F);
    if (field <= MessageLineCount)
      LineInput(message.Lines[field - 1], EntryLineLength, 2, field, PrintableKeys(),
                EntryExitKeys(), s.LastKey, false);
    else
      LineInput(message.TakenBy, TakenByLength, 13, 10, PrintableKeys(), EntryExitKeys(),
                s.LastKey, true);
    switch (s.LastKey) {
      case KeyEscape:
        // The question is asked only when a line holds text. If the user chooses to resume, field
        // is unchanged and editing goes on where it stopped.
        if (!MessageHasText() || ConfirmAbandon()) return;
        break;
      case KeyEnter:
      case KeyDown:
        ++field;
        break;
      case KeyUp:
        --field;
        break;
      case KeyF1:
        SaveMessage();
        return;
      default:   // Insert: the same field again
        break;
    }
    // The fields form a ring: Enter on field 9 gives 10, which becomes 1, and Up on field 1 gives
    // 0, which becomes 9. This also keeps field - 1 a valid index into Lines.
    if (field > TakenByField) field = 1;
    if (field < 1) field = TakenByField;
  }
}

}  // namespace talwyn
