// The mail scan: one message at a time from the mailbox's entries of index 1 (current mail)
// or index 2 (old mail), with paging, edit, move to history and kill.
//
// The scan holds no lock between keys, so the message it shows may have been edited, moved
// or killed by another workstation by the time the user saves or deletes it. Every change
// therefore reads the record again under the exclusive lock and is made only when it is
// still the live message that was shown; otherwise nothing is written and the record is
// shown as it now stands.
#include <array>

#include "app/app.h"
#include "app/mail_commands.h"
#include "app/stores.h"
#include "net/net.h"
#include "platform/console.h"
#include "platform/screen.h"
#include "rebuild/errorbox.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

namespace {
Fileblock* MailFile() { return MailProgram().MailFile; }
std::string& ScanKey() { return MailProgram().ScanKey; }
const std::string& CurrentMailbox() { return MailProgram().CurrentMailbox; }
MailRecord& Message() { return MailProgram().Mail; }

struct Scan {
  int mode = ScanCurrentMail;
  int index = 1;
  int32_t r = 0;
  int32_t saved = 0;
  MailRecord shown;  // the message as it was read for the window
  bool leave = false;
};

void Tone(int hz, int ms) {
  Sound(hz);
  Delay(ms);
}

void EndTones() {
  Tone(2000, 40);
  Tone(4000, 40);
  NoSound();
}

// Back onto the message shown, after a step that left the mailbox or the index.
void Reposition(Scan& s) {
  s.r = s.saved;
  ScanKey() = CurrentMailbox();
  RetriedOnMail([&] { SharedKeyFindEntry(MailFile(), s.index, s.r, ScanKey(), 0); });
}

bool InMailbox() { return EngineOk() && ScanKey() == CurrentMailbox(); }

void StepUp(Scan& s) {
  RetriedOnMail([&] { SharedKeyStepForward(MailFile(), s.index, s.r, ScanKey()); });
  // At the end of the index the step fails and leaves the position before the first entry:
  // the next step would wrap round, so that counts as leaving the mailbox too.
  if (!InMailbox()) Reposition(s);
}

void StepDown(Scan& s) {
  RetriedOnMail([&] { SharedKeyStepBackward(MailFile(), s.index, s.r, ScanKey()); });
  if (!InMailbox()) Reposition(s);
}

void GoHome(Scan& s) {
  RetriedOnMail([&] { SharedKeyFindExact(MailFile(), s.index, s.r, CurrentMailbox()); });
  EndTones();
}

void GoEnd(Scan& s) {
  ScanKey() = CurrentMailbox();
  RetriedOnMail([&] { SharedKeyFindAbove(MailFile(), s.index, s.r, ScanKey()); });
  if (ScanKey() != CurrentMailbox())
    RetriedOnMail([&] { SharedKeyStepBackward(MailFile(), s.index, s.r, ScanKey()); });
  if (ScanKey() != CurrentMailbox()) Reposition(s);
  EndTones();
}

uint8_t UpperKey(uint8_t key) { return key >= 'a' && key <= 'z' ? key - 32 : key; }

// Keys until Enter, "N" or "Y" (either case).
uint8_t AskYesNo() {
  for (;;) {
    const uint8_t key = UpperKey(ReadKeyCode());
    if (key == KeyEnter || key == 'N' || key == 'Y') return key;
  }
}

bool SameMessage(const MailRecord& a, const MailRecord& b) {
  return a.RecordLink == b.RecordLink && a.Status == b.Status && a.Mailbox == b.Mailbox &&
         a.Lines == b.Lines;
}

// Under the exclusive lock: true when record r is still the live message of this scan's
// index that was shown. Otherwise MailRecord receives the record as it now stands.
bool StillAsShown(const Scan& s) {
  MailRecord now;
  const bool read = ReadMailMessage(s.r, now);
  const char status = s.index == 1 ? CurrentMailStatus : OldMailStatus;
  if (!read) return false;
  if (now.RecordLink == 0 && now.Status == status && SameMessage(now, s.shown)) return true;
  Message() = now;
  return false;
}

void Edit(Scan& s) {
  const ScanColours c = ScanModeColours(s.mode);
  WriteAt(7, 18, c.help, "F1      -   Save Message");
  for (int row = 19; row <= 21; ++row) FillAt(7, row, c.help, ' ', 24);
  int line = 1;
  SetCursorShape(false);
  SetTextAttr(c.text);
  const KeySet exits =
      MakeKeySet({KeyEnter, KeyEscape, KeyF1, KeyHome, KeyUp, KeyEnd, KeyDown, KeyIns});
  uint8_t last = 0;
  MailRecord& m = Message();
  do {
    LineInput(m.Lines[line - 1], 25, 2, line, PrintableKeys(), exits, last, false);
    if (last == KeyEnter || last == KeyDown) ++line;
    if (last == KeyUp) --line;
    if (line > 8) line = 1;
    if (line < 1) line = 8;
  } while (last != KeyEscape && last != KeyF1);

  if (last == KeyF1) {
    bool same = false;
    RetriedChange(MailFile(), [&] {
      same = StillAsShown(s);
      if (same) WriteMailMessage(s.r, m);
    });
    if (!same) Beep();
  } else {
    // The edit is dropped: the window shows the message from the store again.
    ReadMailMessage(s.r, Message());
  }
}

void Delete(Scan& s) {
  std::array<uint8_t, ScreenBytes> screen{};
  SaveScreen(screen.data());
  OpenBox(true, 5, 12, 34, 14, 0x74, 0x74, "");
  WriteAt(8, 13, 0x70, "Are You Sure  [Y/N] (Y) ?");
  if (AskYesNo() == 'N') {
    RestoreScreen(screen.data());
    return;
  }
  bool toHistory = false;
  if (s.mode == ScanCurrentMail) {
    WriteAt(7, 13, 0x70, "Move to History? [Y/N] (Y)");
    toHistory = AskYesNo() != 'N';
  }

  // One change: a kill is its link and its key removal, a move its key removal, the record
  // rewritten and its new key. A move's rewritten Status is the one thing the journal cannot
  // take back, so it comes between the two key changes, as it always did.
  bool asShown = false;
  RetriedChange(MailFile(), [&] {
    asShown = StillAsShown(s);
    if (!asShown) return;
    MailRecord m = s.shown;
    const std::string k = m.Mailbox;
    if (toHistory) {
      SharedKeyRemove(MailFile(), 1, s.r, k);
      m.Status = OldMailStatus;
      if (EngineOk()) WriteMailMessage(s.r, m);
      if (EngineOk()) SharedKeyInsert(MailFile(), 2, s.r, k);
    } else {
      m.RecordLink = KilledMessageLink;
      WriteMailMessage(s.r, m);
      if (EngineOk()) SharedKeyRemove(MailFile(), s.index, s.r, k);
    }
    if (EngineOk()) Message() = m;
  });
  if (!asShown) {
    Beep();
    RestoreScreen(screen.data());
    return;
  }

  ScanKey() = CurrentMailbox();
  RetriedOnMail([&] { SharedKeyFindEntry(MailFile(), s.index, s.r, ScanKey(), 1); });
  if (!InMailbox()) s.leave = true;
  RestoreScreen(screen.data());
}

}  // namespace

void ScanMail(int mode) {
  if (!StoreIsOpen(MailFile(), MailStoreParameters())) return;
  Scan s;
  s.mode = mode;
  s.index = ScanModeColours(mode).index;
  RetriedOnMail([&] { SharedKeyRewind(MailFile(), s.index); });
  ScanKey() = CurrentMailbox();
  RetriedOnMail([&] { SharedKeyFindExact(MailFile(), s.index, s.r, CurrentMailbox()); });
  if (!EngineOk()) return;

  while (!s.leave) {
    if (EngineOk()) {
      const EntryRecord read = ReadEntryMessage(s.index, s.r, CurrentMailbox(), Message());
      if (read == EntryRecord::Damaged) return;
      if (read == EntryRecord::Gone) {
        // Moved or killed meanwhile on another workstation: on to the next message.
        ScanKey() = CurrentMailbox();
        RetriedOnMail([&] { SharedKeyFindEntry(MailFile(), s.index, s.r, ScanKey(), 1); });
        if (!InMailbox()) return;
        continue;
      }
    }
    s.shown = Message();
    ShowMailRecord(mode, s.r);
    s.saved = s.r;
    switch (ReadKeyCode()) {
      case KeyUp:
      case KeyPgUp: StepUp(s); break;
      case KeyDown:
      case KeyPgDn: StepDown(s); break;
      case KeyHome: GoHome(s); break;
      case KeyEnd: GoEnd(s); break;
      case KeyEscape: s.leave = true; break;
      case KeyIns: Edit(s); break;
      case KeyDel: Delete(s); break;
      default: break;
    }
  }
}

}  // namespace talwyn
