// The mail program's two stores, MAIL (messages) and MAILUSER (mailboxes): their
// parameters, open (creating a missing store, offering a rebuild of one not closed
// correctly or found damaged), close and rebuild, the exclusive lock that brackets every
// change, and the retried call that every store operation goes through.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "isam/fileblock.h"
#include "rebuild/errorbox.h"
#include "rebuild/rebuild.h"

namespace talwyn {

struct StoreParameters {
  std::string_view BaseName;        // the Fileblock name within the data directory
  int32_t RecordLength;
  int16_t IndexCount;
  IndexSpecification Keys;
  BuildKeyProc BuildKey;
  std::string_view Label;           // as the rebuild question names the store
  std::string_view CreationFailure; // the message that ends a start when creation fails
};
const StoreParameters& MailStoreParameters();
const StoreParameters& UserStoreParameters();
// DataDirectory + the base name: the name given to the engine.
std::string StoreName(const StoreParameters& store);

void OpenMailStore();
void OpenUserStore();
void CloseMailStore();
void CloseUserStore();
void RebuildMailStore();
void RebuildUserStore();

// The rebuild question, written at the cursor of the current window; Enter or Y gives true.
bool AskRebuild(std::string_view label);

// Waits (100 ms between attempts) until the exclusive lock is held; UnlockStore drops it.
// A store that is not open is passed over: the operations that follow report it.
void LockStore(Fileblock* store);
void UnlockStore(Fileblock* store);

// True when the store is open; otherwise the system error box tells the user (the store
// was left unopened after a declined rebuild) and the caller gives up its command.
bool StoreIsOpen(Fileblock* store, const StoreParameters& parameters);

// A call on an open store that met damage (10010 or 10430: the network layer, or the check
// of a record against its entry, has marked the store, so the next start offers the
// rebuild). The first damage of each store in a run is shown in the error box, later ones
// of reads pass without a box; a change that could not be made is always shown. The
// status is left as it was.
inline bool MetDamage() { return !EngineOk() && Engine().DamageMet; }
void ReportStoreDamage(Fileblock* store, bool changeLost = false);

// Repeats call until OperationDone accepts its outcome; EngineOk and EngineError then tell
// it. A store that is not open fails once, shown in the error box, and is not retried, so
// the program stays usable for what does not need that store. Damage is not retried
// either (it does not pass by itself): the call's failure stands once it is reported, and
// the program goes on without what it could not read, so that F8 can still rebuild MAIL. A
// change goes through RetriedChange.
template <typename Call>
void Retried(Fileblock* store, Call call) {
  if (store == nullptr) {
    call();
    SystemErrorBox("");
    return;
  }
  for (;;) {
    Engine().DamageMet = false;
    call();
    if (MetDamage()) {
      ReportStoreDamage(store);
      return;
    }
    if (OperationDone(store)) return;
  }
}

// After a change's calls: the change is ended (made whole on the disk) when they ended with
// EngineOk, rolled back otherwise; then the exclusive lock is dropped. The status is the
// outcome of the change: the calls', or the end's when that failed.
void FinishChange(Fileblock* store);

// One change of several calls under the store's exclusive lock: all of it reaches the store
// or none of it. body makes its calls once each (no call of its own is retried) and stops
// at the first that fails. When OperationDone does not accept the outcome (a lock
// conflict; a failure, shown in the error box) the change, rolled back, runs again from
// its first call. A not-found outcome (a key missing, a duplicate) is accepted as done with
// the change rolled back; EngineError then tells it.
template <typename Body>
void RetriedChange(Fileblock* store, Body body) {
  if (store == nullptr) {
    body();
    SystemErrorBox("");
    return;
  }
  for (;;) {
    Engine().DamageMet = false;
    LockStore(store);
    body();
    FinishChange(store);
    if (MetDamage()) {   // rolled back, reported, and not tried again (as Retried)
      ReportStoreDamage(store, true);
      return;
    }
    if (OperationDone(store)) return;
  }
}

}  // namespace talwyn
