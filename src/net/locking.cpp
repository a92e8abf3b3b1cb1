// The readers-writer lock of a Net-FileBlock. A writer holds the gate byte and the whole
// slot area; a reader holds only its own slot, so readers coexist and a writer excludes
// them all. Locks never wait: a conflict is reported and the caller retries. In save mode
// the exclusive lock is the frame of one change (isam/change.h): taking it begins the
// change, giving it up (or turning it into a Readlock) ends it.
//
// What each lock must do, and no more:
// - Every way into a lock reads the own slot and the marker under the lock (the notices,
//   and a journal that a writer left), except from a Readlock to the exclusive lock, and
//   except on files opened unshared whose dialog file is as this workstation left it: no
//   one else can have written anything there.
// - A desk on slot 0 with its files opened shared (a failed network start that went on)
//   is told nothing by any writer: every way into a lock that reads the slot reloads every
//   header and forgets every cached page (and, on a file system whose clients cache on
//   their own, the files' cached pages too), as if its slot said "everything changed".
// - The end of an exclusive lock writes notices only when they have something to say: in
//   save mode a lock under which no change call ran and whose journal was never begun
//   leaves the slot area standing as it found it (every other workstation's notices kept,
//   nothing to reload). Outside save mode every end writes them.
// - The files are tested in place when the lock is taken (the dialog file) and before a
//   change made under it is confirmed (all three), not when nothing was changed.
#include "net/locking.h"

#include "net/drivers.h"
#include "isam/isam.h"

namespace talwyn {

namespace {

LockEntry GateRange(const Fileblock* f) { return {f->DialogFile.handle, GateOffset, 1}; }
LockEntry SlotAreaRange(const Fileblock* f) {
  return {f->DialogFile.handle, SlotAreaOffset, f->NetRecord->SlotAreaLength};
}
LockEntry OwnSlotRange(const Fileblock* f) {
  return {f->DialogFile.handle, OwnSlotOffset(*f->NetRecord), f->NetRecord->SlotLength};
}

bool LockRange(const LockEntry& e) { return NetLockRegion(e.handle, e.offset, e.length); }
bool UnlockRange(const LockEntry& e) { return NetUnlockRegion(e.handle, e.offset, e.length); }

// Locks a range and lists it. A range that cannot be listed is given back at once, so
// no lock is ever held that the list does not know of.
bool LockListed(Fileblock* f, const LockEntry& e) {
  if (!LockRange(e)) return false;
  if (!AddLockEntry(*f->NetRecord, e)) {
    UnlockRange(e);
    return false;
  }
  return true;
}

// Fails with code unless the step already ran out of memory for the lock list.
void FailWith(int code) {
  if (EngineError() == 10398) {
    SetEngineError(10398);
    return;
  }
  SetEngineError(code);
}

// An empty counting loop the compiler may not remove.
void Pause(uint32_t turns) {
  for (uint32_t i = 0; i < turns; ++i) asm volatile("" ::: "memory");
}

// The notices of a writer that gives up the exclusive lock; false when writing the
// Fileblock's headers failed (the status says why).
bool NoticesOfWriter(Fileblock* f, ChangeSet& set) {
  if (f->SaveMode) {
    set = AllChangedSet();
    f->Sections[0].HeaderDirty = false;
    return true;
  }
  set = CollectChanges(f);
  FlushFileblock(f, false);
  if (!EngineOk()) return false;
  if (f->Sections[0].HeaderDirty) {
    StoreSectionHeader(f, 0, 0);
    if (!EngineOk()) return false;
    f->Sections[0].HeaderDirty = false;
  } else {
    const uint8_t flag = f->Damaged ? 1 : 0;   // damage met stays marked for the rebuild
    DosWriteAt(f->DataFile, 20, 1, &flag);
    if (!EngineOk()) return false;
  }
  return true;
}

// A handle that is no Net-FileBlock: 10080, as for a Fileblock that is not open.
bool NotNetFileblock(Fileblock* f) {
  if (f && f->NetRecord) return false;
  SetEngineError(10080);
  return true;
}

bool FlushFile(DosFile& file) {
  if (file.handle == NoHandle) return true;
  return DosFlushWritten(file, DosFnDuplicate);
}

// Gives up the write locks after a failure, the status kept: what was written goes to the
// server first, so the next workstation finds all of it (a journal among it).
void DropWriteLocksAfterFailure(Fileblock* f) {
  const int error = EngineError();
  FlushFileblockWrites(f);
  DropWriteLocks(f);
  SetEngineError(error);
}

}  // namespace

bool ForgetCachedFile(DosFile& file, bool withLength) {
  if (file.handle == NoHandle) return true;
  return DosForgetCached(file, withLength, DosFnRead);
}

bool ForgetCachedStore(Fileblock* f) {
  return ForgetCachedFile(f->DataFile) && ForgetCachedFile(f->IndexFile);
}

bool FlushFileblockWrites(Fileblock* f) {
  return FlushFile(f->DataFile) && FlushFile(f->IndexFile) && FlushFile(f->DialogFile);
}

NetRecord* NetRecordOf(Fileblock* f) { return f ? f->NetRecord : nullptr; }

uint16_t SlotLengthFor(int indexCount) { return static_cast<uint16_t>((indexCount + 1) / 8 + 1); }

uint32_t SlotAreaLengthFor(int indexCount, bool shared) {
  const int slots = shared ? MaxNetworkWorkstations + 1 : Net().MaxWSNumber + 1;
  return static_cast<uint32_t>(SlotLengthFor(indexCount)) * static_cast<uint32_t>(slots);
}

bool NoNoticeReaches(const NetRecord& net) { return !net.Unshared && Net().WSNumber == 0; }

uint32_t OwnSlotOffset(const NetRecord& net) {
  return SlotAreaOffset + static_cast<uint32_t>(Net().WSNumber) * net.SlotLength;
}

uint32_t WorkstationByteOffset() {
  return WorkstationByteBase + static_cast<uint32_t>(Net().WSNumber);
}

bool LockGate(Fileblock* f) { return LockListed(f, GateRange(f)); }

bool UnlockGate(Fileblock* f) {
  const LockEntry e = GateRange(f);
  if (!UnlockRange(e)) return false;
  RemoveLockEntry(*f->NetRecord, e);
  return true;
}

bool LockSlotArea(Fileblock* f) {
  const LockEntry area = SlotAreaRange(f);
  // A setting of 0 still makes one attempt: with none the Fileblock could never be locked
  // and every caller's retry loop would go on for ever.
  const int tries = Net().MaxLockTries > 0 ? Net().MaxLockTries : 1;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (LockRange(area)) {
      if (AddLockEntry(*f->NetRecord, area)) return true;
      UnlockRange(area);
      break;
    }
    Pause(Net().LockPause);
  }
  const LockEntry gate = GateRange(f);
  UnlockRange(gate);
  RemoveLockEntry(*f->NetRecord, gate);
  return false;
}

bool UnlockSlotArea(Fileblock* f) {
  const LockEntry e = SlotAreaRange(f);
  const bool ok = UnlockRange(e);
  RemoveLockEntry(*f->NetRecord, e);
  return ok;
}

bool LockOwnSlot(Fileblock* f) {
  if (LockListed(f, OwnSlotRange(f))) return true;
  FailWith(10140);
  return false;
}

bool UnlockOwnSlot(Fileblock* f) {
  const LockEntry e = OwnSlotRange(f);
  if (!UnlockRange(e)) return false;
  RemoveLockEntry(*f->NetRecord, e);
  return true;
}

bool TakeWriteLocks(Fileblock* f) {
  if (!LockGate(f)) {
    FailWith(10330);
    return false;
  }
  if (!LockSlotArea(f)) {
    UnlockGate(f);
    FailWith(10330);
    return false;
  }
  return true;
}

bool DropWriteLocks(Fileblock* f) {
  const bool area = UnlockSlotArea(f);
  const bool gate = UnlockGate(f);
  if (area && gate) return true;
  SetEngineError(10340);
  return false;
}

void Synchronize(Fileblock* f, bool holdingLock) {
  NetRecord& net = *f->NetRecord;
  if (NothingCanHaveChanged(net)) {
    if (!holdingLock) LockOwnSlot(f);
    return;
  }
  ChangeSet set;
  bool valid = false;
  if (holdingLock) ReadOwnSlot(f, set, valid);
  else LockAndReadOwnSlot(f, set, valid);
  if (EngineError() == 10140) return;

  if (!EngineOk() || !valid) {
    // A journal left behind or a damaged slot area: rebuild it under the exclusive lock.
    // The writer that stopped may have changed any page, so nothing cached is kept. A
    // journal in a dialog file that is gone is never replayed: the store's files may
    // belong to workstations that opened it since.
    ClearEngineStatus();
    net.DialogAsLeft = false;
    if (!holdingLock && !TakeWriteLocks(f)) return;
    int error = 0;
    if (!DialogFileInPlace(f)) error = EngineError();
    if (!error && ForgetCachedStore(f)) RecoverFileblock(f);
    if (!error && !EngineOk()) error = EngineError();
    if (!error) {
      ApplyChanges(f, AllChangedSet());
      if (!EngineOk()) error = EngineError();
    }
    if (!error && !(holdingLock && f->SaveMode)) {
      PublishChanges(f, AllChangedSet());
      if (!EngineOk()) error = EngineError();
    }
    // Under the exclusive lock in save mode the slot area waits for the lock's end.
    if (!error && holdingLock && f->SaveMode) net.NoticesOwed = true;
    if (!error && !holdingLock && !FlushFileblockWrites(f)) error = EngineError();
    if (error) {
      SetEngineError(error);
      if (!holdingLock) DropWriteLocksAfterFailure(f);
      return;
    }
    if (!holdingLock) {
      DropWriteLocks(f);
      if (!EngineOk()) return;
      LockAndReadOwnSlot(f, set, valid);
      if (EngineOk() && valid && net.Unshared) net.DialogAsLeft = true;
    }
    return;
  }

  if (net.ReloadPending || NoNoticeReaches(net)) {
    set = AllChangedSet();
    net.ReloadPending = false;
  }
  // Notices: a writer has been in since this workstation last looked (or may have been,
  // for a desk that no notice reaches).
  if (ChangeSetHas(set, f->IndexCount + 1) && !ForgetCachedStore(f)) return;
  ApplyChanges(f, set);
  if (EngineOk() && net.Unshared) net.DialogAsLeft = true;
}

void TakeFileblockLock(Fileblock* f) {
  NetOperation busy(f);
  ClearEngineStatus();
  if (NotNetFileblock(f)) return;
  NetRecord& net = *f->NetRecord;
  if (net.Locked) return;
  net.NoticesOwed = false;
  net.ChangeUnconfirmed = false;
  if (!net.Readlocked) {
    if (!TakeWriteLocks(f)) return;
    Synchronize(f, true);
    if (!EngineOk()) {
      DropWriteLocksAfterFailure(f);
      return;
    }
  } else {
    // Turning the Readlock into the exclusive lock; the own slot is held throughout, so
    // no writer can have come in between and nothing needs reading.
    if (!LockGate(f)) {
      FailWith(10330);
      return;
    }
    if (!UnlockOwnSlot(f)) {
      UnlockGate(f);
      SetEngineError(10340);
      return;
    }
    if (!LockSlotArea(f)) {
      if (!LockOwnSlot(f)) {
        SetEngineError(10340);
        return;
      }
      UnlockGate(f);
      SetEngineError(10330);
      return;
    }
    net.Readlocked = false;
  }
  if (!DialogFileInPlace(f)) return DropWriteLocksAfterFailure(f);
  net.DialogAsLeft = false;   // the change may write the dialog file from here on
  if (f->SaveMode) {
    BeginChange(f);   // the lock is the frame of one change
    if (!EngineOk()) return DropWriteLocksAfterFailure(f);
  }
  net.Locked = true;
  for (KeySection& s : f->Sections) s.HeaderWritten = false;
}

namespace {

// The end of a change made under the exclusive lock, before its locks are given up or
// turned into a Readlock: a change that is to be confirmed is confirmed only into files in
// place, and made whole on the disk. False, with the status set, when the exclusive lock
// stays.
bool EndChangeUnderLock(Fileblock* f) {
  const NetRecord& net = *f->NetRecord;
  const bool toConfirm = !f->SaveMode || ChangeUnderWay(f) || net.ChangeUnconfirmed;
  if (toConfirm && !FileblockFilesInPlace(f)) return false;
  EndChange(f);   // what was changed under the lock, made whole on the disk
  return EngineOk();
}

// Whether the journal of this lock's change is still in the dialog file: its rollback
// failed, and notices would overwrite it.
bool JournalLeft(Fileblock* f) {
  return f->SaveMode && !f->Change.cutPending && !JournalEmpty(f);
}

// Whether the end of the exclusive lock has notices to write: outside save mode always; in
// save mode when a change was made or begun (its journal cut the slot area), the slot area
// was rebuilt, or damage is to be told.
bool NoticesDue(const Fileblock* f) {
  const NetRecord& net = *f->NetRecord;
  return !f->SaveMode || net.NoticesOwed || !f->Change.cutPending || f->Damaged ||
         (!Engine().SingleUserFlag && f->Modified);
}

// The notices of the lock's end written and on their way to the server.
bool WriteNotices(Fileblock* f) {
  ChangeSet set;
  if (!NoticesOfWriter(f, set)) return false;
  PublishChanges(f, set);
  return EngineOk() && FlushFileblockWrites(f);
}

// The exclusive lock has gone: the Fileblock's state after it.
void ExclusiveLockGone(Fileblock* f, bool slotAreaStands) {
  NetRecord& net = *f->NetRecord;
  net.Locked = false;
  net.NoticesOwed = false;
  net.ChangeUnconfirmed = false;
  net.DialogAsLeft = net.Unshared && slotAreaStands;
  if (!Engine().SingleUserFlag) f->Modified = false;
}

// A Readlock taken from a free Fileblock.
void ReadlockFromFree(Fileblock* f) {
  Synchronize(f, false);
  if (EngineOk()) {
    f->NetRecord->Readlocked = true;
    return;
  }
  // A failure past the own slot's lock must not leave the slot held.
  UnlockOwnSlot(f);
  if (EngineError() == 10140) SetEngineError(10332);
}

// A change whose rollback failed left its journal in the dialog file: only the locks go,
// and the next lock on the Fileblock finds no marker and replays it.
bool LeaveJournalForReplay(Fileblock* f) {
  if (!FlushFileblockWrites(f)) return false;
  DropWriteLocks(f);
  ExclusiveLockGone(f, false);
  return true;
}

}  // namespace

void TakeFileblockReadlock(Fileblock* f) {
  NetOperation busy(f);
  ClearEngineStatus();
  if (NotNetFileblock(f)) return;
  NetRecord& net = *f->NetRecord;
  if (net.Readlocked) return;
  if (!net.Locked) {
    ReadlockFromFree(f);
    return;
  }
  if (!EndChangeUnderLock(f)) return;
  if (JournalLeft(f)) {
    // Notices would overwrite the journal: the exclusive lock goes whole, and the Readlock
    // is taken anew, which replays the journal first.
    if (!LeaveJournalForReplay(f)) return;
    ReadlockFromFree(f);
    return;
  }
  const bool notices = NoticesDue(f);
  if (notices && !WriteNotices(f)) return;
  if (!UnlockSlotArea(f)) {
    SetEngineError(10340);
    return;
  }
  if (!LockOwnSlot(f)) {
    const int error = EngineError() == 10140 ? 10332 : EngineError();
    if (!LockSlotArea(f)) {
      // Neither lock could be had and the gate went with the slot area: nothing is held
      // any more, and the notices are out, so the Fileblock is simply free.
      ExclusiveLockGone(f, true);
    }
    SetEngineError(error);
    return;
  }
  if (!UnlockGate(f)) {
    SetEngineError(10340);
    return;
  }
  ExclusiveLockGone(f, true);
  net.Readlocked = true;
}

void DropFileblockLock(Fileblock* f) {
  NetOperation busy(f);
  ClearEngineStatus();
  if (NotNetFileblock(f)) return;
  NetRecord& net = *f->NetRecord;
  if (!net.Locked) {
    if (net.Readlocked) {
      if (!UnlockOwnSlot(f)) {
        SetEngineError(10340);
        return;
      }
      net.Readlocked = false;
    }
    return;
  }
  // A change into files that are gone is never confirmed: the exclusive lock stays, and
  // every attempt to drop it says why.
  if (!EndChangeUnderLock(f)) return;
  if (JournalLeft(f)) {
    LeaveJournalForReplay(f);
    return;
  }
  if (NoticesDue(f) && !WriteNotices(f)) return;
  DropWriteLocks(f);
  ExclusiveLockGone(f, true);
}

void DropAllLocks(Fileblock* f) {
  NetOperation busy(f);
  ClearEngineStatus();
  if (NotNetFileblock(f)) return;
  NetRecord& net = *f->NetRecord;
  if (net.Locked) {
    DropFileblockLock(f);
    if (!EngineOk()) return;
  }
  ReleaseLockList(net);
}

void DropLocksOfAllFileblocks() {
  NetOperation busy;
  ClearEngineStatus();
  int lastError = 0;
  bool failed = false;
  for (OpenFileblockNode* node = OpenFileblocks().head; node; node = node->next) {
    Fileblock* f = node->fileblock;
    if (!f || !f->NetRecord) continue;
    DropFileblockLock(f);
    if (!EngineOk()) {
      failed = true;
      lastError = EngineError();
    }
  }
  ClearEngineStatus();
  if (failed) SetEngineError(lastError);
}

}  // namespace talwyn
