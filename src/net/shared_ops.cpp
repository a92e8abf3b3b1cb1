// The shared forms of the record and key operations. Reads run under a temporary Readlock
// unless the caller holds a lock already; changes need the exclusive lock and are refused
// before any file access without it. A lock met on the way is reported with the
// operation's own code, of class 2, so callers can retry by class alone.
#include <cstring>

#include "net/drivers.h"
#include "net/locking.h"
#include "net/shared.h"

namespace talwyn {

namespace {

constexpr std::size_t SharedKeyLimit = 30;

void Translate(int lockCode) {
  if (EngineError() == 10140) SetEngineError(lockCode);
}

// Runs a read under a temporary Readlock when no lock is held and another workstation can
// have changed the store (not so on files opened unshared whose dialog file is as this
// workstation left it). coreReadsFiles: a 10140 of the core operation becomes lockCode as
// well (not so for rewind and count).
template <typename Core>
bool WithTemporaryReadlock(Fileblock* f, int lockCode, bool coreReadsFiles, Core core) {
  NetOperation busy(f);
  ClearEngineStatus();
  if (!f) {
    SetEngineError(10080);
    return false;
  }
  NetRecord* net = f->NetRecord;
  if (!net) {   // a private Fileblock: no locks to take
    core();
    return true;
  }
  const bool temporary = !net->Locked && !net->Readlocked && !NothingCanHaveChanged(*net);
  if (temporary) {
    Synchronize(f, false);
    if (!EngineOk()) {
      // The own slot may be held after a failure past the lock; it must not stay so.
      const int error = EngineError() == 10140 ? lockCode : EngineError();
      UnlockOwnSlot(f);
      ClearEngineStatus();
      SetEngineError(error);
      return false;
    }
  }
  core();
  if (coreReadsFiles) Translate(lockCode);
  if (temporary && !net->Locked && !net->Readlocked && !UnlockOwnSlot(f)) SetEngineError(10341);
  return true;
}

// Runs a change when the exclusive lock is held; refused with notLockedCode otherwise (0:
// the end or the rollback of the change, nothing to do without the lock). A change call
// owes the others notices, and is not confirmed until the files are found in place. In
// save mode it is always part of a frame: after SharedEndChange or SharedAbandonChange the
// next call opens the lock's next change, confirmed where the first one is (the next end,
// or the lock's end, both after the files are found in place), never by the call alone.
template <typename Core>
void WithExclusiveLock(Fileblock* f, int notLockedCode, int lockCode, Core core) {
  NetOperation busy(f);
  ClearEngineStatus();
  if (!f) {
    SetEngineError(10080);
    return;
  }
  NetRecord* net = f->NetRecord;
  if (net && !net->Locked) {
    if (notLockedCode != 0) SetEngineError(notLockedCode);
    return;
  }
  if (net && notLockedCode != 0) {
    net->ChangeUnconfirmed = net->NoticesOwed = true;
    if (f->SaveMode && !f->Change.open) {
      BeginChange(f);   // replays first a journal that a failed rollback left
      if (!EngineOk()) return Translate(lockCode);
    }
  }
  core();
  Translate(lockCode);
}

std::string Cut(std::string key) {
  if (key.size() > SharedKeyLimit) key.resize(SharedKeyLimit);
  return key;
}

}  // namespace

void SharedReadRecord(Fileblock* f, int32_t number, void* buffer) {
  WithTemporaryReadlock(f, 10363, true, [&] { ReadRecord(f, number, buffer); });
}

void ReadRecordPastLock(Fileblock* f, int32_t number, void* buffer) {
  NetOperation busy(f);
  ClearEngineStatus();
  if (!f) {
    SetEngineError(10080);
    return;
  }
  ReadRecord(f, number, buffer);
  if (EngineError() != 10140) return;
  // The read met a lock: another program is changing the record's link. The rest of the
  // record is what the caller wants.
  ClearEngineStatus();
  const int32_t length = RecordLength(f);
  DosReadAt(f->DataFile, static_cast<int64_t>(number) * length + 4, length - 4,
            static_cast<uint8_t*>(buffer) + 4);
  if (EngineOk()) SetEngineError(10205);
  else Translate(10387);
}

void SharedWriteRecord(Fileblock* f, int32_t number, const void* buffer) {
  WithExclusiveLock(f, 10375, 10368, [&] { WriteRecord(f, number, buffer); });
}

void SharedInsertRecord(Fileblock* f, int32_t& number, const void* buffer) {
  WithExclusiveLock(f, 10376, 10369, [&] { InsertRecord(f, number, buffer); });
}

void SharedRemoveRecord(Fileblock* f, int32_t number) {
  WithExclusiveLock(f, 10377, 10370, [&] { RemoveRecord(f, number); });
}

void SharedKeyInsert(Fileblock* f, int index, int32_t record, std::string key) {
  key = Cut(std::move(key));
  WithExclusiveLock(f, 10378, 10371, [&] { KeyInsert(f, index, record, key); });
}

void SharedKeyRemove(Fileblock* f, int index, int32_t record, std::string key) {
  key = Cut(std::move(key));
  WithExclusiveLock(f, 10379, 10372, [&] { KeyRemove(f, index, record, key); });
}

void SharedEndChange(Fileblock* f) {
  WithExclusiveLock(f, 0, 10383, [&] {
    // A change into files that are gone is never confirmed (DropFileblockLock says so too).
    const NetRecord* net = f->NetRecord;
    if (net && (ChangeUnderWay(f) || net->ChangeUnconfirmed) && !FileblockFilesInPlace(f))
      return;
    EndChange(f);
  });
}

void SharedAbandonChange(Fileblock* f) {
  WithExclusiveLock(f, 0, 10383, [&] { AbandonChange(f); });
}

void SharedKeyRewind(Fileblock* f, int index) {
  WithTemporaryReadlock(f, 10359, false, [&] { KeyRewind(f, index); });
}

void SharedKeyFindExact(Fileblock* f, int index, int32_t& record, std::string key) {
  key = Cut(std::move(key));
  WithTemporaryReadlock(f, 10364, true, [&] { KeyFindExact(f, index, record, key); });
}

void SharedKeyFindAtLeast(Fileblock* f, int index, int32_t& record, std::string& key) {
  WithTemporaryReadlock(f, 10365, true, [&] { KeyFindAtLeast(f, index, record, key); });
}

void SharedKeyFindAbove(Fileblock* f, int index, int32_t& record, std::string& key) {
  WithTemporaryReadlock(f, 10366, true, [&] { KeyFindAbove(f, index, record, key); });
}

void SharedKeyStepForward(Fileblock* f, int index, int32_t& record, std::string& key) {
  WithTemporaryReadlock(f, 10373, true, [&] { KeyStepForward(f, index, record, key); });
}

void SharedKeyStepBackward(Fileblock* f, int index, int32_t& record, std::string& key) {
  WithTemporaryReadlock(f, 10374, true, [&] { KeyStepBackward(f, index, record, key); });
}

void SharedKeyFindEntry(Fileblock* f, int index, int32_t& record, std::string& key,
                        int16_t mode) {
  WithTemporaryReadlock(f, 10382, true, [&] { KeyFindEntry(f, index, record, key, mode); });
}

int32_t SharedKeyCount(Fileblock* f, int index) {
  int32_t count = 0;
  WithTemporaryReadlock(f, 10386, false, [&] { count = KeyCount(f, index); });
  return count;
}

}  // namespace talwyn
