// The rebuild's two phases.
//
// What keeps an interrupted rebuild from losing records:
// - The old data file becomes the save copy by a rename, which never replaces: a save copy
//   left by an earlier, interrupted run is never overwritten, and it is used again.
// - Whenever a save copy exists, the data file beside it is missing or marked as not
//   correctly closed. The new data file carries that mark from its creation until the
//   final close of phase 2 (the Fileblock stays open between the phases), the save copy
//   is deleted only after the new data file holds every record and has been committed,
//   and every failure leaves the mark set again. So a store whose rebuild stopped is never
//   opened as sound: the open reports it, and the next rebuild starts from the save copy
//   or from the complete new data file.
// - From before the rename until it ends, the rebuild holds the gate of the store's dialog
//   file, as a workstation's exclusive lock does. A workstation that starts meanwhile finds
//   the store busy and never the data file missing; one that finds the save copy without
//   the data file while the gate is free knows that a rebuild stopped, and offers the
//   rebuild that takes the save copy up. Once the save copy is made, the dialog file is cut
//   to its gate byte: what it held (notices, a journal) speaks of the old files.
// - The new files are committed before the close marks the data file as correctly closed,
//   and every rename and delete is on the disk before the next step.
// - The index pass's scratch file (entry_sort.h) holds only sorted copies of entries: a run
//   deletes one left behind before it starts, and its own when it ends, whichever way.
#include "rebuild/rebuild.h"

#include <algorithm>
#include <cstring>

#include "isam/isam.h"
#include "net/drivers.h"
#include "net/locking.h"
#include "platform/heap.h"
#include "rebuild/rebuild_run.h"

namespace talwyn {

namespace {

RebuildState rebuildState;

constexpr int DuplicateKeyCode = 10230;
constexpr int DataFileNotFound = 10410;
constexpr int NoHeapForBuffers = 10411;
constexpr int RecordTooLong = 10412;
constexpr int RecordLengthOutOfRange = 10020;
constexpr int InvalidKeyCount = 10050;
constexpr int32_t MinLiveRecordLength = 4;
constexpr std::size_t MaxKeyText = 30;
constexpr uint32_t MaxTransfer = 65520;
constexpr int64_t MaxOutBlock = 160 * 1024;
constexpr const char* LineEnd = "\r\n";
// The copy into a separate save place is made under this name and renamed when complete,
// so a cut copy is never taken for a save copy.
constexpr const char* CopyExtension = "$$$";

struct SavedStatus {
  int16_t code = 0;
  uint16_t dosError = 0;
  uint8_t dosFunction = 0;
};

SavedStatus TakeStatus() {
  const EngineState& e = Engine();
  return {e.EngineError, e.DosErrorCode, e.DosFunction};
}

void SetFailure(const SavedStatus& s) {
  EngineState& e = Engine();
  e.EngineOk = false;
  e.EngineError = s.code;
  e.DosErrorCode = s.dosError;
  e.DosFunction = s.dosFunction;
}

void Fail(int code) {
  ClearEngineStatus();
  SetEngineError(code);
}

// Dialog files that keep being deleted between the test and the open: busy.
constexpr int DialogAttempts = 8;
constexpr int StoreBusy = 10355;

// Takes the gate of the store's dialog file (making the file when there is none). False
// with the status set: 10355 while a workstation holds the gate (it changes the store, or
// another rebuild runs).
bool TakeStoreGate(RebuildRun& run) {
  const bool shared = Engine().NetworkType != 0;
  run.dialogFile = DosAssign(run.dialogPath);
  for (int attempt = 0;; ++attempt) {
    if (attempt == DialogAttempts) {
      Fail(StoreBusy);
      return false;
    }
    ClearEngineStatus();
    bool taken = false;
    DosCreateNew(run.dialogFile, shared, taken);
    if (!taken) {
      run.dialogOurs = Engine().EngineOk;
      break;
    }
    DosOpen(run.dialogFile, shared);
    if (Engine().EngineOk || Engine().EngineError != 9903) break;
  }
  if (!Engine().EngineOk) return false;
  if (NetLockRegion(run.dialogFile.handle, GateOffset, 1)) return true;
  DosClose(run.dialogFile);
  if (run.dialogOurs) DosErase(run.dialogFile);
  run.dialogOurs = false;
  Fail(StoreBusy);
  return false;
}

// Gives the gate back; a dialog file this run made or emptied goes with it. The status
// stays as it was.
void ReleaseStoreGate(RebuildRun& run) {
  if (run.dialogFile.handle == NoHandle) return;
  const EngineState saved = Engine();
  NetUnlockRegion(run.dialogFile.handle, GateOffset, 1);
  DosClose(run.dialogFile);
  if (run.dialogOurs) DosErase(run.dialogFile);
  run.dialogOurs = false;
  Engine() = saved;
}

// Cuts the dialog file to its gate byte once the old data file is the save copy.
bool EmptyDialogFile(RebuildRun& run) {
  ClearEngineStatus();
  const uint8_t gateByte = 0;
  DosWriteAt(run.dialogFile, 0, 1, &gateByte);
  if (Engine().EngineOk) DosWriteAt(run.dialogFile, 1, 0, nullptr);
  if (Engine().EngineOk) run.dialogOurs = true;
  return Engine().EngineOk;
}

void FreeOutBlock(RebuildRun& run) {
  if (run.outBlock) HeapFree(run.outBlock, run.outBlockSize);
  run.outBlock = nullptr;
  run.outBlockSize = 0;
}

void FreeBuffers(RebuildRun& run) {
  if (run.oldRecord) HeapFree(run.oldRecord, run.oldSize);
  if (run.newRecord) HeapFree(run.newRecord, run.newSize);
  if (run.block) HeapFree(run.block, run.blockSize);
  run.oldRecord = run.newRecord = run.block = nullptr;
  FreeOutBlock(run);
  FreeGathering(run);
}

// Sets the data header's modified flag of a closed data file, so its next open reports it
// as not correctly closed.
void MarkNotClosed(const std::string& dataPath) {
  DosFile file = DosAssign(dataPath);
  DosOpen(file, false);
  if (!Engine().EngineOk) return;
  const uint8_t flag = 1;
  DosWriteAt(file, 20, 1, &flag);
  DosClose(file);
}

void CloseMessageFile(RebuildRun& run) {
  if (!run.messageOpen) return;
  DosClose(run.messageFile);
  run.messageOpen = false;
}

// Ends a run that failed with the status now in force; no file is deleted.
void Abort(RebuildRun& run) {
  const SavedStatus failure = TakeStatus();
  if (run.saveFile.handle != NoHandle) DosClose(run.saveFile);
  FreeBuffers(run);
  if (run.fileblock) CloseFileblock(run.fileblock);
  CloseMessageFile(run);
  MarkNotClosed(run.dataPath);
  ReleaseStoreGate(run);
  SetFailure(failure);
}

// Writes bytes in transfers the file layer takes.
bool WriteAll(DosFile& file, const uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const uint32_t step = static_cast<uint32_t>(std::min<std::size_t>(count, MaxTransfer));
    DosWriteExact(file, bytes, step);
    if (!Engine().EngineOk) return false;
    bytes += step;
    count -= step;
  }
  return true;
}

bool WriteString(DosFile& file, const std::string& text) {
  return WriteAll(file, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

// The message file entry of a record removed as a duplicate; the file is created (or
// emptied) at the first duplicate of the run.
bool ListDuplicate(RebuildRun& run, const std::string& key, int16_t keyNumber) {
  ClearEngineStatus();
  if (!run.messageOpen) {
    run.messageFile = DosAssign(run.messagePath);
    DosCreate(run.messageFile);
    if (!Engine().EngineOk) return false;
    run.messageOpen = true;
  }
  const std::string head = "Key " + key + LineEnd + "with the number " +
                           std::to_string(keyNumber) + " duplicate!" + LineEnd +
                           "Data record - Dump follows" + LineEnd + LineEnd;
  return WriteString(run.messageFile, head) &&
         WriteAll(run.messageFile, run.newRecord, static_cast<std::size_t>(run.newLength)) &&
         WriteString(run.messageFile, LineEnd);
}

void KeyOf(BuildKeyProc buildKey, const uint8_t* record, int16_t keyNumber, int keyLength,
           std::string& key) {
  key.clear();
  buildKey(key, record, keyNumber);
  // The index holds no more than its key length; a longer text would be refused.
  const std::size_t limit = std::min<std::size_t>(MaxKeyText, static_cast<std::size_t>(keyLength));
  if (key.size() > limit) key.resize(limit);
}

bool IsLive(const uint8_t* record) {
  return record[0] == 0 && record[1] == 0 && record[2] == 0 && record[3] == 0;
}

void Report(int16_t keyNumber, int32_t read, int32_t written, const uint8_t* record,
            int32_t length) {
  if (rebuildState.RebuildProgress)
    rebuildState.RebuildProgress(keyNumber, read, written, record, length);
}

namespace {

// Step 3: the old data file becomes the save copy. False with the status set on failure.
bool MakeSaveCopy(RebuildRun& run) {
  ClearEngineStatus();
  DosFile data = DosAssign(run.dataPath);
  DosRename(data, run.savePath);
  if (Engine().EngineOk) return true;
  const SavedStatus renameFailure = TakeStatus();

  ClearEngineStatus();
  if (DosFileExists(run.savePath)) {
    ClearEngineStatus();
    return true;   // the copy of an earlier, interrupted rebuild
  }
  if (run.names.save == run.names.data) {
    ClearEngineStatus();
    // A data file that exists but cannot be renamed (another workstation holds it open)
    // is not a missing one: report why the rename was refused.
    if (DosFileExists(run.dataPath)) {
      SetFailure(renameFailure);
    } else {
      Fail(DataFileNotFound);
    }
    return false;
  }

  // The save part names another place (another drive): copy, then delete the data file.
  ClearEngineStatus();
  DosFile index = DosAssign(run.indexPath);
  DosErase(index);
  ClearEngineStatus();
  const std::string copyPath = WithExtension(run.names.save, CopyExtension);
  DosCopyFile(run.dataPath, copyPath, false);
  if (!Engine().EngineOk) {
    const SavedStatus failure = TakeStatus();
    DosFile copy = DosAssign(copyPath);
    DosErase(copy);
    SetFailure(failure);
    return false;
  }
  DosFile copy = DosAssign(copyPath);
  DosRename(copy, run.savePath);
  if (!Engine().EngineOk) return false;
  DosErase(data);
  if (!Engine().EngineOk) {
    // The data file is still whole: the copy is not needed, and left behind it would be
    // taken for the save copy of an interrupted rebuild.
    const SavedStatus failure = TakeStatus();
    DosFile save = DosAssign(run.savePath);
    DosErase(save);
    SetFailure(failure);
    return false;
  }
  return true;
}

// When the new Fileblock cannot be created the save copy goes back to its old name, so
// the store is found again (and its missing index reported) instead of looking empty.
void PutSaveCopyBack(RebuildRun& run) {
  const SavedStatus failure = TakeStatus();
  ClearEngineStatus();
  if (!DosFileExists(run.dataPath)) {
    ClearEngineStatus();
    DosFile save = DosAssign(run.savePath);
    DosRename(save, run.dataPath);
  }
  ReleaseStoreGate(run);
  SetFailure(failure);
}

// The copy's records waiting in the out block go to the new data file, then the reports
// that waited for them.
struct CopyState {
  int32_t read = 0, written = 0;
  int32_t waiting = 0;           // kept records in the out block
  int32_t reportedRead = 0;      // records read at the last report
  const uint8_t* last = nullptr; // the converted form of the record read last
};

bool WriteWaiting(RebuildRun& run, CopyState& c) {
  if (c.waiting == 0) return true;
  AppendRecords(run.fileblock, run.outBlock, c.waiting);
  c.waiting = 0;
  return Engine().EngineOk;
}

// Phase 1: every record the conversion keeps goes into the new data file, in blocks of the
// out block's size. A report shows only records already handed to the file: the block is
// written before each one.
bool CopyRecords(RebuildRun& run, ConvertRecordProc convert) {
  const uint32_t length = static_cast<uint32_t>(run.oldLength);
  DosReadExact(run.saveFile, run.oldRecord, length);   // the old header
  // A data file shorter than its header is one whose creation a crash cut short: it holds
  // no record, and the store comes back empty.
  if (Engine().EngineError == 10070) return true;
  if (!Engine().EngineOk) return false;

  // Whole records at a time: from the block when there is one, else one by one.
  const uint32_t perRead = run.block ? static_cast<uint32_t>(run.blockSize) / length : 0;
  uint8_t* const into = perRead > 1 ? run.block : run.oldRecord;
  const uint32_t ask = perRead > 1 ? perRead * length : length;
  const int32_t perWrite = run.outBlock ? static_cast<int32_t>(run.outBlockSize / run.newSize) : 0;

  CopyState c;
  for (;;) {
    ClearEngineStatus();
    const uint32_t got = DosRead(run.saveFile, into, ask);
    if (!Engine().EngineOk) return false;
    // A read comes back short only at the end; a cut last record is dropped.
    for (uint32_t at = 0; at + length <= got; at += length) {
      ++c.read;
      uint8_t* slot = perWrite > 1 ? run.outBlock + std::size_t(c.waiting) * run.newSize
                                   : run.newRecord;
      std::memset(slot, 0, run.newSize);
      c.last = slot;
      if (convert(into + at, slot)) {
        ++c.written;
        GatherKeys(run, slot, c.written);
        if (perWrite > 1) {
          if (++c.waiting == perWrite && !WriteWaiting(run, c)) return false;
        } else {
          AppendRecords(run.fileblock, slot, 1);
          if (!Engine().EngineOk) return false;
        }
      }
      if (c.read % ReportEvery == 0) {
        // A dropped record's slot lies past the waiting ones: the write leaves it alone.
        if (!WriteWaiting(run, c)) return false;
        Report(0, c.read, c.written, c.last, run.newLength);
        c.reportedRead = c.read;
      }
    }
    if (got < ask) break;
  }
  if (!WriteWaiting(run, c)) return false;
  if (c.read > c.reportedRead) Report(0, c.read, c.written, c.last, run.newLength);
  return true;
}

}  // namespace

RebuildState& Rebuild() { return rebuildState; }
void ResetRebuildState() {
  rebuildState = RebuildState{};
  ResetProgressDisplay();
}

bool ConvertRecord(const uint8_t* oldRecord, uint8_t* newRecord) {
  if (!IsLive(oldRecord)) return false;
  if (rebuildState.StoredRecordLength > 0)
    std::memcpy(newRecord, oldRecord, static_cast<std::size_t>(rebuildState.StoredRecordLength));
  return true;
}

void ReconstructFileblock(std::string_view name, int32_t recordLength, int16_t keyCount,
                          const IndexSpecification& keyDescription, BuildKeyProc buildKey) {
  rebuildState.StoredRecordLength = recordLength;
  RestructureFileblock(name, recordLength, keyCount, keyDescription, recordLength, buildKey,
                       ConvertRecord);
}

void RestructureFileblock(std::string_view name, int32_t newRecordLength, int16_t keyCount,
                          const IndexSpecification& keyDescription, int32_t oldRecordLength,
                          BuildKeyProc buildKey, ConvertRecordProc convert) {
  // An end signal during the rebuild must not close the half-built Fileblock: a close would
  // mark its data file as closed correctly. Left as a dead process leaves it, the data file
  // stays marked and the next start offers the rebuild again, which takes up the save copy.
  NetOperation underWay;
  RebuildRun run;
  run.names = SplitRebuildName(name);
  const EngineState& ext = Engine();
  run.dataPath = WithExtension(run.names.data, ext.DataExtension);
  run.indexPath = WithExtension(run.names.index, ext.IndexExtension);
  run.savePath = WithExtension(run.names.save, ext.SaveExtension);
  run.messagePath = WithExtension(run.names.data, ext.MessageExtension);
  run.dialogPath = WithExtension(run.names.data, ext.DialogExtension);
  run.sortPath = WithExtension(run.names.data, SortFileExtension);
  run.oldLength = oldRecordLength;
  run.newLength = newRecordLength;
  run.keyCount = keyCount;
  run.keys = &keyDescription;
  run.buildKey = buildKey;

  ClearEngineStatus();
  if (oldRecordLength > MaxRebuildRecordLength || newRecordLength > MaxRebuildRecordLength) {
    Fail(RecordTooLong);
    return;
  }
  // A live record is told by its first four bytes: shorter records cannot be copied (and a
  // length of 0 would read the save copy for ever).
  if (oldRecordLength < MinLiveRecordLength || newRecordLength < MinLiveRecordLength) {
    Fail(RecordLengthOutOfRange);
    return;
  }
  // The key description holds 50 keys.
  if (keyCount < 0 || keyCount > MaxIndexes) {
    Fail(InvalidKeyCount);
    return;
  }
  run.oldSize = static_cast<std::size_t>(oldRecordLength);
  run.newSize = static_cast<std::size_t>(newRecordLength);

  if (!TakeStoreGate(run)) return;
  RemoveSortFile(run.sortFile, run.sortPath);   // what a stopped run may have left
  if (!MakeSaveCopy(run)) {
    ReleaseStoreGate(run);
    return;
  }
  if (!EmptyDialogFile(run)) {
    PutSaveCopyBack(run);
    return;
  }

  const std::string fileblockName = run.names.data + ";" + run.names.index;
  ClearEngineStatus();
  CreateFileblock(run.fileblock, fileblockName, newRecordLength, keyCount, keyDescription);
  if (!Engine().EngineOk) {
    run.fileblock = nullptr;
    PutSaveCopyBack(run);
    return;
  }
  // A whole header (still marked as not closed), so that a stop before the final close is
  // reported as such and not as a damaged header.
  StoreSectionHeader(run.fileblock, 0, 1);
  if (!Engine().EngineOk) {
    Abort(run);
    return;
  }

  bool buffers = HeapHas(static_cast<int32_t>(run.oldSize));
  if (buffers) {
    run.oldRecord = static_cast<uint8_t*>(HeapAllocate(run.oldSize));
    buffers = run.oldRecord != nullptr && HeapHas(static_cast<int32_t>(run.newSize));
  }
  if (buffers) {
    run.newRecord = static_cast<uint8_t*>(HeapAllocate(run.newSize));
    buffers = run.newRecord != nullptr;
  }
  if (!buffers) {
    Fail(NoHeapForBuffers);
    Abort(run);
    return;
  }
  if (HeapHas(MaxTransfer)) {
    run.block = static_cast<uint8_t*>(HeapAllocate(MaxTransfer));
    run.blockSize = run.block ? MaxTransfer : 0;
  }
  // The copy writes at every report, so a block holds the records between two.
  const int64_t outBytes = std::min<int64_t>(int64_t(ReportEvery) * newRecordLength, MaxOutBlock);
  if (HeapHas(outBytes)) {
    run.outBlock = static_cast<uint8_t*>(HeapAllocate(static_cast<std::size_t>(outBytes)));
    run.outBlockSize = run.outBlock ? static_cast<std::size_t>(outBytes) : 0;
  }

  ClearEngineStatus();
  run.saveFile = DosAssign(run.savePath);
  DosOpen(run.saveFile, false);
  const int64_t saveLength = Engine().EngineOk ? DosFileLength(run.saveFile) : -1;
  if (!Engine().EngineOk) {
    Abort(run);
    return;
  }
  StartGathering(run, saveLength / oldRecordLength);

  if (!CopyRecords(run, convert)) {
    Abort(run);
    return;
  }
  FreeOutBlock(run);   // the index pass sorts in what it leaves
  // Every record is now in the new data file, which is still marked as not closed: make it
  // durable, then the save copy can go.
  ClearEngineStatus();
  CommitDataFile(run.fileblock);
  if (Engine().EngineOk) DosClose(run.saveFile);
  if (Engine().EngineOk) {
    DosFile save = DosAssign(run.savePath);
    DosErase(save);
  }
  if (!Engine().EngineOk) {
    Abort(run);
    return;
  }

  if (!BuildIndexes(run)) {
    Abort(run);
    return;
  }

  // The new index reaches the disk before the data header marks the store as correctly
  // closed, and that mark before the rebuild reports success: a machine that stops finds
  // either the mark still set or the whole new store, never a sound-looking store short of
  // entries. The close then has nothing left to write.
  ClearEngineStatus();
  FlushFileblock(run.fileblock, false);
  if (Engine().EngineOk) CommitIndexFile(run.fileblock);
  if (Engine().EngineOk) CommitDataFile(run.fileblock);
  if (Engine().EngineOk) StoreSectionHeader(run.fileblock, 0, 0);
  if (Engine().EngineOk) CommitDataFile(run.fileblock);
  if (!Engine().EngineOk) {
    Abort(run);
    return;
  }
  FreeBuffers(run);
  CloseMessageFile(run);
  CloseFileblock(run.fileblock);
  ReleaseStoreGate(run);
}

}  // namespace talwyn
