// The Fileblock descriptor and its sections, the data file's header and free-record chain,
// and the record operations: read, write, insert and remove a record by its number.
// Section 0 is the data file, sections 1..IndexCount the indexes. Also the section header
// load/store used by the network layer to reload what another workstation changed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "isam/change.h"
#include "isam/dosfile.h"

namespace talwyn {

constexpr int PageSize = 62;      // key items in a full page
constexpr int HalfPage = 31;      // items in each half after a split
constexpr int MaxHeight = 8;      // deepest tree; minimum page buffers
constexpr int MaxKeyLen = 30;
constexpr int MaxIndexes = 50;
constexpr int MinRecordLength = 21;   // record 0 holds the 21-byte data header
constexpr int DataHeaderSize = 21;
constexpr int IndexHeaderSize = 26;
constexpr int HeaderImageSize = 26;
constexpr int32_t NoFreeSlot = -1;

struct NetRecord;   // the network layer's lock state of a Net-FileBlock
struct PageBuffer;  // a Pagestack buffer (pagestack.h)

struct PathStep {
  int32_t page = 0;
  uint8_t index = 0;   // item index; above the deepest level: the child subtree
  // The buffer the page was found in and its stamp then (search.cpp): while the stamp
  // holds, the page is read there without a lookup.
  PageBuffer* buffer = nullptr;
  uint64_t stamp = 0;
};

struct KeySection {
  int32_t EntryCount = 0;
  int32_t FreeHead = NoFreeSlot;
  int32_t FreeCount = 0;
  int32_t Allocated = 0;
  int32_t SlotSize = 0;        // section 0: record length; index: page slot size
  int32_t Root = 0;
  bool AllowDuplicates = false;
  bool HeaderDirty = false;
  bool HeaderWritten = false;  // FlushFileblock wrote this index header (network layer reads)
  bool FromFreeChain = false;
  bool SequentialAllowed = true;
  bool PathValid = false;
  uint8_t KeyLen = 0;
  int32_t SlotOffset = 0;
  PathStep Path[MaxHeight + 1];   // entries 1..Depth, root first
  uint8_t Depth = 0;
  // Every leaf lies at the same depth: the depth the descents found under root LeafRoot
  // (0: not known yet). Forgotten whenever the header is read again.
  uint8_t LeafDepth = 0;
  int32_t LeafRoot = 0;
  // The key of the entry last handed out as a view (length, then the key bytes).
  uint8_t ViewKey[1 + MaxKeyLen] = {};
};

struct Fileblock {
  DosFile DataFile;
  DosFile IndexFile;
  DosFile DialogFile;
  int8_t IndexCount = 0;
  int32_t RowSize = 0;
  int32_t RowsInFile = 0;
  std::vector<KeySection> Sections;   // [0..IndexCount]
  bool Modified = false;
  bool SaveMode = false;
  // A call met damage (10010, 10430) while the Fileblock was open: its data file keeps the
  // modified flag from then on, so the next open offers the rebuild.
  bool Damaged = false;
  struct NetRecord* NetRecord = nullptr;
  // The Pagestack buffers that hold pages of this Fileblock, so that a flush or a forget
  // visits only these, and those of them that are dirty, so that a flush without drop
  // visits only those (both kept by pagestack.cpp).
  PageBuffer* CachedPages = nullptr;
  PageBuffer* DirtyPages = nullptr;
  ChangeFrame Change;   // the save-mode change being made (change.h)
};

// Private: no NetRecord, or single-user operation. Shared files: NetRecord and a network.
bool IsPrivateFileblock(const Fileblock* f);
bool FilesShared(const Fileblock* f);

void MarkFileblockModified(Fileblock* f);
// Damage met in use: Damaged is set and the data file's modified flag written with 1 and
// committed; every later write of the data header keeps it (also the close's), and so does
// another workstation that reads the header back. The status is left as it was.
void MarkFileblockDamaged(Fileblock* f);
// Reads a section header into its KeySection; section 0 also gives IndexCount and the
// on-disk modified flag. Values that cannot belong to a sound file give 10430 (data) or
// 10010 (index).
void LoadSectionHeader(Fileblock* f, int section, uint8_t& modifiedFlag);
void SectionHeaderImage(const Fileblock* f, int section, uint8_t image[HeaderImageSize]);
// Section 0 writes the flag given, or 1 when the Fileblock is Damaged; in save mode a flag
// of 0 is not written (the byte keeps a damage mark of another workstation).
void StoreSectionHeader(Fileblock* f, int section, uint8_t modifiedFlag);
// Byte position of a record or page slot of a section.
int64_t SlotPosition(const Fileblock* f, int section, int32_t number);
// The first 4 bytes of a record or page slot (a free-chain link) as the change being made
// sees them: a data record's may still wait in memory for the end of the change.
void ReadSlotLink(Fileblock* f, int section, int32_t number, uint8_t link[4]);
void WriteSlotLink(Fileblock* f, int section, int32_t number, const uint8_t link[4]);
void TakeFreeSlot(Fileblock* f, int32_t& number, int section);
void ReleaseSlot(Fileblock* f, int32_t number, int section);
void CommitDataFile(Fileblock* f);
void CommitIndexFile(Fileblock* f);

int32_t RecordLength(const Fileblock* f);
// Records are numbered from 1. Number 0, negative or above Allocated: read 10070,
// write 10130, remove 10135. In save mode the records a change writes wait in memory until
// its end (change.h); reads inside the change see them.
void ReadRecord(Fileblock* f, int32_t number, void* buffer);
void WriteRecord(Fileblock* f, int32_t number, const void* buffer);
void InsertRecord(Fileblock* f, int32_t& number, const void* buffer);
void RemoveRecord(Fileblock* f, int32_t number);
int32_t RecordsInUse(Fileblock* f);
// The end of a change: the records it wrote, then the data header when it changed.
void WritePendingRecords(Fileblock* f);

}  // namespace talwyn
