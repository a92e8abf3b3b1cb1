// The check of a record against the entry it was reached through.
#include "app/entry_records.h"

#include "net/net.h"

namespace talwyn {

namespace {

constexpr int RecordLinkLocked = 10205;   // delivered without its first 4 bytes
constexpr int NoSuchEntry = 10270;

bool Fits(const StoreParameters& parameters, int index, const std::string& key,
          const uint8_t* record, bool linkKnown) {
  if (linkKnown && (record[0] | record[1] | record[2] | record[3]) != 0) return false;
  std::string built;
  parameters.BuildKey(built, record, static_cast<int16_t>(index));
  return built == key;
}

// The entry and its record once more, together under a Readlock (or the lock the caller
// holds already), so that no writer is half-way through a change of them.
EntryRecord LookAgain(Fileblock* store, const StoreParameters& parameters, int index,
                      int32_t r, const std::string& key, uint8_t* record) {
  const NetRecord* net = store->NetRecord;
  const bool held = net != nullptr && (net->Locked || net->Readlocked);
  if (!held) {
    Retried(store, [&] { TakeFileblockReadlock(store); });
    if (!EngineOk()) return EntryRecord::Gone;   // shown already; nothing is known
  }
  EntryRecord outcome = EntryRecord::Gone;
  int32_t found = r;
  std::string entryKey = key;
  Retried(store, [&] { SharedKeyFindEntry(store, index, found, entryKey, 0); });
  if (EngineOk()) {
    Retried(store, [&] { ReadRecordPastLock(store, r, record); });
    if (EngineOk() || EngineError() == RecordLinkLocked)
      outcome = Fits(parameters, index, key, record, EngineOk()) ? EntryRecord::Fits
                                                                 : EntryRecord::Damaged;
  } else if (EngineError() != NoSuchEntry && MetDamage()) {
    outcome = EntryRecord::Damaged;   // the index itself, reported by the find
  }
  if (!held) UnlockStore(store);
  return outcome;
}

}  // namespace

EntryRecord CheckEntryRecord(Fileblock* store, const StoreParameters& parameters, int index,
                             int32_t r, const std::string& key, uint8_t* record,
                             bool linkKnown) {
  if (Fits(parameters, index, key, record, linkKnown)) return EntryRecord::Fits;
  const EntryRecord outcome = LookAgain(store, parameters, index, r, key, record);
  if (outcome == EntryRecord::Damaged) {
    MarkFileblockDamaged(store);
    ClearEngineStatus();
    SetEngineError(10010);
    ReportStoreDamage(store);
  } else if (outcome == EntryRecord::Fits) {
    ClearEngineStatus();
  }
  return outcome;
}

}  // namespace talwyn
