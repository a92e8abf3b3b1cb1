// Section headers, free chains and the record operations of the data file.
#include "isam/datafile.h"

#include "isam/bytes.h"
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

void TakeFreeSlot(Fileblock* f, int32_t& number, int section) {
  ClearEngineStatus();
  KeySection& s = f->Sections[section];
  DosFile& file = section == 0 ? f->DataFile : f->IndexFile;
  s.HeaderDirty = true;
  if (s.FreeHead != NoFreeSlot) {
    if (!FreeFieldsSound(s.FreeHead, s.FreeCount, s.Allocated)) {
      SetEngineError(CorruptCode(section));
      return;
    }
    number = s.FreeHead;
    uint8_t link[4];
    DosReadAt(file, SlotPosition(f, section, number), 4, link);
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
  DosWriteAt(section == 0 ? f->DataFile : f->IndexFile, SlotPosition(f, section, number), 4,
             link);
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

void CommitJournal(Fileblock* f, bool seekToEnd) {
  bool committed = false;
  DosCommit(f->DialogFile, committed, FilesShared(f));
  if (Engine().EngineOk && seekToEnd && !committed) DosSeekEnd(f->DialogFile);
}

void SaveDataHeader(Fileblock* f) {
  KeySection& s = f->Sections[0];
  if (s.HeaderDirty || !f->SaveMode) {
    StoreSectionHeader(f, 0, 0);
    if (!Engine().EngineOk) return;
    s.HeaderDirty = false;
  }
  CommitDataFile(f);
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
  DosReadAt(f->DataFile, SlotPosition(f, 0, number), RecordLength(f), buffer);
}

namespace {
// The record's bytes only; the callers decide when the data file is committed.
void PutRecord(Fileblock* f, int32_t number, const void* buffer) {
  if (number < 1 || number > f->Sections[0].Allocated) {
    SetEngineError(10130);
    return;
  }
  MarkFileblockModified(f);
  if (!Engine().EngineOk) return;
  DosWriteAt(f->DataFile, SlotPosition(f, 0, number), RecordLength(f), buffer);
}
}  // namespace

void WriteRecord(Fileblock* f, int32_t number, const void* buffer) {
  ClearEngineStatus();
  if (!FileblockGiven(f)) return;
  PutRecord(f, number, buffer);
  if (!Engine().EngineOk) return;
  if (f->SaveMode && IsPrivateFileblock(f)) SaveDataHeader(f);
}

// Save mode: the header is journaled before the number is taken, so a rollback gives the
// free chain its taken record back; the record is written, then the header, and one commit
// of the data file covers both.
void InsertRecord(Fileblock* f, int32_t& number, const void* buffer) {
  ClearEngineStatus();
  if (!FileblockGiven(f)) return;
  MarkFileblockModified(f);
  if (!Engine().EngineOk) return;
  const bool save = f->SaveMode;
  const bool isPrivate = IsPrivateFileblock(f);
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, 0, image);
  KeySection& s = f->Sections[0];
  TakeFreeSlot(f, number, 0);
  if (!Engine().EngineOk) return;
  auto giveBack = [&] {
    if (s.FromFreeChain) {
      s.FreeHead = number;
      s.FreeCount++;
    } else {
      s.Allocated--;
    }
  };
  if (save) {
    JournalHeader(f, 0, image, s.FromFreeChain ? s.FreeHead : NoFreeChainValue);
    if (Engine().EngineOk && isPrivate) CommitJournal(f, false);
    if (!Engine().EngineOk) {
      RestoreDataSection(f, image);
      EndJournaledOperation(f, true, 10001);
      return;
    }
  }
  PutRecord(f, number, buffer);
  if (!Engine().EngineOk) {
    if (!save) {
      giveBack();
      return;
    }
    RestoreDataSection(f, image);
    EndJournaledOperation(f, true, 10001);
    return;
  }
  if (!save) return;
  if (isPrivate) SaveDataHeader(f);
  else StoreSectionHeader(f, 0, 0);
  if (!Engine().EngineOk) RestoreDataSection(f, image);
  EndJournaledOperation(f, !Engine().EngineOk, 10001);
}

// Save mode: besides the header, the journal keeps the record's own first four bytes (a
// link record), so a rollback leaves the record live with its RecordLink as it was.
void RemoveRecord(Fileblock* f, int32_t number) {
  ClearEngineStatus();
  if (!FileblockGiven(f)) return;
  if (number < 1 || number > f->Sections[0].Allocated) {
    SetEngineError(10135);
    return;
  }
  MarkFileblockModified(f);
  if (!Engine().EngineOk) return;
  const bool save = f->SaveMode;
  const bool isPrivate = IsPrivateFileblock(f);
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, 0, image);
  if (save) {
    JournalHeader(f, 0, image, NoFreeChainValue);
    uint8_t link[4] = {0};
    if (Engine().EngineOk) DosReadAt(f->DataFile, SlotPosition(f, 0, number), 4, link);
    if (Engine().EngineOk) JournalLink(f, 0, number, GetLe32(link));
    if (Engine().EngineOk && isPrivate) CommitJournal(f, false);
    if (!Engine().EngineOk) {
      EndJournaledOperation(f, true, 10002);
      return;
    }
  }
  ReleaseSlot(f, number, 0);
  if (Engine().EngineOk && save) {
    if (isPrivate) SaveDataHeader(f);
    else StoreSectionHeader(f, 0, 0);
  }
  if (!save) return;
  if (!Engine().EngineOk) RestoreDataSection(f, image);
  EndJournaledOperation(f, !Engine().EngineOk, 10002);
}

int32_t RecordsInUse(Fileblock* f) {
  ClearEngineStatus();
  if (!FileblockGiven(f)) return 0;
  return f->Sections[0].Allocated - f->Sections[0].FreeCount;
}

}  // namespace talwyn
