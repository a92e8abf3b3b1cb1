// Filling a Fileblock made afresh, as the rebuild fills one, without going through the
// Pagestack a record or an entry at a time:
// - records appended after the last one in blocks, as many InsertRecord calls would on a
//   data file whose free chain is empty;
// - an empty index built bottom-up from all its entries handed over in key order. Each page
//   is written once, straight to the index file; the shape is fixed from the entry count
//   before the first entry, so every page but the root holds between 31 and 62 items, the
//   pages of a level as evenly filled as the count allows (nearly full), and every leaf
//   lies at one depth. The index header (root, entry count) is left dirty in memory, as
//   KeyInsert leaves it.
// Both need a private Fileblock outside save mode; the index load also an empty index.
#pragma once
#include <cstddef>
#include <cstdint>

#include "isam/datafile.h"

namespace talwyn {

// Appends count records of RecordLength bytes each, lying one after the other in records,
// as numbers Allocated + 1 onward. With a free chain, or in save mode, they go in one by
// one through InsertRecord. On failure nothing of the failing block is counted.
void AppendRecords(Fileblock* f, const void* records, int32_t count);

struct IndexLoadLevel {
  uint8_t* page = nullptr;   // the page being filled, as it lies on disk
  int32_t number = 0;        // its page number
  int count = 0;             // its items so far
  int32_t pages = 0;         // pages of the level
  int32_t opened = 0;        // pages begun so far, the current one included
  int base = 0, extra = 0;   // the first `extra` pages get base + 1 items, the others base
};

struct IndexLoad {
  Fileblock* f = nullptr;
  int index = 0;
  int keyLen = 0;
  bool duplicates = false;
  int32_t entries = 0;       // announced at the start
  int32_t loaded = 0;
  int levels = 0;            // 0 the leaves, levels - 1 the root
  IndexLoadLevel level[MaxHeight];
  uint8_t* buffers = nullptr;
  std::size_t bufferBytes = 0;
  uint8_t last[9 + MaxKeyLen] = {0};   // the item loaded last, to check the order
};

// Heap bytes the load of `entries` entries into the index takes (one page per level).
int64_t IndexLoadHeapBytes(const Fileblock* f, int index, int32_t entries);

// Starts loading `entries` entries into the empty index. Fails with 10176 when the index
// cannot be loaded so (no such index, not empty, save mode or shared files), 10411 when the
// heap cannot hold its pages, else with the file layer's code.
void BeginIndexLoad(IndexLoad& load, Fileblock* f, int index, int32_t entries);
// The next entry: each one after the one before in the index's order (key, then record
// number where duplicates are allowed), the key at most KeyLen bytes; 10176 otherwise.
void LoadIndexEntry(IndexLoad& load, int32_t record, const uint8_t* key, int length);
// Writes the last page of every level and sets the index's root and entry count; 10176
// when fewer entries came than were announced.
void EndIndexLoad(IndexLoad& load);
// Gives the pages' heap back; after EndIndexLoad, or instead of it after a failure (the
// index is then left as far as it got, for the rebuild to start again).
void ReleaseIndexLoad(IndexLoad& load);

}  // namespace talwyn
