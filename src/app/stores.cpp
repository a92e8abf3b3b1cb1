// Open, close and rebuild of MAIL and MAILUSER, the rebuild question, and the store lock.
#include "app/stores.h"

#include "app/app.h"
#include "app/records.h"
#include "config/config.h"
#include "net/net.h"
#include "platform/console.h"
#include "platform/screen.h"
#include "ui/ui.h"

namespace talwyn {

namespace {

constexpr int LockRetryMs = 100;

const StoreParameters mailStore{
    "MAIL", MailRecordLength, 2, MakeIndexSpecification({{18, 1}, {18, 1}}), BuildMailKey,
    "MAIL", "Problem creating new MAIL files"};
const StoreParameters userStore{
    "MAILUSER", UserRecordLength, 1, MakeIndexSpecification({{18, 0}}), BuildUserKey,
    "MAIL USER", "Problem creating new MAIL USER files"};

std::string DataFileName(const StoreParameters& store) {
  return StoreName(store) + "." + Engine().DataExtension;
}

void RebuildStore(Fileblock*& f, const StoreParameters& store);

void OpenStore(Fileblock*& f, const StoreParameters& store) {
  const std::string name = StoreName(store);
  for (;;) {
    f = nullptr;
    OpenSharedFileblock(f, name);
    if (EngineOk()) return;
    f = nullptr;
    switch (EngineError()) {
      case 9903:   // a file is missing: a new store
        CreateSharedFileblock(f, name, store.RecordLength, store.IndexCount, store.Keys);
        if (EngineOk()) return;
        // Another workstation made it first: open that one.
        if (EngineError() == 10355) continue;
        FatalMessage(store.CreationFailure);
        return;
      case 10010:   // not closed correctly, or damage met in use
      case 10430:   // a data file or header that no sound store has (a crash at creation)
      case 10180:   // a journal that cannot be replayed
      case 10120:   // an index header of no key length
      case 10060:   // a data header with more indexes than any store
        if (AskRebuild(store.Label)) RebuildStore(f, store);
        return;
      case 10355:   // another workstation's lock: it is gone in a moment
        continue;
      case 10305:   // another desk runs with this number: shown, and tried again on a key
        SystemErrorBox(DataFileName(store));
        continue;
      default:
        SystemErrorBox(DataFileName(store));
        return;
    }
  }
}

bool& DamageShown(const StoreParameters& store) {
  MailProgramState& s = MailProgram();
  return &store == &mailStore ? s.MailDamageShown : s.UserDamageShown;
}

void CloseStore(Fileblock*& f, const StoreParameters& store) {
  // A store left unopened has nothing to close.
  if (f == nullptr) return;
  DamageShown(store) = false;   // a store opened again (after a rebuild) starts afresh
  CloseSharedFileblock(f);
  if (!EngineOk()) SystemErrorBox(DataFileName(store));
  f = nullptr;
}

void RebuildStore(Fileblock*& f, const StoreParameters& store) {
  CloseStore(f, store);
  Rebuild().RebuildProgress = ShowRebuildProgress;
  const std::string name = StoreName(store);
  do {
    ReconstructFileblock(name, store.RecordLength, store.IndexCount, store.Keys,
                         store.BuildKey);
  } while (!OperationDone(nullptr));
  OpenStore(f, store);
}

}  // namespace

const StoreParameters& MailStoreParameters() { return mailStore; }
const StoreParameters& UserStoreParameters() { return userStore; }

std::string StoreName(const StoreParameters& store) {
  return Config().DataDirectory + std::string(store.BaseName);
}

void OpenMailStore() { OpenStore(MailProgram().MailFile, mailStore); }
void OpenUserStore() { OpenStore(MailProgram().UserFile, userStore); }
void CloseMailStore() { CloseStore(MailProgram().MailFile, mailStore); }
void CloseUserStore() { CloseStore(MailProgram().UserFile, userStore); }
void RebuildMailStore() { RebuildStore(MailProgram().MailFile, mailStore); }
void RebuildUserStore() { RebuildStore(MailProgram().UserFile, userStore); }

bool AskRebuild(std::string_view label) {
  WriteLineEnd();
  WriteText(std::string(label) + " Index Files appear to be Corrupt!");
  WriteLineEnd();
  WriteText("Rebuilding of files is recommended.");
  WriteLineEnd();
  WriteText("Do you wish to Rebuild  ? [Y/N]");
  uint8_t key = ReadKeyCode();
  if (key >= 'a' && key <= 'z') key = static_cast<uint8_t>(key - 'a' + 'A');
  return key == KeyEnter || key == 'Y';
}

void LockStore(Fileblock* store) {
  if (store == nullptr) return;
  for (;;) {
    TakeFileblockLock(store);
    if (EngineOk()) return;
    // A lock held elsewhere is waited for; anything else is shown, so that a lasting
    // failure does not hang the program (Esc in the box ends it).
    if (EngineErrorClass() != 2) SystemErrorBox(FileblockDataName(store));
    Delay(LockRetryMs);
  }
}

void UnlockStore(Fileblock* store) {
  if (store == nullptr) return;
  for (;;) {
    DropFileblockLock(store);
    if (EngineOk()) return;
    if (EngineErrorClass() != 2) SystemErrorBox(FileblockDataName(store));
  }
}

void ReportStoreDamage(Fileblock* store, bool changeLost) {
  MailProgramState& s = MailProgram();
  const StoreParameters& parameters = store == s.UserFile ? userStore : mailStore;
  bool& shown = DamageShown(parameters);
  if (shown && !changeLost) return;
  shown = true;
  const EngineState status = Engine();
  SystemErrorBox(FileblockDataName(store));
  Engine() = status;
}

namespace {
struct Outcome {
  bool ok;
  int16_t error;
  uint16_t dosError;
  uint8_t dosFunction;
  bool damageMet;
};
Outcome CurrentOutcome() {
  const EngineState& e = Engine();
  return {e.EngineOk, e.EngineError, e.DosErrorCode, e.DosFunction, e.DamageMet};
}
void SetOutcome(const Outcome& o) {
  EngineState& e = Engine();
  e.EngineOk = o.ok;
  e.EngineError = o.error;
  e.DosErrorCode = o.dosError;
  e.DosFunction = o.dosFunction;
  e.DamageMet = o.damageMet;
}
}  // namespace

void FinishChange(Fileblock* store) {
  Outcome outcome = CurrentOutcome();
  if (outcome.ok) {
    SharedEndChange(store);
    outcome = CurrentOutcome();
  } else {
    SharedAbandonChange(store);   // mostly rolled back already by the call that failed
    if (!EngineOk()) outcome = CurrentOutcome();
  }
  UnlockStore(store);
  SetOutcome(outcome);
}

bool StoreIsOpen(Fileblock* store, const StoreParameters& parameters) {
  if (store != nullptr) return true;
  ClearEngineStatus();
  SetEngineError(10080);
  SystemErrorBox(DataFileName(parameters));
  return false;
}

}  // namespace talwyn
