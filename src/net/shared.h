// Shared Fileblock operations: opening, creating and closing Net-FileBlocks (with their
// dialog file), closing everything at program end, and the shared form of every record and
// key operation. Reads take a temporary Readlock when the caller holds no lock (and so pick
// up the other workstations' notices); changes demand the exclusive lock. A lock conflict
// never comes out as 10140: each operation reports its own code of class 2.
#pragma once
#include <cstdint>
#include <string>

#include "isam/isam.h"

namespace talwyn {

// Opens an existing Fileblock ("DATA" or "DATA;INDEX") for shared use, creating or
// repairing its dialog file; SaveMode is turned on.
void OpenSharedFileblock(Fileblock*& f, const std::string& name);
// Creates the Fileblock's files, then opens them as OpenSharedFileblock does, SaveMode on:
// the first run after the creation is journaled like every other.
void CreateSharedFileblock(Fileblock*& f, const std::string& name, int32_t recordLength,
                           int16_t indexCount, IndexSpecification keys);
void CloseSharedFileblock(Fileblock*& f);
// Closes every open Fileblock, shared or not; reports the first error met.
void CloseAllFileblocks();
bool IsSharedFileblock(const Fileblock* f);

// Reads of a record: under a temporary Readlock, or past any lock (see ReadRecordPastLock:
// 10205 when only the record's first 4 bytes, its link, are locked by another program).
void SharedReadRecord(Fileblock* f, int32_t number, void* buffer);
void ReadRecordPastLock(Fileblock* f, int32_t number, void* buffer);

// Changes: the exclusive lock must be held (else 10375 to 10379).
void SharedWriteRecord(Fileblock* f, int32_t number, const void* buffer);
void SharedInsertRecord(Fileblock* f, int32_t& number, const void* buffer);
void SharedRemoveRecord(Fileblock* f, int32_t number);
void SharedKeyInsert(Fileblock* f, int index, int32_t record, std::string key);
void SharedKeyRemove(Fileblock* f, int index, int32_t record, std::string key);
// In save mode every change made under one exclusive lock is one change (isam/change.h):
// all of it reaches the files or none of it. SharedEndChange makes it whole on the disk now
// (DropFileblockLock would do so too); a failure rolls it all back (10005). SharedAbandonChange
// rolls it back (10180 when that failed). Without the exclusive lock both do nothing.
void SharedEndChange(Fileblock* f);
void SharedAbandonChange(Fileblock* f);

// Key reads under a temporary Readlock.
void SharedKeyRewind(Fileblock* f, int index);
void SharedKeyFindExact(Fileblock* f, int index, int32_t& record, std::string key);
void SharedKeyFindAtLeast(Fileblock* f, int index, int32_t& record, std::string& key);
void SharedKeyFindAbove(Fileblock* f, int index, int32_t& record, std::string& key);
void SharedKeyStepForward(Fileblock* f, int index, int32_t& record, std::string& key);
void SharedKeyStepBackward(Fileblock* f, int index, int32_t& record, std::string& key);
void SharedKeyFindEntry(Fileblock* f, int index, int32_t& record, std::string& key,
                        int16_t mode);
int32_t SharedKeyCount(Fileblock* f, int index);

}  // namespace talwyn
