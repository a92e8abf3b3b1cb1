// The ISAM engine: Fileblocks of fixed-length records with B-tree indexes in one index
// file, a shared page cache, and a save-mode journal that makes each change all or nothing.
//   dosfile.h    DOS file layer, engine status and flags, error texts and classes
//   datafile.h   Fileblock and KeySection, data header, free chain, record operations
//   pagestack.h  index page layout, the Pagestack, flush and forget of cached pages
//   search.h     key order, find family, stepping
//   btree.h      KeyInsert, KeyRemove
//   fileblock.h  create, open, close, erase, repair, the open-Fileblock list
//   journal.h    the save-mode journal: page and header records, replay, recovery
//   change.h     the save-mode change: one call, or every call of a frame, all or nothing
//   bulkload.h   a Fileblock made afresh filled in blocks: records appended, indexes built
//                bottom-up from sorted entries (the rebuild's)
//
// Typical use:
//   EngineStart(); BuildPagestack(HeapFreeTotal() - 20000);
//   Fileblock* f = nullptr;
//   CreateFileblock(f, dir + "MAIL", 533, 2, MakeIndexSpecification({{18, 1}, {5, 0}}));
//   int32_t r; InsertRecord(f, r, record); KeyInsert(f, 1, r, "SMITH");
//   KeyFindExact(f, 1, r, "SMITH"); ReadRecord(f, r, buffer);
//   CloseFileblock(f); FreePagestack();
// After every call: EngineOk() / EngineError().
#pragma once
#include "isam/btree.h"
#include "isam/bulkload.h"
#include "isam/change.h"
#include "isam/datafile.h"
#include "isam/dosfile.h"
#include "isam/fileblock.h"
#include "isam/journal.h"
#include "isam/pagestack.h"
#include "isam/search.h"
