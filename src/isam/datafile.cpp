// Section headers, free chains and the record operations of the data file.
#include "isam/datafile.h"

#include <cstring>

#include "isam/bytes.h"
#include "isam/change.h"
#include "isam/journal.h"

namespace talwyn {

bool IsPrivateFileblock(const Fileblock* f) {
  return f->NetRecord == nullptr || Engine().SingleUserFlag;
}

bool FilesShared(const Fileblock* f) {
  return f->NetRecord != nullptr && Engine().NetworkType != 0;
}

namespace {

int CorruptCode(int section) { return section == 0 ? 10430 : 10010; }

// The free-chain fields of a header must describe a chain inside the section.
bool FreeFieldsSound(int32_t freeHead, int32_t freeCount, int32_t allocated) {
  if (allocated < 0 || freeCount < 0 || freeCount > allocated) return false;
  if (freeHead == NoFreeSlot) return freeCount == 0;
  return freeHead >= 1 && freeHead <= allocated && freeCount > 0;
}

}  // namespace

void MarkFileblockModified(Fileblock* f) {
  if (f->Modified) return;
  if (!f->SaveMode) {
    uint8_t one = 1;
    DosWriteAt(f->DataFile, 20, 1, &one);
    if (!Engine().EngineOk) return;   // tried again by the next change
  }
  f->Modified = true;
}

void MarkFileblockDamaged(Fileblock* f) {
  f->Damaged = true;
  const EngineState saved = Engine();
  ClearEngineStatus();
  const uint8_t one = 1;
  DosWriteAt(f->DataFile, 20, 1, &one);
  // The mark must outlast a power loss that follows: the next start depends on it.
  if (Engine().EngineOk) CommitDataFile(f);
  Engine() = saved;
}

void LoadSectionHeader(Fileblock* f, int section, uint8_t& modifiedFlag) {
  ClearEngineStatus();
  uint8_t bytes[IndexHeaderSize] = {0};
  if (section == 0) {
    DosReadAt(f->DataFile, 0, DataHeaderSize, bytes);
    if (!Engine().EngineOk) return;
    int32_t freeHead = GetLe32(bytes), freeCount = GetLe32(bytes + 4);
    int32_t allocated = GetLe32(bytes + 8), length = GetLe32(bytes + 12);
    auto indexCount = static_cast<int8_t>(bytes[16]);
    if (!FreeFieldsSound(freeHead, freeCount, allocated) || length < MinRecordLength ||
        (!f->Sections.empty() && indexCount != f->IndexCount)) {
      SetEngineError(10430);
      return;
    }
    if (f->Sections.empty()) f->Sections.resize(1);
    KeySection& s = f->Sections[0];
    s.FreeHead = freeHead;
    s.FreeCount = freeCount;
    s.Allocated = allocated;
    s.SlotSize = length;
    f->IndexCount = indexCount;
    modifiedFlag = bytes[20];
    return;
  }
  KeySection& s = f->Sections[section];
  DosReadAt(f->IndexFile, s.SlotOffset, IndexHeaderSize, bytes);
  if (!Engine().EngineOk) return;
  int32_t freeHead = GetLe32(bytes), freeCount = GetLe32(bytes + 4);
  int32_t allocated = GetLe32(bytes + 8), slotSize = GetLe32(bytes + 12);
  int32_t root = GetLe32(bytes + 16), entries = GetLe32(bytes + 22);
  // An index has entries exactly when it has a root, and no more than its pages hold.
  bool sound = FreeFieldsSound(freeHead, freeCount, allocated) && root >= 0 &&
               root <= allocated && entries >= 0 && (root == 0) == (entries == 0) &&
               entries <= int64_t{PageSize} * (allocated - freeCount) &&
               (s.KeyLen == 0 || slotSize == SlotSizeForKeyLen(s.KeyLen));
  if (!sound) {   // a slot size that fits no key length at all is the open's own check
    SetEngineError(10010);
    return;
  }
  s.FreeHead = freeHead;
  s.FreeCount = freeCount;
  s.Allocated = allocated;
  s.SlotSize = slotSize;
  s.Root = root;
  s.AllowDuplicates = bytes[20] != 0;
  s.EntryCount = entries;
  s.LeafDepth = 0;
  modifiedFlag = 0;
}

void SectionHeaderImage(const Fileblock* f, int section, uint8_t image[HeaderImageSize]) {
  const KeySection& s = f->Sections[section];
  for (int i = 0; i < HeaderImageSize; ++i) image[i] = 0;
  PutLe32(image, s.FreeHead);
  PutLe32(image + 4, s.FreeCount);
  PutLe32(image + 8, s.Allocated);
  PutLe32(image + 12, s.SlotSize);
  if (section == 0) {
    PutLe32(image + 16, f->IndexCount);
  } else {
    PutLe32(image + 16, s.Root);
    image[20] = s.AllowDuplicates ? 1 : 0;
    PutLe32(image + 22, s.EntryCount);
  }
}

void StoreSectionHeader(Fileblock* f, int section, uint8_t modifiedFlag) {
  ClearEngineStatus();
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, section, image);
  if (section == 0) {
    image[20] = f->Damaged ? 1 : modifiedFlag;
    // In save mode the flag on the disk is 0 but for a damage mark, which another
    // workstation may have set since: a header without it leaves the flag alone.
    const int bytes = f->SaveMode && image[20] == 0 ? DataHeaderSize - 1 : DataHeaderSize;
    DosWriteAt(f->DataFile, 0, bytes, image);
  } else {
    DosWriteAt(f->IndexFile, f->Sections[section].SlotOffset, IndexHeaderSize, image);
  }
}

int64_t SlotPosition(const Fileblock* f, int section, int32_t number) {
  if (section == 0) return int64_t(number) * f->Sections[0].SlotSize;
  return int64_t(number) * f->RowSize + f->Sections[section].SlotOffset;
}

namespace {

// A record the change has written and not yet put in the file: the whole record, or only
// its first 4 bytes (a link put by ReleaseSlot).
const std::string* PendingRecord(const Fileblock* f, int32_t number) {
  if (!f->Change.active) return nullptr;
  auto found = f->Change.records.find(number);
  return found == f->Change.records.end() ? nullptr : &found->second;
}

void PutPendingRecord(Fileblock* f, int32_t number, const void* buffer) {
  const auto* bytes = static_cast<const char*>(buffer);
  f->Change.records[number].assign(bytes, static_cast<size_t>(f->Sections[0].SlotSize));
  f->Change.dataChanged = true;
}

}  // namespace

void ReadSlotLink(Fileblock* f, int section, int32_t number, uint8_t link[4]) {
  if (section == 0) {
    if (const std::string* pending = PendingRecord(f, number)) {
      std::memcpy(link, pending->data(), 4);
      return;
    }
  }
  DosReadAt(section == 0 ? f->DataFile : f->IndexFile, SlotPosition(f, section, number), 4, link);
}

void WriteSlotLink(Fileblock* f, int section, int32_t number, const uint8_t link[4]) {
  if (section == 0 && f->Change.active) {
    std::string& pending = f->Change.records[number];
    if (pending.size() < 4) pending.assign(4, '\0');
    std::memcpy(pending.data(), link, 4);
    f->Change.dataChanged = true;
    return;
  }
  DosWriteAt(section == 0 ? f->DataFile : f->IndexFile, SlotPosition(f, section, number), 4, link);
}

void TakeFreeSlot(Fileblock* f, int32_t& number, int section) {
  ClearEngineStatus();
  KeySection& s = f->Sections[section];
  s.HeaderDirty = true;
  if (s.FreeHead != NoFreeSlot) {
    if (!FreeFieldsSound(s.FreeHead, s.FreeCount, s.Allocated)) {
      SetEngineError(CorruptCode(section));
      return;
    }
    number = s.FreeHead;
    uint8_t link[4];
    ReadSlotLink(f, section, number, link);
    if (!Engine().EngineOk) return;
    int32_t next = GetLe32(link);
    // The chain must go on inside the section and end exactly where its count says.
    if (!FreeFieldsSound(next, s.FreeCount - 1, s.Allocated) || next == number) {
      SetEngineError(CorruptCode(section));
      return;
    }
    s.FreeHead = next;
    s.FromFreeChain = true;
    s.FreeCount--;
    return;
  }
  s.FromFreeChain = false;
  if (s.Allocated == INT32_MAX) {   // no sound file holds so many
    SetEngineError(CorruptCode(section));
    return;
  }
  s.Allocated++;
  number = s.Allocated;
  if (section > 0 && s.Allocated > f->RowsInFile) {
    DosZeroFill(f->IndexFile, int64_t(f->RowsInFile + 1) * f->RowSize, f->RowSize);
    if (Engine().EngineOk) f->RowsInFile++;
    else s.Allocated--;
  }
}

void ReleaseSlot(Fileblock* f, int32_t number, int section) {
  KeySection& s = f->Sections[section];
  s.HeaderDirty = true;
  if (number < 1 || number > s.Allocated) {
    SetEngineError(CorruptCode(section));
    return;
  }
  uint8_t link[4];
  PutLe32(link, s.FreeHead);
  WriteSlotLink(f, section, number, link);
  if (!Engine().EngineOk) return;
  s.FreeHead = number;
  s.FreeCount++;
}

void CommitDataFile(Fileblock* f) {
  bool committed = false;
  DosCommit(f->DataFile, committed, FilesShared(f));
}

void CommitIndexFile(Fileblock* f) {
  if (f->IndexCount <= 0) return;
  bool committed = false;
  DosCommit(f->IndexFile, committed, FilesShared(f));
}

int32_t RecordLength(const Fileblock* f) { return f->Sections[0].SlotSize; }

namespace {

bool FileblockGiven(Fileblock* f) {
  if (f != nullptr && !f->Sections.empty()) return true;
  SetEngineError(10080);
  return false;
}

// The in-memory section 0 header back to an image taken before the operation.
void RestoreDataSection(Fileblock* f, const uint8_t image[HeaderImageSize]) {
  KeySection& s = f->Sections[0];
  s.FreeHead = GetLe32(image);
  s.FreeCount = GetLe32(image + 4);
  s.Allocated = GetLe32(image + 8);
}

}  // namespace

void ReadRecord(Fileblock* f, int32_t number, void* buffer) {
  ClearEngineStatus();
  if (!FileblockGiven(f)) return;
  if (number < 1) {
    SetEngineError(10070);
    return;
  }
  const std::string* pending = PendingRecord(f, number);
  if (pending && pending->size() == static_cast<size_t>(RecordLength(f))) {
    std::memcpy(buffer, pending->data(), pending->size());
    return;
  }
  DosReadAt(f->DataFile, SlotPosition(f, 0, number), RecordLength(f), buffer);
  if (pending && Engine().EngineOk) std::memcpy(buffer, pending->data(), 4);   // its new link
}

namespace {

bool NumberInFile(Fileblock* f, int32_t number, int code) {
  if (number >= 1 && number <= f->Sections[0].Allocated) return true;
  SetEngineError(code);
  return false;
}

// The record's first 4 bytes as they were before the change, kept for its link record
// (rule 3 in journal.cpp), unless the change journaled or took the record already.
void KeepLinkBeforeChange(Fileblock* f, int32_t number) {
  if (FirstTouch(f, 0, number)) return;
  uint8_t link[4];
  ReadSlotLink(f, 0, number, link);
  if (Engine().EngineOk) f->Change.links.emplace(number, GetLe32(link));
}

}  // namespace

void WriteRecord(Fileblock* f, int32_t number, const void* buffer) {
  ClearEngineStatus();
  if (!FileblockGiven(f) || !NumberInFile(f, number, 10130)) return;
  if (!f->SaveMode) {
    MarkFileblockModified(f);
    if (Engine().EngineOk)
      DosWriteAt(f->DataFile, SlotPosition(f, 0, number), RecordLength(f), buffer);
    return;
  }
  bool own = false;
  if (!EnterChangeCall(f, own)) return;
  MarkFileblockModified(f);
  KeepLinkBeforeChange(f, number);
  if (Engine().EngineOk) PutPendingRecord(f, number, buffer);
  LeaveChangeCall(f, own, !Engine().EngineOk, 10005);
}

// Outside save mode the record is written at once and the header waits in memory. In save
// mode the header is journaled before anything of it reaches the file, with the free
// chain's next link when the number came from the chain; the record waits for the end of
// the change.
void InsertRecord(Fileblock* f, int32_t& number, const void* buffer) {
  ClearEngineStatus();
  if (!FileblockGiven(f)) return;
  KeySection& s = f->Sections[0];
  if (!f->SaveMode) {
    MarkFileblockModified(f);
    if (!Engine().EngineOk) return;
    TakeFreeSlot(f, number, 0);
    if (!Engine().EngineOk) return;
    DosWriteAt(f->DataFile, SlotPosition(f, 0, number), RecordLength(f), buffer);
    if (Engine().EngineOk) return;
    if (s.FromFreeChain) {   // the number goes back to the chain, the file is unchanged
      s.FreeHead = number;
      s.FreeCount++;
    } else {
      s.Allocated--;
    }
    return;
  }
  bool own = false;
  if (!EnterChangeCall(f, own)) return;
  MarkFileblockModified(f);
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, 0, image);
  TakeFreeSlot(f, number, 0);
  if (Engine().EngineOk) {
    const bool fromChain = s.FromFreeChain;
    const bool headerFirst = !FirstTouch(f, 0, NoFreeChainValue);
    const bool seen = FirstTouch(f, 0, number);   // taken by this change from now on
    if (headerFirst)
      JournalHeader(f, 0, image, fromChain ? s.FreeHead : NoFreeChainValue);
    else if (fromChain && !seen)
      f->Change.links.emplace(number, s.FreeHead);   // its link before the change
  }
  if (Engine().EngineOk) PutPendingRecord(f, number, buffer);
  const bool failed = !Engine().EngineOk;
  if (failed) RestoreDataSection(f, image);
  LeaveChangeCall(f, own, failed, 10001);
}

// In save mode the record's own first four bytes are kept for a link record, so a
// rollback leaves the record live with its RecordLink as it was.
void RemoveRecord(Fileblock* f, int32_t number) {
  ClearEngineStatus();
  if (!FileblockGiven(f) || !NumberInFile(f, number, 10135)) return;
  if (!f->SaveMode) {
    MarkFileblockModified(f);
    if (Engine().EngineOk) ReleaseSlot(f, number, 0);
    return;
  }
  bool own = false;
  if (!EnterChangeCall(f, own)) return;
  MarkFileblockModified(f);
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, 0, image);
  if (!FirstTouch(f, 0, NoFreeChainValue)) JournalHeader(f, 0, image, NoFreeChainValue);
  if (Engine().EngineOk) KeepLinkBeforeChange(f, number);
  if (Engine().EngineOk) ReleaseSlot(f, number, 0);
  const bool failed = !Engine().EngineOk;
  if (failed) RestoreDataSection(f, image);
  LeaveChangeCall(f, own, failed, 10002);
}

int32_t RecordsInUse(Fileblock* f) {
  ClearEngineStatus();
  if (!FileblockGiven(f)) return 0;
  return f->Sections[0].Allocated - f->Sections[0].FreeCount;
}

void WritePendingRecords(Fileblock* f) {
  for (const auto& [number, bytes] : f->Change.records) {
    DosWriteAt(f->DataFile, SlotPosition(f, 0, number), static_cast<int64_t>(bytes.size()),
               bytes.data());
    if (!Engine().EngineOk) return;
  }
  KeySection& s = f->Sections[0];
  if (!s.HeaderDirty) return;
  StoreSectionHeader(f, 0, 0);
  if (Engine().EngineOk) s.HeaderDirty = false;
}

}  // namespace talwyn
