// Records reached through an index entry are checked against that entry before the program
// shows or uses them: the record is live, and its key for that index (the store's key
// builder: Mailbox and Status for MAIL, Name for MAILUSER) is the entry's key.
//
// The readers hold no lock between a step and the read of its record, so a record that
// does not fit may only have been changed meanwhile by another workstation (moved to
// history, killed, a mailbox removed and its record reused). Such a record is looked at
// again under a Readlock, with its entry: when the entry is gone, or the record fits now,
// nothing is wrong. When the entry is still there and the record still does not fit, the
// store is damaged: 10010, the store marked for the rebuild at the next start, and the
// first damage of the store in this run shown in the error box.
#pragma once
#include <cstdint>
#include <string>

#include "app/stores.h"

namespace talwyn {

enum class EntryRecord {
  Fits,      // the record belongs to the entry (re-read under the Readlock, it may be new)
  Gone,      // the entry went while the record was read: pass over it
  Damaged,   // reported; EngineOk false with 10010
};

// record: the bytes read for the entry (index, key, r), replaced by the record as it is
// under the Readlock when it had to be read again. linkKnown: false when the read gave the
// record without its first 4 bytes (another program's lock on them, 10205).
EntryRecord CheckEntryRecord(Fileblock* store, const StoreParameters& parameters, int index,
                             int32_t r, const std::string& key, uint8_t* record,
                             bool linkKnown);

}  // namespace talwyn
