// Key order and the read side of an index: locating an entry, the find family with its
// fallbacks, and stepping forward and backward from the remembered position (the Path of
// the index's KeySection). Callers pass back the key and record number last returned, so a
// step can find its place again after the index changed.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "isam/pagestack.h"

namespace talwyn {

int CompareKeys(const std::string& a, const std::string& b, int32_t recordA, int32_t recordB,
                bool useRecordNumbers);
// The same order on key bytes as they lie in a page.
inline int CompareEntryBytes(const uint8_t* a, int lengthA, int32_t recordA, const uint8_t* b,
                             int lengthB, int32_t recordB, bool useRecordNumbers) {
  const int shorter = lengthA < lengthB ? lengthA : lengthB;
  const int c = shorter > 0 ? std::memcmp(a, b, static_cast<size_t>(shorter)) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
  if (!useRecordNumbers || recordA == recordB) return 0;
  return recordA < recordB ? -1 : 1;
}

// What a sound tree promises on every descent, checked as pages are reached so that a
// damaged index fails with 10010 instead of answering wrongly:
// - the items of a page rise strictly (checked once, when the page is read from the file,
//   with the rest of the page's own soundness: pagestack.cpp);
// - the entries of a child lie strictly between the items around it in its parent, and so
//   between every separator above it (an EntryBound each side, absent at the tree's ends);
// - every leaf lies at the same depth.
struct EntryBound {
  bool present = false;
  int32_t record = 0;
  uint8_t length = 0;
  uint8_t key[MaxKeyLen];   // the first length bytes, once present (left unset until then:
                            // every step makes two)
};
// The bound given by item i of a page.
void SetEntryBound(EntryBound& bound, const PageBuffer* b, int i);
// Whether the page's items lie strictly between the bounds.
bool WithinBounds(const PageBuffer* b, const EntryBound& lower, const EntryBound& upper,
                  bool duplicates);
// The bounds of the child after item i of page b, whose own bounds are lower and upper.
void ChildBounds(const PageBuffer* b, int i, EntryBound& lower, EntryBound& upper);
// Whether a leaf at this depth (root 1) fits the leaves found before under the same root;
// the first one found sets the depth.
bool LeafDepthFits(KeySection& s, int depth);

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
