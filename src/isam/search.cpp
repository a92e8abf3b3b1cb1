// Key order, LocateKey, the find family and the steps.
#include "isam/search.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace talwyn {

namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int CompareItemWithBound(const PageBuffer* b, int i, const EntryBound& bound, bool duplicates) {
  const uint8_t* item = b->bytes + PageItemOffset(i);
  const int c = CompareKeyWords(item + 9, item[8], bound.key, bound.length);
  if (c != 0 || !duplicates) return c;
  const int32_t record = GetLe32(item);
  return record == bound.record ? 0 : (record < bound.record ? -1 : 1);
}

}  // namespace

int CompareKeys(const std::string& a, const std::string& b, int32_t recordA, int32_t recordB,
                bool useRecordNumbers) {
  return CompareEntryBytes(Bytes(a), static_cast<int>(a.size()), recordA, Bytes(b),
                           static_cast<int>(b.size()), recordB, useRecordNumbers);
}

void SetEntryBound(EntryBound& bound, const PageBuffer* b, int i) {
  int length = 0;
  const uint8_t* key = ItemKeyBytes(b, i, length);
  bound.present = true;
  bound.record = ItemRecord(b, i);
  // Every page in the cache was checked or built with keys of at most KeyLen; the bound
  // never takes more than it holds all the same. The whole key's room is copied (the bytes
  // after the key lie in the buffer and mean nothing): a few moves, no call.
  bound.length = static_cast<uint8_t>(length < MaxKeyLen ? length : MaxKeyLen);
  std::memcpy(bound.key, key, sizeof bound.key);
}

bool WithinBounds(const PageBuffer* b, const EntryBound& lower, const EntryBound& upper,
                  bool duplicates) {
  const int count = PageCount(b);
  if (count == 0) return true;
  if (lower.present && CompareItemWithBound(b, 1, lower, duplicates) <= 0) return false;
  return !upper.present || CompareItemWithBound(b, count, upper, duplicates) < 0;
}

void ChildBounds(const PageBuffer* b, int i, EntryBound& lower, EntryBound& upper) {
  if (i >= 1) SetEntryBound(lower, b, i);
  if (i < PageCount(b)) SetEntryBound(upper, b, i + 1);
}

bool LeafDepthFits(KeySection& s, int depth) {
  if (s.LeafDepth == 0 || s.LeafRoot != s.Root) {
    s.LeafDepth = static_cast<uint8_t>(depth);
    s.LeafRoot = s.Root;
    return true;
  }
  return s.LeafDepth == depth;
}

// Binary search of a page for (key, record): lo and hi as the search leaves them; the entry
// is item (hi + 1) when found.
bool SearchPage(const PageBuffer* b, const SearchKey& key, int32_t record, bool duplicates,
                int& hi) {
  int lo = 1;
  hi = PageCount(b);
  bool found = false;
  while (hi >= lo) {
    const int m = (lo + hi) / 2;
    const uint8_t* item = b->bytes + PageItemOffset(m);
    int c = key.words ? CompareKeyWords(key.padded, key.length, item + 9, item[8])
                      : CompareEntryBytes(Bytes(key.text), key.length, 0, item + 9, item[8], 0,
                                          false);
    if (c == 0 && duplicates) {
      const int32_t other = GetLe32(item);
      c = record == other ? 0 : (record < other ? -1 : 1);
    }
    if (c <= 0) hi = m - 1;
    if (c >= 0) lo = m + 1;
    if (c == 0) found = true;
  }
  return found;
}

bool FailIndexNumber(const Fileblock* f, int code) {
  SetEngineError(f == nullptr || f->Sections.empty() ? 10080 : code);
  return false;
}

void ForgetPathBuffers(Fileblock* f) {
  for (KeySection& s : f->Sections)
    for (PathStep& step : s.Path) step.buffer = nullptr;
}

namespace {

// An entry reached by a find or a step: the full-width item in its page buffer, read out
// by the caller's form before the next page is fetched (nullptr: none).
using Item = const uint8_t*;
inline int32_t RecordOf(Item item) { return GetLe32(item); }
inline std::string_view KeyOf(Item item) {
  return {reinterpret_cast<const char*>(item + 9), item[8]};
}

// The page of a Path level, to be found at `page`: the level's buffer while its stamp
// holds (the page stack ordered as a FetchPage hit orders it), else FetchPage, noted in
// the level.
inline PageBuffer* LevelPage(Fileblock* f, int index, PathStep& step, int32_t page) {
  PageBuffer* b = step.buffer;
  if (b != nullptr && step.page == page && b->stamp == step.stamp) {
    TouchAsFetched(b);
    return b;
  }
  step.page = page;
  b = FetchPage(f, page, index);
  step.buffer = b;
  if (b != nullptr) step.stamp = b->stamp;
  return b;
}
inline PageBuffer* PathPage(Fileblock* f, int index, PathStep& step) {
  return LevelPage(f, index, step, step.page);
}

// A page reached on a descent that breaks what its place promises: damage.
bool Misplaced(const PageBuffer* b, const KeySection& s, const EntryBound& lower,
               const EntryBound& upper) {
  if (WithinBounds(b, lower, upper, s.AllowDuplicates)) return false;
  SetEngineError(10010);
  return true;
}

bool LeafMisplaced(KeySection& s, int depth) {
  if (LeafDepthFits(s, depth)) return false;
  SetEngineError(10010);
  return true;
}

// The entry when found (EngineOk), else nullptr (EngineOk false; EngineError 0 when only
// not found).
Item Locate(Fileblock* f, int index, int32_t& record, std::string_view key) {
  KeySection& s = f->Sections[index];
  s.PathValid = false;
  s.Depth = 0;
  Item found = nullptr;
  int32_t page = s.Root;
  EntryBound lower, upper;
  SearchKey searched;
  SetSearchKey(searched, key);
  while (page != 0 && !found) {
    if (s.Depth >= MaxHeight) {   // deeper than any sound tree: a loop in a damaged file
      SetEngineError(10010);
      return nullptr;
    }
    s.Depth++;
    PageBuffer* b = LevelPage(f, index, s.Path[s.Depth], page);
    if (!b || Misplaced(b, s, lower, upper)) return nullptr;
    int hi = 0;
    if (SearchPage(b, searched, record, s.AllowDuplicates, hi)) {
      hi += 1;
      found = ItemAt(b, hi);
      record = RecordOf(found);
    } else {
      page = ChildAfter(b, hi);
      if (page == 0 && LeafMisplaced(s, s.Depth)) return nullptr;
      if (page != 0) ChildBounds(b, hi, lower, upper);
    }
    s.Path[s.Depth].index = static_cast<uint8_t>(hi);
  }
  if (!found)
    while (s.Depth > 0 && s.Path[s.Depth].index == 0) s.Depth--;
  s.PathValid = true;
  Engine().EngineOk = found != nullptr;
  return found;
}

// The bounds of the subtree the path points into below its deepest level: the nearest
// items left and right of the path, from the deepest level up. False on a failed read.
bool PathBounds(Fileblock* f, int index, EntryBound& lower, EntryBound& upper) {
  KeySection& s = f->Sections[index];
  for (int level = s.Depth; level >= 1 && !(lower.present && upper.present); --level) {
    const PageBuffer* b = PathPage(f, index, s.Path[level]);
    if (!b) return false;
    const int i = s.Path[level].index;
    if (!lower.present && i >= 1) SetEntryBound(lower, b, i);
    if (!upper.present && i < PageCount(b)) SetEntryBound(upper, b, i + 1);
  }
  return true;
}

// A new deepest level of the path, at the given page and item index.
PageBuffer* Descend(Fileblock* f, int index, KeySection& s, int32_t page, int item) {
  s.Depth++;
  PathStep& step = s.Path[s.Depth];
  step.index = static_cast<uint8_t>(item);
  return LevelPage(f, index, step, page);
}

// The leaf the path stands on while its buffer still holds it unchanged (the cursor) and
// is the most recently used buffer (a step on it changes nothing of the page stack's
// order, as a FetchPage hit on it would not), or nullptr: the walk then finds the page.
inline PageBuffer* CursorLeaf(KeySection& s) {
  if (!s.PathValid || s.Depth == 0) return nullptr;
  const PathStep& at = s.Path[s.Depth];
  PageBuffer* b = at.buffer;
  if (b == nullptr || b->stamp != at.stamp || PageLeftmost(b) != 0 ||
      b != Pagestack().head->previous)
    return nullptr;
  return b;
}
// The item after and before the cursor's on its leaf, or nullptr.
inline Item CursorNext(KeySection& s) {
  PageBuffer* b = CursorLeaf(s);
  PathStep& at = s.Path[s.Depth];
  return b != nullptr && at.index < PageCount(b) ? ItemAt(b, ++at.index) : nullptr;
}
inline Item CursorPrevious(KeySection& s) {
  PageBuffer* b = CursorLeaf(s);
  PathStep& at = s.Path[s.Depth];
  return b != nullptr && at.index > 1 && at.index <= PageCount(b) ? ItemAt(b, --at.index)
                                                                  : nullptr;
}

// A walk that has just come down to a leaf: the leaf the steps reach next in this
// direction (its parent's next or previous child) is asked of the memory ahead of time
// when it is cached, so that the steps meet it in the processor's caches. The lookup
// leaves the page stack as it is.
void PrefetchNeighbourLeaf(Fileblock* f, int index, const KeySection& s, int direction) {
  if (s.Depth < 2) return;
  const PathStep& parent = s.Path[s.Depth - 1];
  const PageBuffer* pb = parent.buffer;
  if (pb == nullptr || pb->stamp != parent.stamp) return;
  const int next = parent.index + direction;   // the child after item `next`
  if (next < 0 || next > PageCount(pb)) return;
  const PageBuffer* leaf = CachedPage(f, ChildAfter(pb, next), index);
  if (leaf == nullptr) return;
  __builtin_prefetch(&leaf->stamp);
  const int bytes = std::min<int>(PageItemOffset(PageCount(leaf) + 1), FullPageBytes);
  for (int at = 0; at < bytes; at += 64) __builtin_prefetch(leaf->bytes + at);
}

// The walk of a step that leaves its leaf, or starts without a valid path.
[[gnu::noinline]] Item WalkForward(Fileblock* f, int index, int32_t& record,
                                   std::string_view key) {
  KeySection& s = f->Sections[index];
  if (!s.PathValid) {
    if (!s.SequentialAllowed) {
      SetEngineError(10255);
      return nullptr;
    }
    Locate(f, index, record, key);
    if (Engine().EngineError != 0) return nullptr;
    ClearEngineStatus();
  }
  s.PathValid = false;
  int32_t child = s.Root;
  PageBuffer* b = nullptr;
  EntryBound lower, upper;
  if (s.Depth > 0) {
    b = PathPage(f, index, s.Path[s.Depth]);
    if (!b) return nullptr;
    child = ChildAfter(b, s.Path[s.Depth].index);
    if (child != 0 && !PathBounds(f, index, lower, upper)) return nullptr;
  }
  const bool descends = child != 0;
  while (child != 0) {
    if (s.Depth >= MaxHeight) {
      SetEngineError(10010);
      return nullptr;
    }
    b = Descend(f, index, s, child, 0);
    if (!b || Misplaced(b, s, lower, upper)) return nullptr;
    child = PageLeftmost(b);
    if (child != 0) ChildBounds(b, 0, lower, upper);
  }
  if (descends && LeafMisplaced(s, s.Depth)) return nullptr;
  if (descends) PrefetchNeighbourLeaf(f, index, s, +1);
  Item item = nullptr;
  if (s.Depth > 0) {
    while (s.Depth > 1 && s.Path[s.Depth].index >= PageCount(b)) {
      s.Depth--;
      b = PathPage(f, index, s.Path[s.Depth]);
      if (!b) return nullptr;
    }
    if (s.Path[s.Depth].index < PageCount(b)) {
      item = ItemAt(b, ++s.Path[s.Depth].index);
      record = RecordOf(item);
    } else {
      s.Depth = 0;
    }
  }
  Engine().EngineOk = s.Depth > 0;
  if (s.Depth == 0) SetEngineError(10250);
  s.PathValid = true;
  return item;
}

// A step on the cursor's leaf gives its next item, as the walk would find it; only the
// last item's step walks.
inline Item StepForward(Fileblock* f, int index, int32_t& record, std::string_view key) {
  if (Item item = CursorNext(f->Sections[index])) {
    record = RecordOf(item);
    return item;
  }
  return WalkForward(f, index, record, key);
}

Item FindEntry(Fileblock* f, int index, int32_t& record, std::string_view key, int mode);

[[gnu::noinline]] Item WalkBackward(Fileblock* f, int index, int32_t& record,
                                    std::string_view key) {
  KeySection& s = f->Sections[index];
  if (!s.PathValid) {
    if (!s.SequentialAllowed) {
      SetEngineError(10265);
      return nullptr;
    }
    FindEntry(f, index, record, key, 0);
    if (Engine().EngineError == 10270) {
      ClearEngineStatus();
      return FindEntry(f, index, record, key, -1);
    }
    if (!Engine().EngineOk) return nullptr;
  }
  s.PathValid = false;
  int32_t child = s.Root;
  PageBuffer* b = nullptr;
  EntryBound lower, upper;
  if (s.Depth > 0) {
    b = PathPage(f, index, s.Path[s.Depth]);
    if (!b) return nullptr;
    if (s.Path[s.Depth].index > 0) s.Path[s.Depth].index--;
    child = ChildAfter(b, s.Path[s.Depth].index);
    if (child != 0 && !PathBounds(f, index, lower, upper)) return nullptr;
  }
  const bool descends = child != 0;
  while (child != 0) {
    if (s.Depth >= MaxHeight) {
      SetEngineError(10010);
      return nullptr;
    }
    b = Descend(f, index, s, child, 0);
    if (!b) {
      s.Depth--;   // the level was not reached
      return nullptr;
    }
    if (Misplaced(b, s, lower, upper)) {
      s.Depth--;
      return nullptr;
    }
    const int count = PageCount(b);
    s.Path[s.Depth].index = static_cast<uint8_t>(count);
    child = ChildAfter(b, count);
    if (child != 0) ChildBounds(b, count, lower, upper);
  }
  if (descends && LeafMisplaced(s, s.Depth)) return nullptr;
  if (descends) PrefetchNeighbourLeaf(f, index, s, -1);
  Item item = nullptr;
  if (s.Depth > 0) {
    while (s.Depth > 1 && s.Path[s.Depth].index == 0) {
      s.Depth--;
      b = PathPage(f, index, s.Path[s.Depth]);
      if (!b) return nullptr;
    }
    if (s.Path[s.Depth].index > 0) {
      item = ItemAt(b, s.Path[s.Depth].index);
      record = RecordOf(item);
    } else {
      s.Depth = 0;
    }
  }
  Engine().EngineOk = s.Depth > 0;
  if (s.Depth == 0) SetEngineError(10260);
  s.PathValid = true;
  return item;
}

// The mirror image: the cursor's leaf gives the item before, but for its first item.
inline Item StepBackward(Fileblock* f, int index, int32_t& record, std::string_view key) {
  if (Item item = CursorPrevious(f->Sections[index])) {
    record = RecordOf(item);
    return item;
  }
  return WalkBackward(f, index, record, key);
}

Item FindEntry(Fileblock* f, int index, int32_t& record, std::string_view key, int mode) {
  Item found = Locate(f, index, record, key);
  if (found || Engine().EngineError != 0) return found;
  ClearEngineStatus();
  KeySection& s = f->Sections[index];
  if (mode > 0) return StepForward(f, index, record, key);
  if (mode < 0) {
    if (s.Depth == 0) {
      SetEngineError(10260);
      return nullptr;
    }
    PageBuffer* b = PathPage(f, index, s.Path[s.Depth]);
    if (!b) return nullptr;
    Item item = ItemAt(b, s.Path[s.Depth].index);
    record = RecordOf(item);
    return item;
  }
  SetEngineError(10270);
  return nullptr;
}

bool NotFoundPending() {
  int code = Engine().EngineError;
  return code == 0 || (code >= 10200 && code <= 10299);
}

// The caller's forms of an entry's key: a copy into its string, or a view of the index's
// own copy.
inline void HandKey(Item item, std::string& key) {
  if (item) key.assign(KeyOf(item));
}
inline void HandKey(KeySection& s, Item item, std::string_view& key) {
  if (!item) return;
  std::memcpy(s.ViewKey, item + 8, sizeof s.ViewKey);   // the length byte and the whole key
  key = std::string_view(reinterpret_cast<const char*>(s.ViewKey + 1), s.ViewKey[0]);
}

// The public steps: the cursor's item handed out at once; everything else walks in a call
// of its own (so the cursor's step saves no registers and calls nothing).
[[gnu::noinline]] void WalkForwardInto(Fileblock* f, int index, int32_t& record,
                                       std::string& key) {
  HandKey(WalkForward(f, index, record, key), key);
}
[[gnu::noinline]] void WalkForwardInto(Fileblock* f, int index, int32_t& record,
                                       std::string_view& key) {
  HandKey(f->Sections[index], WalkForward(f, index, record, key), key);
}
[[gnu::noinline]] void WalkBackwardInto(Fileblock* f, int index, int32_t& record,
                                        std::string& key) {
  HandKey(WalkBackward(f, index, record, key), key);
}
[[gnu::noinline]] void WalkBackwardInto(Fileblock* f, int index, int32_t& record,
                                        std::string_view& key) {
  HandKey(f->Sections[index], WalkBackward(f, index, record, key), key);
}

template <typename Key>
inline void Step(Fileblock* f, int index, int32_t& record, Key& key, bool forward, int code) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, code)) return;
  KeySection& s = f->Sections[index];
  if (Item item = forward ? CursorNext(s) : CursorPrevious(s)) {
    record = RecordOf(item);
    if constexpr (std::is_same_v<Key, std::string_view>) HandKey(s, item, key);
    else HandKey(item, key);
    return;
  }
  if (forward) WalkForwardInto(f, index, record, key);
  else WalkBackwardInto(f, index, record, key);
}

Item FindAtLeast(Fileblock* f, int index, int32_t& record, std::string_view key) {
  record = 0;
  Item item = Locate(f, index, record, key);
  if (!item && Engine().EngineError == 0) {
    ClearEngineStatus();
    item = StepForward(f, index, record, key);
  }
  if (!Engine().EngineOk && NotFoundPending()) SetEngineError(10210);
  return item;
}

}  // namespace

void LocateKey(Fileblock* f, int index, int32_t& record, const std::string& key) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10165)) return;
  Locate(f, index, record, key);
}

void KeyRewind(Fileblock* f, int index) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10166)) return;
  f->Sections[index].Depth = 0;
  f->Sections[index].PathValid = true;
}

void KeyStepForward(Fileblock* f, int index, int32_t& record, std::string& key) {
  Step(f, index, record, key, true, 10167);
}

void KeyStepForward(Fileblock* f, int index, int32_t& record, std::string_view& key) {
  Step(f, index, record, key, true, 10167);
}

void KeyStepBackward(Fileblock* f, int index, int32_t& record, std::string& key) {
  Step(f, index, record, key, false, 10168);
}

void KeyStepBackward(Fileblock* f, int index, int32_t& record, std::string_view& key) {
  Step(f, index, record, key, false, 10168);
}

void KeyFindExact(Fileblock* f, int index, int32_t& record, const std::string& key) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10169)) return;
  int32_t found = 0;
  Locate(f, index, found, key);
  if (!Engine().EngineOk && Engine().EngineError == 0 && f->Sections[index].AllowDuplicates) {
    // (key, 0) sorts before every entry of the key: the next entry is its first, if any.
    int32_t stepped = 0;
    ClearEngineStatus();
    Item item = StepForward(f, index, stepped, key);
    if (Engine().EngineOk && KeyOf(item) == std::string_view(key)) found = stepped;
    else if (Engine().EngineOk) Engine().EngineOk = false;
  }
  record = found;
  if (!Engine().EngineOk && NotFoundPending()) SetEngineError(10200);
}

void KeyFindAtLeast(Fileblock* f, int index, int32_t& record, std::string& key) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10170)) return;
  HandKey(FindAtLeast(f, index, record, key), key);
}

void KeyFindEntry(Fileblock* f, int index, int32_t& record, std::string& key, int16_t mode) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10171)) return;
  HandKey(FindEntry(f, index, record, key, mode), key);
}

void KeyFindAbove(Fileblock* f, int index, int32_t& record, std::string& key) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10172)) return;
  size_t keyLen = f->Sections[index].KeyLen;
  if (key.size() < keyLen) {
    key += '\0';
  } else {
    // The next key of the same length or shorter: characters 255 at the end carry into the
    // one before them and drop away, since a shorter key sorts before any longer one.
    key.resize(keyLen);
    while (!key.empty() && static_cast<uint8_t>(key.back()) == 0xFF) key.pop_back();
    if (key.empty()) {
      KeyRewind(f, index);
      SetEngineError(10240);
      return;
    }
    key.back() = static_cast<char>(static_cast<uint8_t>(key.back()) + 1);
  }
  HandKey(FindAtLeast(f, index, record, key), key);
  if (!Engine().EngineOk && NotFoundPending()) SetEngineError(10240);
}

void KeyAllowSequential(Fileblock* f, int index) {
  ClearEngineStatus();
  if (CheckIndexNumber(f, index, 10390)) f->Sections[index].SequentialAllowed = true;
}

void KeyForbidSequential(Fileblock* f, int index) {
  ClearEngineStatus();
  if (CheckIndexNumber(f, index, 10393)) f->Sections[index].SequentialAllowed = false;
}

void KeySequentialAllowed(Fileblock* f, int index, bool& allowed) {
  ClearEngineStatus();
  if (CheckIndexNumber(f, index, 10396)) allowed = f->Sections[index].SequentialAllowed;
}

int32_t KeyCount(Fileblock* f, int index) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10173)) return 0;
  return f->Sections[index].EntryCount;
}

}  // namespace talwyn
