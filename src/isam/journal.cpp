// The save-mode journal.
//
// Rules, in the order an operation meets them:
// 1. The journal is empty (dialog file cut to its first byte) when an operation starts.
// 2. Before an index page changes for the first time in an operation its before-image is
//    appended (a page record); before a section header changes for the first time, the
//    header as it stood before the operation (a header record). The journal-once list
//    keeps each page and the header to one record per operation.
// 3. Free chains: the header record of the first number taken from a chain carries the
//    chain's next link, so a replay links that number back. Every further number the same
//    operation takes from a chain gets a link record (a header record marked link-only)
//    before its page is written, and its buffer counts as journaled, so nothing overwrites
//    a free link that the journal cannot give back. RemoveRecord keeps the record's own
//    first four bytes in a link record, so a rollback leaves the record live as it was.
// 4. Write-ahead (private Fileblocks): the journal is forced to disk before the first
//    changed page, record or header is written, and before a journaled buffer is written or
//    discarded in the middle of an operation.
// 5. Success empties the journal. Failure, or an open that finds a journal, replays it:
//    every record is written back in order, which returns the data and index files to
//    their state before the operation; the restored files are forced to disk before the
//    journal is emptied. A journal cut short by a crash replays what it holds.
// 6. Commits (private Fileblocks), and no others: the journal once before the first page,
//    record or header it protects is written (and again only when a journaled buffer must
//    be written or discarded in the middle); each changed file (data file for a record
//    change, index file for a key change) once after its last write and before the journal
//    is emptied; the emptied journal once, so that a change reported done is never rolled
//    back by a stale journal. A record insert or removal is three commits, a key change
//    three.
#include "isam/journal.h"

#include <cstring>

#include "isam/bytes.h"

namespace talwyn {

void EmptyJournalOnceList(JournalOnceList& list) {
  list.count = 0;
  list.values[0] = 0;
}

bool FirstTouch(JournalOnceList& list, int32_t value) {
  for (int i = 0; i < list.count; ++i)
    if (list.values[i] == value) return true;
  if (list.count < static_cast<int>(sizeof list.values / sizeof list.values[0]) - 1) {
    list.values[list.count++] = value;
    list.values[list.count] = 0;
  }
  return false;
}

void JournalPage(PageBuffer* b) {
  Fileblock* f = b->owner;
  int count = PageCount(b);
  if (count < 1) return;   // an empty page is never a before-image
  int keyLen = f->Sections[b->index].KeyLen;
  PackPage(b, keyLen);
  int32_t leftmost = PageLeftmost(b);
  int n = PackedPageBytes(count, keyLen);
  PutLe16(b->bytes + 2, b->index);
  PutLe32(b->bytes + n, b->pageNumber);
  PutLe32(b->bytes + n + 4, leftmost);
  DosWriteExact(f->DialogFile, b->bytes, static_cast<uint32_t>(n + 8));
  SetPageLeftmost(b, leftmost);
  UnpackPage(b, keyLen);
  if (Engine().EngineOk) MarkPageJournaled(b);
}

void JournalHeader(Fileblock* f, int section, const uint8_t image[HeaderImageSize],
                   int32_t freeChainValue) {
  uint8_t record[JournalHeaderRecordBytes];
  PutLe16(record, JournalHeaderKind);
  PutLe16(record + 2, section);
  std::memcpy(record + 4, image, HeaderImageSize);
  PutLe32(record + 30, freeChainValue);
  DosWriteExact(f->DialogFile, record, JournalHeaderRecordBytes);
}

void JournalLink(Fileblock* f, int section, int32_t number, int32_t link) {
  uint8_t image[HeaderImageSize];
  SectionHeaderImage(f, section, image);
  PutLe32(image, number);
  image[21] = LinkOnlyMark;
  JournalHeader(f, section, image, link);
}

void ResetJournal(Fileblock* f) {
  DosWriteAt(f->DialogFile, 1, 0, nullptr);
  // A journal that only seems emptied would be replayed over later changes.
  if (Engine().EngineOk && DosFileLength(f->DialogFile) != 1 && Engine().EngineOk)
    SetEngineError(10075);
  if (Engine().EngineOk && IsPrivateFileblock(f)) CommitJournal(f, true);
}

namespace {

void ReplayPageRecord(Fileblock* f, int count) {
  PagestackState& ps = Pagestack();
  if (ps.count == 0) {
    SetEngineError(10000);
    return;
  }
  PageBuffer* b = ps.head;
  if (b->owner && b->dirty) {
    FlushPage(b, true);
    if (!Engine().EngineOk) return;
  }
  ReleasePage(b);
  DosReadExact(f->DialogFile, b->bytes + 2, 2);
  if (!Engine().EngineOk) return;
  int index = b->bytes[2];
  if (index < 1 || index > f->IndexCount) {
    SetEngineError(10180);
    return;
  }
  int keyLen = f->Sections[index].KeyLen;
  int n = PackedPageBytes(count, keyLen);
  DosReadExact(f->DialogFile, b->bytes + 4, static_cast<uint32_t>(n + 4));
  if (!Engine().EngineOk) return;
  int32_t page = GetLe32(b->bytes + n);
  int32_t leftmost = GetLe32(b->bytes + n + 4);
  if (page < 1 || page > f->RowsInFile) {
    SetEngineError(10180);
    return;
  }
  SetPageCount(b, count);
  SetPageLeftmost(b, leftmost);
  ClaimPage(b, f, page, index);
  UnpackPage(b, keyLen);
  FlushPage(b, true);
  ReleasePage(b);
}

}  // namespace

bool JournalEmpty(Fileblock* f) {
  EngineState saved = Engine();
  int64_t length = DosFileLength(f->DialogFile);
  bool empty = length == 1;
  if (length >= 3) {
    uint8_t word[2] = {0, 0};
    DosReadAt(f->DialogFile, 1, 2, word);
    empty = Engine().EngineOk && GetLe16(word) == JournalEndMarker;
  }
  Engine() = saved;
  return empty;
}

namespace {

bool ImageSound(const Fileblock* f, int section, const uint8_t* image) {
  int32_t freeHead = GetLe32(image), freeCount = GetLe32(image + 4);
  int32_t allocated = GetLe32(image + 8), slotSize = GetLe32(image + 12);
  if (allocated < 0 || freeCount < 0 || freeCount > allocated) return false;
  if (freeHead != NoFreeSlot && (freeHead < 1 || freeHead > allocated)) return false;
  const KeySection& s = f->Sections[section];
  if (slotSize != s.SlotSize) return false;
  if (section == 0) return static_cast<int8_t>(image[16]) == f->IndexCount;
  int32_t root = GetLe32(image + 16);
  return root >= 0 && root <= allocated && GetLe32(image + 22) >= 0;
}

void ReplayHeaderRecord(Fileblock* f) {
  uint8_t record[JournalHeaderRecordBytes - 2];
  DosReadExact(f->DialogFile, record, sizeof record);
  if (!Engine().EngineOk) return;
  int section = GetLe16(record);
  const uint8_t* image = record + 2;
  int32_t value = GetLe32(record + 28);
  if (section > f->IndexCount) {
    SetEngineError(10180);
    return;
  }
  KeySection& s = f->Sections[section];
  int32_t target = GetLe32(image);
  if (image[21] == LinkOnlyMark) {
    if (target < 1 || target > s.Allocated) {
      SetEngineError(10180);
      return;
    }
    uint8_t link[4];
    PutLe32(link, value);
    DosWriteAt(section == 0 ? f->DataFile : f->IndexFile, SlotPosition(f, section, target), 4,
               link);
    return;
  }
  if (!ImageSound(f, section, image)) {
    SetEngineError(10180);
    return;
  }
  if (value != NoFreeChainValue) {
    s.FreeHead = value;
    ReleaseSlot(f, target, section);
    if (!Engine().EngineOk) return;
  }
  s.FreeHead = GetLe32(image);
  s.FreeCount = GetLe32(image + 4);
  s.Allocated = GetLe32(image + 8);
  s.SlotSize = GetLe32(image + 12);
  if (section > 0) {
    s.Root = GetLe32(image + 16);
    s.AllowDuplicates = image[20] != 0;
    s.EntryCount = GetLe32(image + 22);
  }
  StoreSectionHeader(f, section, 0);
  if (Engine().EngineOk) s.HeaderDirty = false;
}

}  // namespace

void ReplayJournal(Fileblock* f) {
  ClearEngineStatus();
  ForgetFileblockPages(f);
  DosSeek(f->DialogFile, 1);
  if (!Engine().EngineOk) {
    SetEngineError(10180);
    return;
  }
  for (;;) {
    uint8_t word[2];
    DosReadExact(f->DialogFile, word, 2);
    if (!Engine().EngineOk) return;
    int kind = GetLe16(word);
    if (kind >= 1 && kind <= PageSize) ReplayPageRecord(f, kind);
    else if (kind == JournalHeaderKind) ReplayHeaderRecord(f);
    else if (kind == JournalEndMarker) return;
    else SetEngineError(10180);
    if (!Engine().EngineOk) return;
  }
}

// The restored files reach the disk before the journal that restored them is emptied,
// also when the journal ended without its marker (the usual case after a crash).
void RecoverFileblock(Fileblock* f) {
  ReplayJournal(f);
  if (!Engine().EngineOk && Engine().EngineError != 10070) {
    SetEngineError(10180);
    return;
  }
  ClearEngineStatus();
  if (IsPrivateFileblock(f)) {
    SaveDataHeader(f);
    if (Engine().EngineOk) CommitIndexFile(f);
    if (!Engine().EngineOk) {
      SetEngineError(10180);
      return;
    }
  }
  ResetJournal(f);
  if (!Engine().EngineOk) SetEngineError(10180);
}

// A journal that cannot be emptied after a complete change still rolls the change back:
// the caller is told of a failure, so the files must hold the state before it. Once the
// journal is empty the change stands (only forcing the emptied journal to disk failed).
void EndJournaledOperation(Fileblock* f, bool failed, int rollbackCode) {
  if (!failed) {
    ResetJournal(f);
    if (Engine().EngineOk) return;
    if (JournalEmpty(f)) {
      ClearEngineStatus();
      return;
    }
  }
  RecoverFileblock(f);
  if (Engine().EngineOk) SetEngineError(rollbackCode);
}

void StartPrivateSaveMode(Fileblock* f) {
  ClearEngineStatus();
  if (f == nullptr || f->Sections.empty()) {
    SetEngineError(10080);
    return;
  }
  if (f->SaveMode) return;
  // Changes made so far reach the files, marked as correctly closed: from here on the
  // journal protects the files instead of the modified flag.
  FlushFileblock(f, false);
  if (Engine().EngineOk) StoreSectionHeader(f, 0, 0);
  if (Engine().EngineOk) CommitDataFile(f);
  if (Engine().EngineOk) CommitIndexFile(f);
  if (!Engine().EngineOk) return;
  f->Sections[0].HeaderDirty = false;
  f->DialogFile = DosAssign(WithExtension(f->DataFile.name, Engine().DialogExtension));
  if (!DosProbe(f->DialogFile)) {
    ClearEngineStatus();
    DosCreate(f->DialogFile);
    uint8_t zero = 0;
    if (Engine().EngineOk) DosWriteExact(f->DialogFile, &zero, 1);
  } else {
    DosOpen(f->DialogFile, false);
  }
  if (!Engine().EngineOk) return;
  f->SaveMode = true;
  RecoverFileblock(f);   // a journal left behind is written back first
  if (!Engine().EngineOk) {
    f->SaveMode = false;
    int code = Engine().EngineError;
    DosClose(f->DialogFile);
    SetEngineError(code);
  }
}

}  // namespace talwyn
