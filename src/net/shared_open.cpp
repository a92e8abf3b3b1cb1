// Opening, creating and closing Net-FileBlocks. The gate byte of the dialog file is held
// while the dialog file is set up or examined, so no writer can come in meanwhile; a slot
// area that is not valid (a writer stopped in the middle of a save-mode change) is repaired
// here under the whole slot area's lock before anyone uses the Fileblock.
#include <new>

#include "net/drivers.h"
#include "net/locking.h"
#include "net/shared.h"
#include "platform/heap.h"

namespace talwyn {

namespace {

bool FilesOpenShared() { return Engine().NetworkType != 0; }

void FreeNetRecord(NetRecord* net) {
  if (!net) return;
  ReleaseLockList(*net);
  net->~NetRecord();
  HeapFree(net, sizeof(NetRecord));
}

bool UnlockGateRange(DosFile& dialog) { return NetUnlockRegion(dialog.handle, GateOffset, 1); }

// A writer stopped in the middle of a save-mode change can leave headers that the engine's
// open refuses until its journal is replayed (a free-chain head already reused, say). So a
// journal found at open is replayed first, through a bare descriptor of the files, while
// the gate and the whole slot area are held. False (status set) when it cannot be done.
bool ReplayJournalBeforeOpen(DosFile& dialog, const std::string& dataPart,
                             const std::string& indexPart) {
  ClearEngineStatus();
  const int64_t length = DosFileLength(dialog);
  uint8_t head[3] = {0, 0, 0};
  if (EngineOk() && length > 3) DosReadAt(dialog, 0, 3, head);
  if (!EngineOk()) {
    if (EngineError() != 10140) return true;   // left to the open to report
    SetEngineError(10355);
    return false;
  }
  if (length <= 3 || (head[1] | (head[2] << 8)) == DialogMarker) return true;

  NetRecord bare;   // marks the descriptor as shared: no commits, no reopen of the dialog
  Fileblock f;
  f.NetRecord = &bare;
  f.DialogFile = dialog;
  f.DataFile = DosAssign(WithExtension(dataPart, Engine().DataExtension));
  f.IndexFile = DosAssign(WithExtension(indexPart, Engine().IndexExtension));
  auto closeFiles = [&] {
    const int16_t error = EngineError();
    const bool ok = EngineOk();
    ForgetFileblockPages(&f);
    if (f.IndexFile.handle != NoHandle) DosClose(f.IndexFile);
    if (f.DataFile.handle != NoHandle) DosClose(f.DataFile);
    ClearEngineStatus();
    if (!ok) SetEngineError(error);
  };
  // Headers that cannot be read are left to the engine's open to report.
  DosOpen(f.DataFile, FilesOpenShared());
  uint8_t modified = 0;
  if (EngineOk()) LoadSectionHeader(&f, 0, modified);
  if (EngineOk() && f.IndexCount > 0) DosOpen(f.IndexFile, FilesOpenShared());
  if (EngineOk() && (f.IndexCount < 0 || f.IndexCount > MaxIndexes)) SetEngineError(10060);
  if (EngineOk()) {
    const KeySection data = f.Sections[0];
    f.Sections.assign(f.IndexCount + 1, KeySection{});
    f.Sections[0] = data;
    for (int k = 1; k <= f.IndexCount && EngineOk(); ++k) {
      KeySection& s = f.Sections[k];
      s.SlotOffset = f.RowSize;
      LoadSectionHeader(&f, k, modified);
      if (!EngineOk()) break;
      const int keyLen = KeyLenOfSlotSize(s.SlotSize);
      if (keyLen == 0) {
        SetEngineError(10120);
        break;
      }
      s.KeyLen = static_cast<uint8_t>(keyLen);
      f.RowSize += s.SlotSize;
      if (s.Allocated > f.RowsInFile) f.RowsInFile = s.Allocated;
    }
  }
  if (!EngineOk()) {
    closeFiles();
    ClearEngineStatus();
    return true;
  }
  const uint32_t area = SlotAreaLengthFor(f.IndexCount, FilesOpenShared());
  if (!NetLockRegion(dialog.handle, SlotAreaOffset, area)) {
    closeFiles();
    SetEngineError(10355);
    return false;
  }
  RecoverFileblock(&f);
  if (EngineOk()) FlushFileblockWrites(&f);
  NetUnlockRegion(dialog.handle, SlotAreaOffset, area);
  closeFiles();
  return EngineOk();
}

// The workstation's number in use on the Fileblock: one byte of the dialog file, locked
// from the open to the close.
bool LockWorkstationByte(const DosFile& dialog) {
  return NetLockRegion(dialog.handle, WorkstationByteOffset(), 1);
}
void UnlockWorkstationByte(const DosFile& dialog) {
  NetUnlockRegion(dialog.handle, WorkstationByteOffset(), 1);
}

// A dialog file that keeps being deleted between the test for it and its open: busy.
constexpr int DialogAttempts = 8;

// The open of an existing Fileblock's files for shared use (the shared open, and the
// second half of the shared create).
void OpenSharedFiles(Fileblock*& f, const std::string& name) {
  ClearEngineStatus();
  // A handle that is open already: refused before any file is touched (its own number
  // byte would refuse it otherwise, as if another workstation had the number).
  if (IsOpenFileblock(f)) return SetEngineError(10011);
  std::string dataPart, indexPart;
  SplitFileblockName(name, dataPart, indexPart);
  const std::string dialogPath = WithExtension(dataPart, Engine().DialogExtension);
  const std::string dataPath = WithExtension(dataPart, Engine().DataExtension);

  DosFile dialog = DosAssign(dialogPath);
  bool existed = false;
  bool created = false;
  auto fail = [&](int code) {
    if (created) {
      const int16_t saved = static_cast<int16_t>(code);
      DosFile stale = DosAssign(dialogPath);
      ClearEngineStatus();
      DosErase(stale);
      ClearEngineStatus();
      SetEngineError(saved);
      return;
    }
    SetEngineError(code);
  };

  // Two first opens cannot both create the dialog file: the one that finds it made opens
  // the other's. One deleted between the test and the open is looked for again.
  for (int attempt = 0;; ++attempt) {
    if (attempt == DialogAttempts) return fail(10355);
    ClearEngineStatus();
    existed = DosFileExists(dialogPath);
    if (EngineError() == 10140) return fail(10355);
    ClearEngineStatus();
    if (existed) {
      DosOpen(dialog, FilesOpenShared());
      if (EngineOk()) break;
      if (EngineError() == 9903) continue;
      return fail(EngineError());
    }
    // Made empty: the first notices written behind the gate give it its gate byte (0), and
    // no write may meet the gate of an open that came in before this one took it.
    bool taken = false;
    DosCreateNew(dialog, FilesOpenShared(), taken);
    if (taken) continue;
    if (!EngineOk()) return fail(EngineError() == 10140 ? 10355 : EngineError());
    created = true;
    break;
  }

  // A second workstation with this number would clear this one's notices and write over
  // its records: refused before anything of the store is touched.
  if (!LockWorkstationByte(dialog)) {
    DosClose(dialog);
    return fail(10305);
  }
  if (!NetLockRegion(dialog.handle, GateOffset, 1)) {
    UnlockWorkstationByte(dialog);
    DosClose(dialog);
    return fail(10355);
  }

  auto giveUp = [&](int code) {
    UnlockGateRange(dialog);
    UnlockWorkstationByte(dialog);
    DosClose(dialog);
    fail(code);
  };
  // A writer may have changed the dialog file between its open and the gate.
  ClearEngineStatus();
  if (!ForgetCachedFile(dialog)) return giveUp(EngineError());

  // A save copy beside a data file that is missing or cannot be opened: a purge or rebuild
  // stopped (a running one holds the gate until it ends). No new, empty store may take its
  // place, and no damaged one is reported: as not correctly closed, it is offered the
  // rebuild, which takes the save copy up. 0 when there is none.
  auto stoppedRebuild = [&]() -> int {
    ClearEngineStatus();
    const bool saveCopy = DosFileExists(WithExtension(dataPart, Engine().SaveExtension));
    if (EngineError() == 10140) return 10355;
    return saveCopy ? 10010 : 0;
  };

  ClearEngineStatus();
  if (!DosFileExists(dataPath)) {
    if (EngineError() == 10140) return giveUp(10355);
    const int stopped = stoppedRebuild();
    return giveUp(stopped ? stopped : 9903);
  }

  if (!HeapHas(sizeof(NetRecord))) return giveUp(10356);
  void* block = HeapAllocate(sizeof(NetRecord));
  if (!block) return giveUp(10356);
  NetRecord* net = new (block) NetRecord{};

  if (existed && !ReplayJournalBeforeOpen(dialog, dataPart, indexPart)) {
    const int error = EngineError();
    FreeNetRecord(net);
    return giveUp(error);
  }
  OpenFileblock(f, dataPart, indexPart, FilesOpenShared());
  if (!EngineOk()) {
    // A data file gone since it was found is looked for again by the retry.
    int error = EngineError() == 10140 || EngineError() == 9903 ? 10355 : EngineError();
    FreeNetRecord(net);
    if (error != 10355) {
      if (const int stopped = stoppedRebuild()) error = stopped;
    }
    return giveUp(error);
  }

  f->DialogFile = dialog;
  f->NetRecord = net;
  // Single user: the sharing lock keeps every other open out (a failed network start opens
  // shared, and counts as shared).
  net->Unshared = !FilesOpenShared();
  net->SlotLength = SlotLengthFor(f->IndexCount);
  net->SlotAreaLength = SlotAreaLengthFor(f->IndexCount, FilesOpenShared());

  // From here on a failure closes the Fileblock again.
  auto failOpen = [&](int code) {
    UnlockGateRange(f->DialogFile);
    CloseSharedFileblock(f);
    fail(code);
  };

  if (created) {
    PublishChanges(f, AllChangedSet());
    if (!EngineOk()) return failOpen(EngineError());
    if (!NetPrepareSharedFile(f->DialogFile) || !NetPrepareSharedFile(f->DataFile) ||
        (f->IndexCount > 0 && !NetPrepareSharedFile(f->IndexFile)))
      return failOpen(10357);
    if (!FlushFileblockWrites(f)) return failOpen(EngineError());
    if (!UnlockGateRange(f->DialogFile)) return failOpen(10342);
    return;
  }

  uint8_t head[3] = {0, 0, 0};
  DosSeek(f->DialogFile, 0);
  if (EngineOk()) DosReadExact(f->DialogFile, head, 3);
  if (EngineError() == 10140) {
    const bool released = UnlockGateRange(f->DialogFile);
    CloseSharedFileblock(f);
    return fail(released ? 10355 : 10342);
  }
  const bool cameShort = !EngineOk();
  const uint16_t marker = cameShort ? 0 : static_cast<uint16_t>(head[1] | (head[2] << 8));
  if (marker == DialogMarker) {
    if (!UnlockGateRange(f->DialogFile)) return failOpen(10342);
    return;
  }

  // No valid slot area: replay what a stopped writer left and write fresh notices.
  ClearEngineStatus();
  if (!NetLockRegion(f->DialogFile.handle, SlotAreaOffset, net->SlotAreaLength))
    return failOpen(10355);
  RecoverFileblock(f);
  if (EngineOk()) PublishChanges(f, AllChangedSet());
  if (EngineOk()) FlushFileblockWrites(f);
  if (!EngineOk()) {
    const int error = EngineError();
    NetUnlockRegion(f->DialogFile.handle, SlotAreaOffset, net->SlotAreaLength);
    return failOpen(error);
  }
  ClearEngineStatus();
  if (!DropWriteLocks(f)) return failOpen(EngineError());
}

}  // namespace

void OpenSharedFileblock(Fileblock*& f, const std::string& name) {
  NetOperation busy;
  OpenSharedFiles(f, name);
  if (EngineOk() && f) f->SaveMode = true;
}

void CreateSharedFileblock(Fileblock*& f, const std::string& name, int32_t recordLength,
                           int16_t indexCount, IndexSpecification keys) {
  NetOperation busy;
  ClearEngineStatus();
  CreateFileblock(f, name, recordLength, indexCount, keys);
  if (!EngineOk()) {
    // Another workstation made the store meanwhile (and holds it): the open is to be tried
    // again, it finds that store.
    const EngineState failure = Engine();
    std::string dataPart, indexPart;
    SplitFileblockName(name, dataPart, indexPart);
    ClearEngineStatus();
    const bool madeMeanwhile = DosFileExists(WithExtension(dataPart, Engine().DataExtension));
    Engine() = failure;
    if (madeMeanwhile) SetEngineError(10355);
    return;
  }
  CloseFileblock(f);
  if (!EngineOk()) {
    EraseFileblock(name);
    ClearEngineStatus();
    SetEngineError(10320);
    return;
  }
  OpenSharedFiles(f, name);
  if (EngineOk() && f) f->SaveMode = true;
}

void CloseSharedFileblock(Fileblock*& f) {
  NetOperation busy;
  ClearEngineStatus();
  if (!IsOpenFileblock(f)) {
    SetEngineError(10080);
    return;
  }
  DropAllLocks(f);
  ClearEngineStatus();
  NetRecord* net = f->NetRecord;
  if (net && net->Readlocked) {
    DropFileblockLock(f);
    if (!EngineOk()) {
      SetEngineError(10322);
      return;
    }
  }
  Fileblock* closing = f;
  UnlockWorkstationByte(f->DialogFile);
  CloseFileblock(f);
  if (EngineError() == 10110 && IsOpenFileblock(closing)) {   // retried later
    LockWorkstationByte(closing->DialogFile);
    return;
  }
  FreeNetRecord(net);
}

void CloseAllFileblocks() {
  NetOperation busy;
  ClearEngineStatus();
  int firstError = 0;
  OpenFileblockNode* node = OpenFileblocks().head;
  while (node) {
    OpenFileblockNode* next = node->next;
    Fileblock* f = node->fileblock;
    if (f && f->NetRecord) CloseSharedFileblock(f);
    else CloseFileblock(f);
    if (firstError == 0 && EngineError() != 0) firstError = EngineError();
    ClearEngineStatus();
    node = next;
  }
  if (firstError) SetEngineError(firstError);
}

bool IsSharedFileblock(const Fileblock* f) {
  ClearEngineStatus();
  return f && f->NetRecord;
}

}  // namespace talwyn
