// The save-mode journal.
//
// A change is what the journal makes all or nothing: one record or key call, or every call
// of a frame (BeginChange .. EndChange; a Net-FileBlock's exclusive lock). Rules, in the
// order a change meets them, the same for private and shared Fileblocks:
// 1. The journal is empty (the dialog file cut to its gate byte) when a change starts. The
//    cut that starts a frame is made just before the frame's first record and is not
//    forced to disk: until the change's first commit the dialog file holds that or what it
//    held when the frame began (the lock table, or an empty journal), and neither is a
//    journal. A frame that records nothing leaves the dialog file as it found it.
// 2. Before an index page changes for the first time in the change its before-image is
//    appended (a page record); before a section header changes for the first time, the
//    header as it stood before the change (a header record). A page, header or record link
//    gets at most one record per change, and none for a page or record the change took
//    itself: a replay writes the records in order, and a second record would restore a
//    state from the middle of the change.
// 3. Free chains: the header record of the first number taken from a chain carries the
//    chain's next link, so a replay links that number back. Every further number taken
//    from the chain as it was when the change began gets a link record (a header record
//    marked link-only), and its page buffer counts as journaled. A record removed or
//    rewritten keeps its first four bytes as they were before the change in a link record,
//    so a rollback leaves it live with its RecordLink (a killed message whole again).
// 4. What a change writes waits: data records in memory (reads inside the change see
//    them), index pages in the Pagestack, headers in their sections.
// 5. Write-ahead: the journal is forced to disk before the first page, record, link or
//    header it protects is written: at the end of the change, before its writes, and in
//    the middle only when a journaled page must be written or freed early (its buffer
//    taken for another page, or the page discarded).
// 6. The end of a change: the record links appended; the journal forced to disk; the
//    records, the data header, the pages and the index headers written; each changed file
//    forced to disk; the journal emptied and forced to disk, so that a change reported done
//    is never rolled back by a stale journal. A message save (record and key) is four
//    commits: journal, data file, index file, emptied journal. A change that journaled
//    nothing but the links of rewritten records (an edit) writes and commits the data file
//    only: with no key or header to keep in step, the links would give nothing back.
// 7. A failed call, a failed end or an abandoned change rolls the whole change back: its
//    waiting records are dropped and the journal is replayed, which returns the data and
//    index files to their state before the change; the restored files are forced to disk
//    before the journal is emptied (a replay that wrote nothing back only cuts it). An open
//    or a lock that finds a journal does the same before it checks or uses the files.
// 8. Replay checks every record before it writes anything: kind, index or section number,
//    page or record number within its file, size, and the header values. At the first
//    record that fails, a rest of zeros, or a record cut short by the end of the file, is a
//    write that never completed (nothing it protected was written): it is dropped and the
//    records before it are replayed. Anything else fails with 10180 and writes nothing.
// Not restored: the bytes of a rewritten record after its first four. A move to history
// changes a record's Status, so a stop between the first and the last commit of its end can
// leave the record rewritten while the keys are rolled back.
#include "isam/journal.h"

#include <cstring>
#include <vector>

#include "isam/bytes.h"

namespace talwyn {

namespace {

// A frame's first record: the journal is emptied before it (rule 1).
bool CutBeforeFirstRecord(Fileblock* f) {
  if (f->Change.cutPending) CutJournal(f);
  return Engine().EngineOk;
}

}  // namespace

void JournalPage(PageBuffer* b) {
  Fileblock* f = b->owner;
  int count = PageCount(b);
  if (count < 1) return;   // an empty page is never a before-image
  if (!CutBeforeFirstRecord(f)) return;
  f->Change.journaled = true;
  f->Change.indexChanged = true;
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
  if (!CutBeforeFirstRecord(f)) return;
  f->Change.journaled = true;
  (section == 0 ? f->Change.dataChanged : f->Change.indexChanged) = true;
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

void CommitJournal(Fileblock* f, bool seekToEnd) {
  bool committed = false;
  DosCommit(f->DialogFile, committed, FilesShared(f));
  if (Engine().EngineOk && seekToEnd && !committed) DosSeekEnd(f->DialogFile);
}

void CommitChangeJournal(Fileblock* f) {
  ChangeFrame& c = f->Change;
  for (const auto& [number, link] : c.links) {
    JournalLink(f, 0, number, link);
    if (!Engine().EngineOk) return;
  }
  c.links.clear();
  CommitJournal(f, true);
  if (Engine().EngineOk) ClearJournalMarksOf(f);
}

void CutJournal(Fileblock* f) {
  DosWriteAt(f->DialogFile, 1, 0, nullptr);
  // The records of the next change are appended at the file position: after the gate byte.
  if (Engine().EngineOk) DosSeek(f->DialogFile, 1);
  // A journal that only seems emptied would be replayed over later changes.
  if (Engine().EngineOk && DosFileLength(f->DialogFile) != 1 && Engine().EngineOk)
    SetEngineError(10075);
  if (Engine().EngineOk) f->Change.cutPending = false;
}

void ResetJournal(Fileblock* f) {
  CutJournal(f);
  if (Engine().EngineOk) CommitJournal(f, true);
}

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

// What the files hold, for the checks of the records.
struct FileExtent {
  int64_t records = 0;   // whole records after record 0 in the data file
  int64_t rows = 0;      // page rows after row 0 in the index file
};

bool FileExtentOf(Fileblock* f, FileExtent& extent) {
  int64_t data = DosFileLength(f->DataFile);
  if (!Engine().EngineOk) return false;
  int32_t length = f->Sections[0].SlotSize;
  extent.records = length > 0 ? data / length - 1 : 0;
  if (f->IndexCount > 0 && f->RowSize > 0) {
    int64_t index = DosFileLength(f->IndexFile);
    if (!Engine().EngineOk) return false;
    extent.rows = index / f->RowSize - 1;
  }
  return true;
}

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

enum class Parsed { Sound, Bad, CutShort, End };

// The record at `at`: its size and whether it can be replayed.
Parsed ParseRecord(const Fileblock* f, const FileExtent& extent, const std::vector<uint8_t>& j,
                   size_t at, size_t& size) {
  const size_t left = j.size() - at;
  if (left < 2) return Parsed::CutShort;
  const uint8_t* r = j.data() + at;
  const int kind = GetLe16(r);
  if (kind == JournalEndMarker) return Parsed::End;
  if (kind >= 1 && kind <= PageSize) {
    if (left < 4) return Parsed::CutShort;
    const int index = r[2];
    if (index < 1 || index > f->IndexCount) return Parsed::Bad;
    const int n = PackedPageBytes(kind, f->Sections[index].KeyLen);
    size = static_cast<size_t>(n) + 8;
    if (left < size) return Parsed::CutShort;
    const int32_t page = GetLe32(r + n), leftmost = GetLe32(r + n + 4);
    if (page < 1 || page > extent.rows || leftmost < 0 || leftmost > extent.rows)
      return Parsed::Bad;
    return Parsed::Sound;
  }
  if (kind != JournalHeaderKind) return Parsed::Bad;
  size = JournalHeaderRecordBytes;
  if (left < size) return Parsed::CutShort;
  const int section = GetLe16(r + 2);
  if (section > f->IndexCount) return Parsed::Bad;
  const uint8_t* image = r + 4;
  const int32_t target = GetLe32(image), value = GetLe32(r + 30);
  if (image[21] == LinkOnlyMark) {
    const int64_t slots = section == 0 ? extent.records : extent.rows;
    return target >= 1 && target <= slots ? Parsed::Sound : Parsed::Bad;
  }
  if (!ImageSound(f, section, image)) return Parsed::Bad;
  if (value == NoFreeChainValue) return Parsed::Sound;
  // The chain's next link after the first number taken: that number heads the image.
  const int32_t allocated = GetLe32(image + 8);
  const bool valueSound = value == NoFreeSlot || (value >= 1 && value <= allocated);
  return target >= 1 && valueSound ? Parsed::Sound : Parsed::Bad;
}

bool ZerosFrom(const std::vector<uint8_t>& j, size_t at) {
  for (size_t i = at; i < j.size(); ++i)
    if (j[i] != 0) return false;
  return true;
}

void ReplayPageRecord(Fileblock* f, const uint8_t* r, int count) {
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
  const int index = r[2];
  const int keyLen = f->Sections[index].KeyLen;
  const int n = PackedPageBytes(count, keyLen);
  std::memcpy(b->bytes, r, static_cast<size_t>(n));
  const int32_t page = GetLe32(r + n);
  SetPageCount(b, count);
  SetPageLeftmost(b, GetLe32(r + n + 4));
  ClaimPage(b, f, page, index);
  UnpackPage(b, keyLen);
  FlushPage(b, true);
  ReleasePage(b);
}

// The data file's modified byte as it stands: a replayed data header keeps it.
bool ModifiedFlagOnDisk(Fileblock* f, int& flag) {
  if (flag >= 0) return true;
  uint8_t byte = 0;
  DosReadAt(f->DataFile, 20, 1, &byte);
  if (!Engine().EngineOk) return false;
  flag = byte;
  return true;
}

void ReplayHeaderRecord(Fileblock* f, const uint8_t* r, int& dataFlag) {
  const int section = GetLe16(r + 2);
  const uint8_t* image = r + 4;
  const int32_t value = GetLe32(r + 30);
  KeySection& s = f->Sections[section];
  const int32_t target = GetLe32(image);
  if (image[21] == LinkOnlyMark) {
    uint8_t link[4];
    PutLe32(link, value);
    DosWriteAt(section == 0 ? f->DataFile : f->IndexFile, SlotPosition(f, section, target), 4,
               link);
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
  if (section == 0 && !ModifiedFlagOnDisk(f, dataFlag)) return;
  StoreSectionHeader(f, section, static_cast<uint8_t>(section == 0 ? dataFlag : 0));
  if (Engine().EngineOk) s.HeaderDirty = false;
}

// Checks and replays; the number of records written back, -1 on failure (status set).
int ReplayRecords(Fileblock* f) {
  ClearEngineStatus();
  ForgetFileblockPages(f);
  const int64_t length = DosFileLength(f->DialogFile);
  FileExtent extent;
  if (!Engine().EngineOk || !FileExtentOf(f, extent)) {
    SetEngineError(10180);
    return -1;
  }
  if (length <= 1) return 0;
  std::vector<uint8_t> journal(static_cast<size_t>(length));
  DosReadAt(f->DialogFile, 0, length, journal.data());
  if (!Engine().EngineOk) {
    SetEngineError(10180);
    return -1;
  }
  // Every record is checked before anything is written.
  std::vector<size_t> records;
  for (size_t at = 1; at < journal.size();) {
    size_t size = 0;
    const Parsed p = ParseRecord(f, extent, journal, at, size);
    if (p == Parsed::End || p == Parsed::CutShort) break;
    if (p == Parsed::Bad) {
      if (ZerosFrom(journal, at)) break;
      SetEngineError(10180);
      return -1;
    }
    records.push_back(at);
    at += size;
  }
  int dataFlag = -1;
  for (size_t at : records) {
    const uint8_t* r = journal.data() + at;
    const int kind = GetLe16(r);
    if (kind == JournalHeaderKind) ReplayHeaderRecord(f, r, dataFlag);
    else ReplayPageRecord(f, r, kind);
    if (!Engine().EngineOk) {
      SetEngineError(10180);
      return -1;
    }
  }
  return static_cast<int>(records.size());
}

}  // namespace

// With nothing written back, nothing needs forcing to disk: a journal that replays nothing
// is only cut (the next replay of it, should the cut be lost, replays nothing either).
void RecoverFileblock(Fileblock* f) {
  const int replayed = ReplayRecords(f);
  bool ok = replayed >= 0;
  if (ok && replayed > 0) {
    CommitDataFile(f);
    if (Engine().EngineOk) CommitIndexFile(f);
    if (Engine().EngineOk) ResetJournal(f);
    ok = Engine().EngineOk;
  } else if (ok) {
    CutJournal(f);
    ok = Engine().EngineOk;
  }
  f->Change.replayPending = !ok;
  if (!ok) SetEngineError(10180);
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
