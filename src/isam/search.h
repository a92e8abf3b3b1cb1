// Key order and the read side of an index: locating an entry, the find family with its
// fallbacks, and stepping forward and backward from the remembered position (the Path of
// the index's KeySection). Callers pass back the key and record number last returned, so a
// step can find its place again after the index changed.
#pragma once
#include <cstdint>
#include <string>

#include "isam/pagestack.h"

namespace talwyn {

int CompareKeys(const std::string& a, const std::string& b, int32_t recordA, int32_t recordB,
                bool useRecordNumbers);

// Exact search; builds the Path. Not found: EngineOk false with EngineError 0.
void LocateKey(Fileblock* f, int index, int32_t& record, const std::string& key);
void KeyRewind(Fileblock* f, int index);
void KeyStepForward(Fileblock* f, int index, int32_t& record, std::string& key);
void KeyStepBackward(Fileblock* f, int index, int32_t& record, std::string& key);
void KeyFindExact(Fileblock* f, int index, int32_t& record, const std::string& key);
void KeyFindAtLeast(Fileblock* f, int index, int32_t& record, std::string& key);
// mode 0: exact entry only; > 0: else the next entry; < 0: else the entry before.
void KeyFindEntry(Fileblock* f, int index, int32_t& record, std::string& key, int16_t mode);
void KeyFindAbove(Fileblock* f, int index, int32_t& record, std::string& key);
void KeyAllowSequential(Fileblock* f, int index);
void KeyForbidSequential(Fileblock* f, int index);
void KeySequentialAllowed(Fileblock* f, int index, bool& allowed);
int32_t KeyCount(Fileblock* f, int index);

// Binary search of one page for (key, record), as LocateKey does it: true when the entry is
// item hi + 1; otherwise the entry belongs after item hi (0: before the first).
bool SearchPage(const PageBuffer* b, const std::string& key, int32_t record, bool duplicates,
                int& hi);

// Whether index is a valid index number of an open Fileblock; if not, fails with code.
bool CheckIndexNumber(Fileblock* f, int index, int code);

}  // namespace talwyn
