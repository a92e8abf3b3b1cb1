// Key order and the read side of an index: locating an entry, the find family with its
// fallbacks, and stepping forward and backward from the remembered position (the Path of
// the index's KeySection). Callers pass back the key and record number last returned, so a
// step can find its place again after the index changed.
//
// A valid Path is also a cursor: each level keeps the buffer its page was found in and that
// buffer's stamp (pagestack.h), so a step reads the page it stands on without a lookup
// while the buffer still holds it unchanged, and falls back to FetchPage as soon as the
// buffer was reused, released, forgotten after a notice or changed.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "isam/pagestack.h"

namespace talwyn {

int CompareKeys(const std::string& a, const std::string& b, int32_t recordA, int32_t recordB,
                bool useRecordNumbers);
// The order of two keys' bytes alone, eight at a time: both must be readable up to the
// next multiple of eight past the shorter key (keys in a page buffer are; a search key is
// first copied into a padded buffer).
inline int CompareKeyWords(const uint8_t* a, int lengthA, const uint8_t* b, int lengthB) {
  const int shorter = lengthA < lengthB ? lengthA : lengthB;
  for (int i = 0; i < shorter; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x == y) continue;
    // The first byte that differs: the lowest differing byte of the words as loaded.
    const int d = i + (std::endian::native == std::endian::little ? std::countr_zero(x ^ y) / 8
                                                                  : std::countl_zero(x ^ y) / 8);
    if (d >= shorter) break;
    return a[d] < b[d] ? -1 : 1;
  }
  return lengthA == lengthB ? 0 : (lengthA < lengthB ? -1 : 1);
}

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
  // The first length bytes, once present (left unset until then: every step makes two);
  // room to the next multiple of eight, for comparing by words.
  uint8_t key[MaxKeyLen + 2];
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
// The steps for a caller that only reads the key: it comes back as a view of the engine's
// own copy of it (no copy to the caller), valid until the next step of this form on the
// same index or the Fileblock's close. Everything else as above: the view passed in is the
// position to find again when the path was invalidated (the view last returned will do).
void KeyStepForward(Fileblock* f, int index, int32_t& record, std::string_view& key);
void KeyStepBackward(Fileblock* f, int index, int32_t& record, std::string_view& key);
void KeyFindExact(Fileblock* f, int index, int32_t& record, const std::string& key);
void KeyFindAtLeast(Fileblock* f, int index, int32_t& record, std::string& key);
// mode 0: exact entry only; > 0: else the next entry; < 0: else the entry before.
void KeyFindEntry(Fileblock* f, int index, int32_t& record, std::string& key, int16_t mode);
void KeyFindAbove(Fileblock* f, int index, int32_t& record, std::string& key);
void KeyAllowSequential(Fileblock* f, int index);
void KeyForbidSequential(Fileblock* f, int index);
void KeySequentialAllowed(Fileblock* f, int index, bool& allowed);
int32_t KeyCount(Fileblock* f, int index);

// A key searched for on every page of a descent, copied once into a padded buffer so that
// it is compared by words; a key longer than any index's is compared as it is.
struct SearchKey {
  std::string_view text;
  int length = 0;
  bool words = false;
  uint8_t padded[MaxKeyLen + 2] = {};
};
inline void SetSearchKey(SearchKey& k, std::string_view key) {
  k.text = key;
  k.length = static_cast<int>(key.size());
  k.words = key.size() <= MaxKeyLen;
  if (k.words && !key.empty()) std::memcpy(k.padded, key.data(), key.size());
}

// Binary search of one page for (key, record), as LocateKey does it: true when the entry is
// item hi + 1; otherwise the entry belongs after item hi (0: before the first).
bool SearchPage(const PageBuffer* b, const SearchKey& key, int32_t record, bool duplicates,
                int& hi);

// Whether index is a valid index number of an open Fileblock; if not, fails with code.
bool FailIndexNumber(const Fileblock* f, int code);
inline bool CheckIndexNumber(Fileblock* f, int index, int code) {
  if (f != nullptr && !f->Sections.empty() && index >= 1 && index <= f->IndexCount) return true;
  return FailIndexNumber(f, code);
}

// No Path of the Fileblock keeps a buffer (the Pagestack is about to go).
void ForgetPathBuffers(Fileblock* f);

}  // namespace talwyn
