// Change notices: what a writer changed (sections and the modified bit), left in every
// other workstation's slot of the dialog file, read back and acted on by each workstation
// the next time it takes a lock.
#include "net/drivers.h"
#include "net/locking.h"
#include "isam/isam.h"

namespace talwyn {

ChangeSet AllChangedSet() {
  ChangeSet set;
  set.bytes.fill(0xFF);
  return set;
}

bool ChangeSetHas(const ChangeSet& set, int bit) {
  if (bit < 0 || bit >= MaxSlotLength * 8) return false;
  return (set.bytes[bit / 8] >> (bit % 8)) & 1;
}

void ChangeSetAdd(ChangeSet& set, int bit) {
  if (bit < 0 || bit >= MaxSlotLength * 8) return;
  set.bytes[bit / 8] = static_cast<uint8_t>(set.bytes[bit / 8] | (1u << (bit % 8)));
}

ChangeSet CollectChanges(Fileblock* f) {
  ChangeSet set;
  if (f->Modified) ChangeSetAdd(set, f->IndexCount + 1);
  for (int i = 0; i <= f->IndexCount; ++i) {
    const KeySection& s = f->Sections[i];
    if (s.HeaderDirty || s.HeaderWritten) ChangeSetAdd(set, i);
  }
  return set;
}

namespace {
void ReadMarkerAndSlot(Fileblock* f, ChangeSet& set, bool& valid) {
  uint8_t head[3] = {0, 0, 0};
  valid = false;
  DosReadAt(f->DialogFile, 0, 3, head);
  if (!EngineOk()) return;
  valid = (head[1] | (head[2] << 8)) == DialogMarker;
  if (!valid) return;
  set = ChangeSet{};
  DosReadAt(f->DialogFile, OwnSlotOffset(*f->NetRecord), f->NetRecord->SlotLength,
            set.bytes.data());
}
}  // namespace

void ReadOwnSlot(Fileblock* f, ChangeSet& set, bool& valid) {
  // Read under a lock just taken: nothing of it may come from this machine's cache. Its
  // pages go at once; its length, a round trip to the server, only when what was read ends
  // short or shows no marker (the length this machine knew may be that of a journal).
  if (!ForgetCachedFile(f->DialogFile, false)) return;
  ReadMarkerAndSlot(f, set, valid);
  if ((EngineOk() && valid) || EngineError() == 10140) return;
  if (!IsClientCached(f->DialogFile.handle)) return;
  ClearEngineStatus();
  if (ForgetCachedFile(f->DialogFile, true)) ReadMarkerAndSlot(f, set, valid);
}

void LockAndReadOwnSlot(Fileblock* f, ChangeSet& set, bool& valid) {
  valid = false;
  if (!LockOwnSlot(f)) return;
  ReadOwnSlot(f, set, valid);
  if (!EngineOk() || !valid) UnlockOwnSlot(f);
}

void ApplyChanges(Fileblock* f, const ChangeSet& set) {
  NetRecord& net = *f->NetRecord;
  if (!ChangeSetHas(set, f->IndexCount + 1)) return;
  // Slot 0 of shared files receives no notices, so there is nothing to clear.
  if (!NoNoticeReaches(net)) {
    const uint8_t zeros[MaxSlotLength] = {};
    DosWriteAt(f->DialogFile, OwnSlotOffset(net), net.SlotLength, zeros);
    if (!EngineOk()) {
      net.ReloadPending = true;
      return;
    }
  }
  for (int i = 0; i <= f->IndexCount; ++i) {
    if (ChangeSetHas(set, i)) {
      if (i > 0) ForgetIndexPages(f, i);
      uint8_t modifiedFlag = 0;
      LoadSectionHeader(f, i, modifiedFlag);
      if (!EngineOk()) {
        net.ReloadPending = true;
        return;
      }
      // Another workstation met damage and marked the store: this one keeps the mark.
      if (i == 0 && modifiedFlag != 0) f->Damaged = true;
    }
    KeySection& s = f->Sections[i];
    s.PathValid = false;
    if (i > 0 && s.Allocated > f->RowsInFile) f->RowsInFile = s.Allocated;
  }
}

void PublishChanges(Fileblock* f, const ChangeSet& set) {
  const NetRecord& net = *f->NetRecord;
  const int L = net.SlotLength;
  bool allSet = true;
  for (int i = 0; i <= f->IndexCount; ++i) allSet = allSet && ChangeSetHas(set, i);

  constexpr int ChunkBytes = 501;
  uint8_t buffer[2 + ChunkBytes];   // room for the marker in front of the first chunk
  const int slotsPerChunk = ChunkBytes / L;
  int64_t position = SlotAreaOffset;
  int remaining = SlotCount(net);
  int w = 0;
  bool first = true;
  while (remaining > 0) {
    const int slots = remaining < slotsPerChunk ? remaining : slotsPerChunk;
    const int n = slots * L;
    uint8_t* chunk = buffer + 2;
    for (int i = 0; i < n; ++i) chunk[i] = 0;
    if (!allSet) {
      DosReadAt(f->DialogFile, position, n, chunk);
      if (!EngineOk()) return;
    }
    for (int k = 0; k < slots; ++k, ++w) {
      if (first && k == 0) continue;   // slot 0 is left as it was
      uint8_t* slot = chunk + k * L;
      if (w == Net().WSNumber) {
        for (int b = 0; b < L; ++b) slot[b] = 0;
      } else {
        for (int b = 0; b < L; ++b) slot[b] = static_cast<uint8_t>(slot[b] | set.bytes[b]);
      }
    }
    if (first) {
      buffer[0] = static_cast<uint8_t>(DialogMarker & 0xFF);
      buffer[1] = static_cast<uint8_t>(DialogMarker >> 8);
      DosWriteAt(f->DialogFile, 1, n + 2, buffer);
    } else {
      DosWriteAt(f->DialogFile, position, n, chunk);
    }
    if (!EngineOk()) return;
    first = false;
    position += n;
    remaining -= slots;
  }
}

}  // namespace talwyn
