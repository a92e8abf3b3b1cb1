// Fileblock create, open, close, erase and repair, and the open-Fileblock list.
#include "isam/fileblock.h"

#include <algorithm>
#include <vector>

#include "isam/journal.h"
#include "isam/pagestack.h"
#include "platform/heap.h"

namespace talwyn {

namespace {
// What the descriptors cost against the heap budget (their size on the original machine).
constexpr int64_t FileblockHeapBytes = 220;
constexpr int64_t SectionHeapBytes = 84;
constexpr int64_t ListNodeHeapBytes = 8;

// Section 0 belongs to the data file, so the charge is for one section more than the index count:
// 2 indexes cost (2 + 1) * 84 = 252.
int64_t SectionsBytes(int count) { return int64_t(count + 1) * SectionHeapBytes; }

// The charge comes before the allocation, so nullptr means the budget refused and there is nothing
// to give back.
Fileblock* NewDescriptor() {
  if (!HeapReserve(FileblockHeapBytes)) return nullptr;
  return new Fileblock{};
}

// sectionsCounted says whether SectionsBytes was reserved for this descriptor. If so, IndexCount
// must still be the count it was reserved with, or the budget no longer adds up.
void FreeDescriptor(Fileblock* f, bool sectionsCounted) {
  if (f->CachedPages) ForgetFileblockPages(f);   // no buffer may keep a descriptor that goes
  if (sectionsCounted) HeapRelease(SectionsBytes(f->IndexCount));
  delete f;
  HeapRelease(FileblockHeapBytes);
}

// Runs a step whose failure does not matter; the status stays as it was.
template <typename Step>
void Quietly(Step step) {
  // The whole EngineState is copied, so flags the step changes are put back along with the error
  // code.
  EngineState saved = Engine();
  step();
  Engine() = saved;
}
}  // namespace

FileblockListState& OpenFileblocks() {
  static FileblockListState state;
  return state;
}

// Pairs beyond MaxIndexes are dropped. Places not filled keep KeyLen 0, which CreateFileblock
// refuses with 10055 if indexCount reaches them: two pairs with indexCount 3 fail on keys[2].
IndexSpecification MakeIndexSpecification(std::initializer_list<KeyDescription> keys) {
  IndexSpecification spec{};
  size_t i = 0;
  for (const KeyDescription& key : keys)
    if (i < spec.size()) spec[i++] = key;
  return spec;
}

// Once the list is empty IsOpenFileblock answers false for every earlier pointer, because the list
// is the only record of what is open.
void InitEngine() {
  FileblockListState& list = OpenFileblocks();
  while (list.head) {
    OpenFileblockNode* next = list.head->next;
    delete list.head;
    HeapRelease(ListNodeHeapBytes);
    list.head = next;
  }
  if (Pagestack().count > 0) FreePagestack();
  Engine().LockViolationFlag = false;
  Engine().SingleUserFlag = false;
}

// Files are closed by handle with no flush before it, so changes still in cached pages are
// dropped.
void ResetEngineForTests() {
  FileblockListState& list = OpenFileblocks();
  while (list.head) {
    OpenFileblockNode* node = list.head;
    list.head = node->next;
    Fileblock* f = node->fileblock;
    Files().Close(f->DataFile.handle);
    if (f->IndexFile.handle != NoHandle) Files().Close(f->IndexFile.handle);
    if (f->DialogFile.handle != NoHandle) Files().Close(f->DialogFile.handle);
    delete node;
    HeapRelease(ListNodeHeapBytes);
    // Registration comes after the sections are reserved in both create and open, so their charge
    // is released too.
    FreeDescriptor(f, true);
  }
  // Comes after the loop because FreeDescriptor may still have pages to forget in the buffers.
  FreePagestack();
  Pagestack() = PagestackState{};
  ResetEngineState();
}

// Adds at the tail, so the list keeps the order of opening. When the heap budget refuses the node,
// the list is unchanged and the caller still owns the descriptor.
void RegisterFileblock(Fileblock* f) {
  ClearEngineStatus();
  if (!HeapReserve(ListNodeHeapBytes)) {
    SetEngineError(10100);
    return;
  }
  auto* node = new OpenFileblockNode{nullptr, f};
  // at points to a link, not a node, so an empty list and the end of a long one are handled alike.
  OpenFileblockNode** at = &OpenFileblocks().head;
  while (*at) at = &(*at)->next;
  *at = node;
}

// Unlinks the first node that holds f. If there is none, the list stays as it is and the status
// stays good.
void UnregisterFileblock(Fileblock* f) {
  ClearEngineStatus();
  for (OpenFileblockNode** at = &OpenFileblocks().head; *at; at = &(*at)->next) {
    if ((*at)->fileblock != f) continue;
    OpenFileblockNode* node = *at;
    *at = node->next;
    delete node;
    HeapRelease(ListNodeHeapBytes);
    return;
  }
}

// Compares addresses without reading through p, so it can be asked about a pointer whose
// descriptor is already gone.
bool IsOpenFileblock(const Fileblock* p) {
  if (!p) return false;
  for (OpenFileblockNode* node = OpenFileblocks().head; node; node = node->next)
    if (node->fileblock == p) return true;
  return false;
}

std::string FileblockDataName(const Fileblock* f) { return f ? f->DataFile.name : std::string(); }

// handle stays null until every step has succeeded. Up to the creation of the data file a failure
// only frees the descriptor; after it, cleanUp also closes and erases the new files.
void CreateFileblock(Fileblock*& handle, const std::string& name, int32_t recordLength,
                     int16_t indexCount, const IndexSpecification& keys) {
  ClearEngineStatus();
  handle = nullptr;
  std::string dataPart, indexPart;
  SplitFileblockName(name, dataPart, indexPart);
  // Checked before any file is touched, so a bad call leaves an existing Fileblock alone.
  if (indexCount < 0 || indexCount > MaxIndexes) return SetEngineError(10050);
  if (recordLength < MinRecordLength) return SetEngineError(10020);
  for (int k = 0; k < indexCount; ++k)
    if (keys[k].KeyLen < 1 || keys[k].KeyLen > MaxKeyLen) return SetEngineError(10055);

  Fileblock* f = NewDescriptor();
  if (!f) return SetEngineError(10090);
  // A journal left by an earlier Fileblock of this name must go, or OpenAndRepairFileblock would
  // replay it over the new files.
  Quietly([&] {
    DosFile oldDialog = DosAssign(WithExtension(dataPart, Engine().DialogExtension));
    DosErase(oldDialog);
  });
  // Only asks whether the budget would do, so that a shortage is found before a file is created.
  // The reservation itself follows once the files exist.
  if (!HeapHas(SectionsBytes(indexCount))) {
    FreeDescriptor(f, false);
    return SetEngineError(10040);
  }
  f->NetRecord = nullptr;
  f->SaveMode = false;
  f->DataFile = DosAssign(WithExtension(dataPart, Engine().DataExtension));
  DosCreate(f->DataFile);
  if (!Engine().EngineOk) {
    int code = Engine().EngineError;
    FreeDescriptor(f, false);
    return SetEngineError(code);
  }
  // cleanUp captures this by reference and so sees its value at the moment of the failure.
  bool sectionsCounted = false;
  auto cleanUp = [&](int code) {
    Quietly([&] {
      if (f->IndexFile.handle != NoHandle) {
        DosClose(f->IndexFile);
        DosErase(f->IndexFile);
      }
      DosClose(f->DataFile);
      DosErase(f->DataFile);
    });
    FreeDescriptor(f, sectionsCounted);
    SetEngineError(code);
  };
  f->IndexFile = DosAssign(WithExtension(indexPart, Engine().IndexExtension));
  if (indexCount > 0) {
    DosCreate(f->IndexFile);
    if (!Engine().EngineOk) return cleanUp(Engine().EngineError);
  } else {
    // With no indexes, an index file left under this name would belong to nothing.
    Quietly([&] { DosErase(f->IndexFile); });
  }
  // Set before the reservation because FreeDescriptor works out the amount to release from it.
  f->IndexCount = static_cast<int8_t>(indexCount);
  if (!HeapReserve(SectionsBytes(indexCount))) return cleanUp(10040);
  sectionsCounted = true;
  f->Sections.assign(indexCount + 1, KeySection{});
  KeySection& data = f->Sections[0];
  data.FreeHead = NoFreeSlot;
  data.FreeCount = 0;
  data.Allocated = 0;
  data.SlotSize = recordLength;
  data.HeaderDirty = true;
  data.FromFreeChain = true;
  f->Modified = true;

  // Record 0 in one write, the header as the first close will write it but marked as not
  // closed correctly: a stop while the file is made leaves it empty, or a sound header
  // that leads the next open to the rebuild (10010), never a header of zeros.
  std::vector<uint8_t> record0(static_cast<size_t>(recordLength), 0);
  uint8_t header[HeaderImageSize];
  SectionHeaderImage(f, 0, header);
  std::copy(header, header + DataHeaderSize, record0.begin());
  // Byte 20 is the modified flag that CloseFileblock later reads and clears.
  record0[20] = 1;
  // Writing the full record gives the file the least length an open accepts with nothing
  // allocated: (0 + 1) * SlotSize.
  DosWriteAt(f->DataFile, 0, recordLength, record0.data());
  if (!Engine().EngineOk) return cleanUp(Engine().EngineError);

  f->RowsInFile = 0;
  f->RowSize = 0;
  // One row of the index file holds one slot for each index, side by side. Slot sizes of 600 and
  // 300 would give offsets 0 and 600 and a RowSize of 900. Sections count from 1, keys from 0.
  for (int k = 1; k <= indexCount; ++k) {
    KeySection& s = f->Sections[k];
    s.KeyLen = keys[k - 1].KeyLen;
    s.SlotSize = SlotSizeForKeyLen(s.KeyLen);
    s.SlotOffset = f->RowSize;
    f->RowSize += s.SlotSize;
    s.EntryCount = 0;
    s.FreeHead = NoFreeSlot;
    s.FreeCount = 0;
    s.Allocated = 0;
    s.Root = 0;
    s.AllowDuplicates = keys[k - 1].AllowDuplicates != 0;
    s.Depth = 0;
    s.PathValid = false;
    s.SequentialAllowed = true;
    s.FromFreeChain = true;
    s.HeaderDirty = true;
  }
  if (indexCount > 0) {
    // Row 0 is filled to its full size, so the file already has the (0 + 1) * RowSize bytes that
    // OpenChecked asks for.
    DosZeroFill(f->IndexFile, 0, f->RowSize);
    if (!Engine().EngineOk) return cleanUp(Engine().EngineError);
  }
  RegisterFileblock(f);
  // Registration is the last step that can fail, and its 10100 is reported as 10090 here.
  if (!Engine().EngineOk) return cleanUp(10090);
  handle = f;
}

namespace {

// Walks a free chain: exactly FreeCount links inside the section, then the end.
bool FreeChainEnds(Fileblock* f, int section) {
  const KeySection& s = f->Sections[section];
  DosFile& file = section == 0 ? f->DataFile : f->IndexFile;
  int32_t at = s.FreeHead;
  // The count bounds the walk, so a chain that loops cannot hang it. With FreeHead 5, FreeCount 2
  // and links 5 to 3 to the end, the result is true; with FreeCount 1 the walk stops at 3 and
  // gives false. With FreeCount 0 the head itself must be NoFreeSlot.
  for (int32_t seen = 0; seen < s.FreeCount; ++seen) {
    if (at < 1 || at > s.Allocated) return false;
    uint8_t link[4];
    DosReadAt(file, SlotPosition(f, section, at), 4, link);
    if (!Engine().EngineOk) return false;
    // A free slot keeps the number of the next one in its first four bytes, low byte first: 03 00
    // 00 00 is 3.
    at = static_cast<int32_t>(link[0] | (link[1] << 8) | (link[2] << 16) |
                              (static_cast<uint32_t>(link[3]) << 24));
  }
  return at == NoFreeSlot;
}

// The open. With a journal (the repair's dialog file, open), the journal is replayed once
// the headers are read and before the files are checked against them: a change stopped in
// its middle can leave a free chain or a file length that only the replay puts right.
void OpenChecked(Fileblock*& handle, const std::string& dataName, const std::string& indexName,
                 bool shared, DosFile* journal) {
  ClearEngineStatus();
  // Every way out of a failed open closes the journal as well.
  auto refuse = [&](int code) {
    if (journal) Quietly([&] { DosClose(*journal); });
    SetEngineError(code);
  };
  // handle is read here and written only on success, so a failed open leaves the caller's pointer
  // as it was.
  if (IsOpenFileblock(handle)) return refuse(10011);
  Fileblock* f = NewDescriptor();
  if (!f) return refuse(10100);
  f->NetRecord = nullptr;
  f->SaveMode = false;
  f->DataFile = DosAssign(WithExtension(dataName, Engine().DataExtension));
  DosOpen(f->DataFile, shared);
  if (!Engine().EngineOk) {
    int code = Engine().EngineError;
    FreeDescriptor(f, false);
    return refuse(code);
  }
  bool sectionsCounted = false;
  // Exactly one side closes the dialog file: refuse up to this point, cleanUp after it.
  if (journal) {
    f->DialogFile = *journal;
    journal->handle = NoHandle;   // the descriptor's from here on
  }
  auto cleanUp = [&](int code) {
    Quietly([&] {
      if (f->IndexFile.handle != NoHandle) DosClose(f->IndexFile);
      if (f->DialogFile.handle != NoHandle) DosClose(f->DialogFile);
      DosClose(f->DataFile);
    });
    // Until the sections are reserved, IndexCount is only what the header claimed, with no
    // sections behind it.
    if (!sectionsCounted) f->IndexCount = 0;
    FreeDescriptor(f, sectionsCounted);
    SetEngineError(code);
  };
  uint8_t modified = 0;
  LoadSectionHeader(f, 0, modified);
  // The same 10070 means different damage by file: 10430 for the data header here, 10010 for an
  // index header below.
  if (!Engine().EngineOk)
    return cleanUp(Engine().EngineError == 10070 ? 10430 : Engine().EngineError);
  // The cast turns a negative count into a large one, -1 into 255, so one comparison refuses both
  // ends.
  if (static_cast<uint8_t>(f->IndexCount) > MaxIndexes) return cleanUp(10060);
  if (!HeapHas(SectionsBytes(f->IndexCount))) return cleanUp(10030);
  f->IndexFile = DosAssign(WithExtension(indexName, Engine().IndexExtension));
  if (f->IndexCount > 0) {
    DosOpen(f->IndexFile, shared);
    // Apart from 9901, an index file that won't open is reported as 10010, the code that leads to
    // a rebuild.
    if (!Engine().EngineOk) return cleanUp(Engine().EngineError == 9901 ? 9901 : 10010);
  }
  if (!HeapReserve(SectionsBytes(f->IndexCount))) return cleanUp(10030);
  sectionsCounted = true;
  // The loaded data section is copied out because assign overwrites every element, then put back.
  KeySection data = f->Sections[0];
  data.HeaderDirty = false;
  data.FromFreeChain = false;
  f->Sections.assign(f->IndexCount + 1, KeySection{});
  f->Sections[0] = data;
  f->RowSize = 0;
  f->RowsInFile = 0;
  // Each SlotOffset is the sum of the slot sizes before it, and a slot size is known only once its
  // header is loaded, so the sections must be loaded in order.
  for (int k = 1; k <= f->IndexCount; ++k) {
    KeySection& s = f->Sections[k];
    s.SlotOffset = f->RowSize;
    uint8_t ignored = 0;
    LoadSectionHeader(f, k, ignored);
    if (!Engine().EngineOk)
      return cleanUp(Engine().EngineError == 10070 ? 10010 : Engine().EngineError);
    // The key length is worked out from the slot size; 0 means that no key length fits it.
    const int derived = KeyLenOfSlotSize(s.SlotSize);
    if (derived == 0) return cleanUp(10120);
    s.KeyLen = static_cast<uint8_t>(derived);
    f->RowSize += s.SlotSize;
    // The indexes share the rows, so the file must reach as far as the largest of them: 7 and 12
    // allocated need 12 rows after row 0.
    if (s.Allocated > f->RowsInFile) f->RowsInFile = s.Allocated;
    s.Depth = 0;
    s.HeaderDirty = false;
    s.FromFreeChain = false;
    s.SequentialAllowed = true;
    s.PathValid = false;
  }
  // The replay also puts the restored header values into Sections, and the checks below use those.
  if (f->DialogFile.handle != NoHandle) {
    RecoverFileblock(f);
    if (!Engine().EngineOk) return cleanUp(Engine().EngineError);
  }
  // Every record and page row the headers speak of must be in the files, and every free
  // chain must end where its count says.
  ClearEngineStatus();
  int64_t dataLength = DosFileLength(f->DataFile);
  if (!Engine().EngineOk) return cleanUp(Engine().EngineError);
  // Record 0 counts too: 10 allocated records of 533 bytes need 11 * 533 = 5863 bytes.
  if (dataLength < (int64_t(f->Sections[0].Allocated) + 1) * f->Sections[0].SlotSize)
    return cleanUp(10430);
  if (!FreeChainEnds(f, 0)) return cleanUp(10430);
  if (f->IndexCount > 0) {
    int64_t indexLength = DosFileLength(f->IndexFile);
    if (!Engine().EngineOk) return cleanUp(Engine().EngineError);
    if (indexLength < (int64_t(f->RowsInFile) + 1) * f->RowSize) return cleanUp(10010);
    for (int k = 1; k <= f->IndexCount; ++k)
      if (!FreeChainEnds(f, k)) return cleanUp(10010);
  }
  // Tested last, so that damage to the data file is reported as 10430 even when the Fileblock was
  // also not closed.
  if (modified != 0) return cleanUp(10010);
  f->Modified = false;
  RegisterFileblock(f);
  if (!Engine().EngineOk) return cleanUp(10100);
  handle = f;
}

}  // namespace

// Passes no journal, so nothing is replayed; OpenAndRepairFileblock is the way in that does so.
void OpenFileblock(Fileblock*& handle, const std::string& dataName, const std::string& indexName,
                   bool shared) {
  OpenChecked(handle, dataName, indexName, shared, nullptr);
}

void OpenFileblockByName(Fileblock*& f, const std::string& name) {
  std::string dataPart, indexPart;
  SplitFileblockName(name, dataPart, indexPart);
  OpenFileblock(f, dataPart, indexPart, false);
}

// Once the probes are passed the descriptor is released whatever fails later, and handle becomes
// null even when the result is 10160.
void CloseFileblock(Fileblock*& handle) {
  ClearEngineStatus();
  Fileblock* f = handle;
  if (!IsOpenFileblock(f)) return SetEngineError(10080);
  DosProbe(f->DataFile);
  if (Engine().EngineError != 10110 && f->IndexCount > 0) DosProbe(f->IndexFile);
  if (Engine().EngineError == 10110) return;   // stays open: the close can be tried again

  // Gathers the outcome of all steps. The status is cleared between them so that a failure in one
  // does not keep the next from running or being judged by itself.
  bool result = true;
  const bool shared = FilesShared(f);
  ClearEngineStatus();
  // In save mode the end of each change has already written its pages, so the cached ones can be
  // dropped.
  if (shared || f->SaveMode) ForgetFileblockPages(f);
  else FlushFileblock(f, true);
  result = result && Engine().EngineOk;
  if (!result) ForgetFileblockPages(f);   // the descriptor goes: no buffer may keep it
  if (f->IndexCount > 0) {
    ClearEngineStatus();
    DosClose(f->IndexFile);
    result = result && Engine().EngineOk;
  }
  // The mark is settled after the index file is closed, so a failed flush or index close still
  // leaves the data file marked as not closed.
  if (!shared && !f->SaveMode) {
    // Starts at 1 so that the header is stored unless the file is read and found already clear. A
    // failed result stores 1, which the next open answers with 10010.
    uint8_t flag = 1;
    if (result) {
      ClearEngineStatus();
      DosReadAt(f->DataFile, 20, 1, &flag);
      result = result && Engine().EngineOk;
      if (!result) flag = 1;
    }
    if (flag != 0 || !result) {
      StoreSectionHeader(f, 0, result ? 0 : 1);
      result = result && Engine().EngineOk;
    }
  }
  ClearEngineStatus();
  DosClose(f->DataFile);
  result = result && Engine().EngineOk;
  if (f->SaveMode || f->NetRecord) {
    Quietly([&] {
      ClearEngineStatus();
      // A journal that could not be written back stays for the next open to replay.
      bool keep = f->SaveMode && !JournalEmpty(f);
      // JournalEmpty has to be asked before this, while the dialog file is still open.
      DosClose(f->DialogFile);
      if (Engine().EngineOk && IsPrivateFileblock(f) && !keep) DosErase(f->DialogFile);
    });
  }
  UnregisterFileblock(f);
  FreeDescriptor(f, true);
  handle = nullptr;
  // Set at the very end because UnregisterFileblock clears the status. The code of the step that
  // failed is replaced by 10160.
  Engine().EngineOk = result;
  Engine().EngineError = result ? 0 : 10160;
}

// The data file goes first, and if it can't be erased the other two are left alone. They need not
// exist, so their failures don't count.
void EraseFileblock(const std::string& name) {
  ClearEngineStatus();
  std::string dataPart, indexPart;
  SplitFileblockName(name, dataPart, indexPart);
  DosFile data = DosAssign(WithExtension(dataPart, Engine().DataExtension));
  DosErase(data);
  if (!Engine().EngineOk) return;
  DosFile index = DosAssign(WithExtension(indexPart, Engine().IndexExtension));
  DosFile dialog = DosAssign(WithExtension(dataPart, Engine().DialogExtension));
  Quietly([&] { DosErase(index); });
  Quietly([&] { DosErase(dialog); });
}

void OpenAndRepairFileblock(Fileblock*& f, const std::string& name) {
  ClearEngineStatus();
  std::string dataPart, indexPart;
  SplitFileblockName(name, dataPart, indexPart);
  DosFile dialog = DosAssign(WithExtension(dataPart, Engine().DialogExtension));
  DosOpen(dialog, false);
  if (!Engine().EngineOk) {
    // Only 9903 means there is no dialog file. With any other error a journal may exist that can't
    // be read, so the Fileblock is not opened.
    if (Engine().EngineError != 9903) return;
    ClearEngineStatus();   // no dialog file, so no journal
    OpenFileblock(f, dataPart, indexPart, false);
    return;
  }
  // Takes over the dialog file: on failure it is already closed, on success it is in
  // f->DialogFile.
  OpenChecked(f, dataPart, indexPart, false, &dialog);
  if (!Engine().EngineOk) return;
  // The replay has emptied the journal by now, so the file can go and the Fileblock goes on
  // without one.
  DosClose(f->DialogFile);
  if (Engine().EngineOk) DosErase(f->DialogFile);
  if (Engine().EngineOk) return;
  const int code = Engine().EngineError;
  // The caller gets a Fileblock whose dialog file is gone, or none at all with the code of the
  // failed close or erase.
  Quietly([&] { CloseFileblock(f); });
  f = nullptr;
  SetEngineError(code);
}

}  // namespace talwyn
