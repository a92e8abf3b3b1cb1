// Key order, LocateKey, the find family and the steps.
#include "isam/search.h"

#include <cstring>

namespace talwyn {

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int CompareItemWithBound(const PageBuffer* b, int i, const EntryBound& bound, bool duplicates) {
  int length = 0;
  const uint8_t* key = ItemKeyBytes(b, i, length);
  return CompareEntryBytes(key, length, ItemRecord(b, i), bound.key, bound.length, bound.record,
                           duplicates);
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
  // never takes more than it holds all the same.
  bound.length = static_cast<uint8_t>(length < MaxKeyLen ? length : MaxKeyLen);
  std::memcpy(bound.key, key, bound.length);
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
bool SearchPage(const PageBuffer* b, const std::string& key, int32_t record, bool duplicates,
                int& hi) {
  int lo = 1;
  hi = PageCount(b);
  bool found = false;
  while (hi >= lo) {
    int m = (lo + hi) / 2;
    int length = 0;
    const uint8_t* itemKey = ItemKeyBytes(b, m, length);
    int c = CompareEntryBytes(Bytes(key), static_cast<int>(key.size()), record, itemKey, length,
                              ItemRecord(b, m), duplicates);
    if (c <= 0) hi = m - 1;
    if (c >= 0) lo = m + 1;
    if (c == 0) found = true;
  }
  return found;
}

bool CheckIndexNumber(Fileblock* f, int index, int code) {
  if (f == nullptr || f->Sections.empty()) {
    SetEngineError(10080);
    return false;
  }
  if (index < 1 || index > f->IndexCount) {
    SetEngineError(code);
    return false;
  }
  return true;
}

namespace {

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

void Locate(Fileblock* f, int index, int32_t& record, const std::string& key) {
  KeySection& s = f->Sections[index];
  s.PathValid = false;
  s.Depth = 0;
  bool found = false;
  int32_t page = s.Root;
  EntryBound lower, upper;
  while (page != 0 && !found) {
    if (s.Depth >= MaxHeight) {   // deeper than any sound tree: a loop in a damaged file
      SetEngineError(10010);
      return;
    }
    s.Depth++;
    s.Path[s.Depth].page = page;
    PageBuffer* b = FetchPage(f, page, index);
    if (!b || Misplaced(b, s, lower, upper)) return;
    int hi = 0;
    if (SearchPage(b, key, record, s.AllowDuplicates, hi)) {
      hi += 1;
      record = ItemRecord(b, hi);
      found = true;
    } else {
      page = ChildAfter(b, hi);
      if (page == 0 && LeafMisplaced(s, s.Depth)) return;
      if (page != 0) ChildBounds(b, hi, lower, upper);
    }
    s.Path[s.Depth].index = static_cast<uint8_t>(hi);
  }
  if (!found)
    while (s.Depth > 0 && s.Path[s.Depth].index == 0) s.Depth--;
  s.PathValid = true;
  Engine().EngineOk = found;
}

// The bounds of the subtree the path points into below its deepest level: the nearest
// items left and right of the path, from the deepest level up. False on a failed read.
bool PathBounds(Fileblock* f, int index, EntryBound& lower, EntryBound& upper) {
  const KeySection& s = f->Sections[index];
  for (int level = s.Depth; level >= 1 && !(lower.present && upper.present); --level) {
    const PageBuffer* b = FetchPage(f, s.Path[level].page, index);
    if (!b) return false;
    const int i = s.Path[level].index;
    if (!lower.present && i >= 1) SetEntryBound(lower, b, i);
    if (!upper.present && i < PageCount(b)) SetEntryBound(upper, b, i + 1);
  }
  return true;
}

// The entry at the deepest level of the path.
// The key is copied into the caller's string, so a step reuses its storage.
void TakeEntry(const PageBuffer* b, int i, int32_t& record, std::string& key) {
  record = ItemRecord(b, i);
  int length = 0;
  const uint8_t* bytes = ItemKeyBytes(b, i, length);
  key.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

// The step that finds the first of equal keys reuses one string.
std::string& SteppedKey() {
  static std::string stepped;
  return stepped;
}

void StepForward(Fileblock* f, int index, int32_t& record, std::string& key) {
  KeySection& s = f->Sections[index];
  if (!s.PathValid) {
    if (!s.SequentialAllowed) {
      SetEngineError(10255);
      return;
    }
    Locate(f, index, record, key);
    if (Engine().EngineError != 0) return;
    ClearEngineStatus();
  }
  s.PathValid = false;
  int32_t child = s.Root;
  PageBuffer* b = nullptr;
  EntryBound lower, upper;
  if (s.Depth > 0) {
    b = FetchPage(f, s.Path[s.Depth].page, index);
    if (!b) return;
    child = ChildAfter(b, s.Path[s.Depth].index);
    if (child != 0 && !PathBounds(f, index, lower, upper)) return;
  }
  const bool descends = child != 0;
  while (child != 0) {
    if (s.Depth >= MaxHeight) {
      SetEngineError(10010);
      return;
    }
    s.Depth++;
    s.Path[s.Depth] = PathStep{child, 0};
    b = FetchPage(f, child, index);
    if (!b || Misplaced(b, s, lower, upper)) return;
    child = PageLeftmost(b);
    if (child != 0) ChildBounds(b, 0, lower, upper);
  }
  if (descends && LeafMisplaced(s, s.Depth)) return;
  if (s.Depth > 0) {
    while (s.Depth > 1 && s.Path[s.Depth].index >= PageCount(b)) {
      s.Depth--;
      b = FetchPage(f, s.Path[s.Depth].page, index);
      if (!b) return;
    }
    if (s.Path[s.Depth].index < PageCount(b)) {
      s.Path[s.Depth].index++;
      TakeEntry(b, s.Path[s.Depth].index, record, key);
    } else {
      s.Depth = 0;
    }
  }
  Engine().EngineOk = s.Depth > 0;
  if (s.Depth == 0) SetEngineError(10250);
  s.PathValid = true;
}

void FindEntry(Fileblock* f, int index, int32_t& record, std::string& key, int mode);

void StepBackward(Fileblock* f, int index, int32_t& record, std::string& key) {
  KeySection& s = f->Sections[index];
  if (!s.PathValid) {
    if (!s.SequentialAllowed) {
      SetEngineError(10265);
      return;
    }
    FindEntry(f, index, record, key, 0);
    if (Engine().EngineError == 10270) {
      ClearEngineStatus();
      FindEntry(f, index, record, key, -1);
      return;
    }
    if (!Engine().EngineOk) return;
  }
  s.PathValid = false;
  int32_t child = s.Root;
  PageBuffer* b = nullptr;
  EntryBound lower, upper;
  if (s.Depth > 0) {
    b = FetchPage(f, s.Path[s.Depth].page, index);
    if (!b) return;
    if (s.Path[s.Depth].index > 0) s.Path[s.Depth].index--;
    child = ChildAfter(b, s.Path[s.Depth].index);
    if (child != 0 && !PathBounds(f, index, lower, upper)) return;
  }
  const bool descends = child != 0;
  while (child != 0) {
    if (s.Depth >= MaxHeight) {
      SetEngineError(10010);
      return;
    }
    b = FetchPage(f, child, index);
    if (!b || Misplaced(b, s, lower, upper)) return;
    s.Depth++;
    const int count = PageCount(b);
    s.Path[s.Depth] = PathStep{child, static_cast<uint8_t>(count)};
    child = ChildAfter(b, count);
    if (child != 0) ChildBounds(b, count, lower, upper);
  }
  if (descends && LeafMisplaced(s, s.Depth)) return;
  if (s.Depth > 0) {
    while (s.Depth > 1 && s.Path[s.Depth].index == 0) {
      s.Depth--;
      b = FetchPage(f, s.Path[s.Depth].page, index);
      if (!b) return;
    }
    if (s.Path[s.Depth].index > 0) TakeEntry(b, s.Path[s.Depth].index, record, key);
    else s.Depth = 0;
  }
  Engine().EngineOk = s.Depth > 0;
  if (s.Depth == 0) SetEngineError(10260);
  s.PathValid = true;
}

void FindEntry(Fileblock* f, int index, int32_t& record, std::string& key, int mode) {
  Locate(f, index, record, key);
  if (Engine().EngineOk || Engine().EngineError != 0) return;
  ClearEngineStatus();
  KeySection& s = f->Sections[index];
  if (mode > 0) {
    StepForward(f, index, record, key);
  } else if (mode < 0) {
    if (s.Depth == 0) {
      SetEngineError(10260);
      return;
    }
    PageBuffer* b = FetchPage(f, s.Path[s.Depth].page, index);
    if (!b) return;
    TakeEntry(b, s.Path[s.Depth].index, record, key);
  } else {
    SetEngineError(10270);
  }
}

bool NotFoundPending() {
  int code = Engine().EngineError;
  return code == 0 || (code >= 10200 && code <= 10299);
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
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10167)) return;
  StepForward(f, index, record, key);
}

void KeyStepBackward(Fileblock* f, int index, int32_t& record, std::string& key) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10168)) return;
  StepBackward(f, index, record, key);
}

void KeyFindExact(Fileblock* f, int index, int32_t& record, const std::string& key) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10169)) return;
  int32_t found = 0;
  Locate(f, index, found, key);
  if (!Engine().EngineOk && Engine().EngineError == 0 && f->Sections[index].AllowDuplicates) {
    std::string& stepped = SteppedKey();
    stepped.assign(key);
    int32_t steppedRecord = 0;
    ClearEngineStatus();
    StepForward(f, index, steppedRecord, stepped);
    if (Engine().EngineOk && stepped == key) found = steppedRecord;
    else if (Engine().EngineOk) Engine().EngineOk = false;
  }
  record = found;
  if (!Engine().EngineOk && NotFoundPending()) SetEngineError(10200);
}

void KeyFindAtLeast(Fileblock* f, int index, int32_t& record, std::string& key) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10170)) return;
  record = 0;
  Locate(f, index, record, key);
  if (!Engine().EngineOk && Engine().EngineError == 0) {
    ClearEngineStatus();
    StepForward(f, index, record, key);
  }
  if (!Engine().EngineOk && NotFoundPending()) SetEngineError(10210);
}

void KeyFindEntry(Fileblock* f, int index, int32_t& record, std::string& key, int16_t mode) {
  ClearEngineStatus();
  if (!CheckIndexNumber(f, index, 10171)) return;
  FindEntry(f, index, record, key, mode);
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
  KeyFindAtLeast(f, index, record, key);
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
