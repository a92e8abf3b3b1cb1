// Locking and the dialog file: the readers-writer lock of a Net-FileBlock made of byte-range
// locks on its dialog file (gate byte, slot area, own slot), the list of ranges held, and the
// change notices that a writer leaves in every other workstation's slot.
//
// Dialog file while its slot area is valid: byte 0 the gate, bytes 1-2 the marker 2000,
// then the slots of SlotLength bytes; slot k belongs to workstation k. Files opened shared
// have a slot for every number a network gives (26, whatever this desk's MaxWSNumber), so
// that every exclusive lock covers every workstation's slot and every notice reaches every
// one, also from a desk whose network start failed; files opened unshared have the
// MaxWSNumber + 1 slots of single user. Any other value at offset 1 means the file holds
// a save-mode journal (or nothing past the gate) and the slot area must be rebuilt under
// the exclusive lock. Far beyond all of that,
// byte 7FFFFF00h + k is locked by workstation k from its open to its close: its number is
// in use on the Fileblock. Nothing is ever written there.
#pragma once
#include <array>
#include <cstdint>

#include "isam/isam.h"

namespace talwyn {

struct LockEntry {
  FileHandle handle = NoHandle;
  uint32_t offset = 0;
  uint32_t length = 0;
};

constexpr int LockListNodeItems = 16;
struct LockListNode {
  LockEntry items[LockListNodeItems];
  LockListNode* next = nullptr;
  uint8_t count = 0;
};

// A file of the Fileblock as its handle held it when last found in place: the handle
// cannot change the file it holds, so on a local disk a path that names this device and
// inode names it.
struct FileIdentity {
  FileHandle handle = NoHandle;   // the handle it was taken from; another handle: unknown
  uint64_t device = 0, inode = 0;
};

struct NetRecord {
  bool Locked = false;         // this workstation holds the exclusive lock
  bool Readlocked = false;     // this workstation holds a Readlock
  bool ReloadPending = false;  // applying notices failed part-way: reload everything next
  uint32_t SlotAreaLength = 0;
  uint16_t SlotLength = 0;
  LockListNode* LockList = nullptr;
  // The files are opened unshared (single user): no other open of them can exist, so
  // nothing changes them but this workstation.
  bool Unshared = false;
  // Unshared only: the dialog file holds the valid slot area this workstation left, with
  // nothing in its own slot. Set by a Synchronize that found it so and by giving up the
  // exclusive lock with the slot area written or left standing; cleared by the lock.
  bool DialogAsLeft = false;
  // Under the exclusive lock: a change call has run since the three files were last found
  // in place (the change is not to be confirmed without that test), and the lock's end
  // owes the others notices (a change call ran, or the slot area was rebuilt).
  bool ChangeUnconfirmed = false;
  bool NoticesOwed = false;
  FileIdentity DataIdentity, IndexIdentity, DialogIdentity;
};

constexpr uint16_t DialogMarker = 2000;
constexpr uint32_t GateOffset = 0;
constexpr uint32_t SlotAreaOffset = 3;
constexpr int MaxSlotLength = 7;   // 50 indexes: (50 + 1) div 8 + 1
constexpr uint32_t WorkstationByteBase = 0x7FFFFF00;
static_assert(WorkstationByteBase + 25 < SharingSentinelOffset);

// Bit i is bit (i mod 8) of byte (i div 8): bit 0 the data file, bit k index k, bit
// IndexCount + 1 the modified bit. Only the first SlotLength bytes are used.
struct ChangeSet {
  std::array<uint8_t, MaxSlotLength> bytes{};
};
ChangeSet AllChangedSet();
bool ChangeSetHas(const ChangeSet& set, int bit);
void ChangeSetAdd(ChangeSet& set, int bit);

// The settings MaxLockTries and LockPause are in Net() (net/drivers.h).

NetRecord* NetRecordOf(Fileblock* f);
uint16_t SlotLengthFor(int indexCount);
// The slot area of a dialog file whose data, index and dialog files are opened shared or
// unshared (see the layout above).
uint32_t SlotAreaLengthFor(int indexCount, bool shared);
inline int SlotCount(const NetRecord& net) {
  return static_cast<int>(net.SlotAreaLength / net.SlotLength);
}
uint32_t OwnSlotOffset(const NetRecord& net);
uint32_t WorkstationByteOffset();   // WorkstationByteBase + WSNumber

// Lock list (10398 when a node cannot be had).
bool AddLockEntry(NetRecord& net, const LockEntry& entry);
void RemoveLockEntry(NetRecord& net, const LockEntry& entry);
void ReleaseLockList(NetRecord& net);
int LockListCount(const NetRecord& net);

// Primitives on the dialog file.
bool LockGate(Fileblock* f);
bool UnlockGate(Fileblock* f);
bool LockSlotArea(Fileblock* f);
bool UnlockSlotArea(Fileblock* f);
bool LockOwnSlot(Fileblock* f);
bool UnlockOwnSlot(Fileblock* f);
bool TakeWriteLocks(Fileblock* f);
bool DropWriteLocks(Fileblock* f);

// Notices.
ChangeSet CollectChanges(Fileblock* f);
void ReadOwnSlot(Fileblock* f, ChangeSet& set, bool& valid);
void LockAndReadOwnSlot(Fileblock* f, ChangeSet& set, bool& valid);
void ApplyChanges(Fileblock* f, const ChangeSet& set);
void PublishChanges(Fileblock* f, const ChangeSet& set);
void Synchronize(Fileblock* f, bool holdingLock);
// True when no other workstation can have changed anything since this one last looked:
// the files are opened unshared and the dialog file is as this workstation left it. A
// read then needs neither its temporary Readlock nor the notices.
inline bool NothingCanHaveChanged(const NetRecord& net) {
  return net.Unshared && net.DialogAsLeft && !net.ReloadPending;
}
// True for a desk on slot 0 whose files are opened shared (a failed network start that
// went on): no writer's notices ever reach slot 0, so every lock it takes counts as
// "everything changed".
bool NoNoticeReaches(const NetRecord& net);

// Whether the data, index and dialog files (or the dialog file alone) are still the files
// their paths name, none deleted or replaced while open. False with 10306, or the drive's
// condition. The exclusive lock tests the dialog file when it is taken, all three before a
// change made under it is confirmed (made whole on the disk, or announced by notices).
bool FileblockFilesInPlace(Fileblock* f);
bool DialogFileInPlace(Fileblock* f);

// The cache boundary of a lock on file systems whose clients cache on their own (the rule
// is at the top of platform/coherence.cpp; elsewhere these touch nothing). False, with the
// status set, when the platform fails: 10110 when the server cannot be reached, else 10140.
bool ForgetCachedFile(DosFile& file, bool withLength = true);
bool ForgetCachedStore(Fileblock* f);      // the data and index files
bool FlushFileblockWrites(Fileblock* f);   // the data, index and dialog files

// Public lock operations (each clears the engine status first).
void TakeFileblockLock(Fileblock* f);
void TakeFileblockReadlock(Fileblock* f);
void DropFileblockLock(Fileblock* f);
void DropAllLocks(Fileblock* f);
void DropLocksOfAllFileblocks();

}  // namespace talwyn
