// Key order, LocateKey, the find family and the steps.
#include "isam/search.h"

#include <cstring>

namespace talwyn {

namespace {

int CompareBytes(const uint8_t* a, int la, const uint8_t* b, int lb, int32_t ra, int32_t rb,
                 bool useRecords) {
  int shorter = la < lb ? la : lb;
  int c = shorter > 0 ? std::memcmp(a, b, static_cast<size_t>(shorter)) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (la != lb) return la < lb ? -1 : 1;
  if (!useRecords || ra == rb) return 0;
  return ra < rb ? -1 : 1;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

int CompareKeys(const std::string& a, const std::string& b, int32_t recordA, int32_t recordB,
                bool useRecordNumbers) {
  return CompareBytes(Bytes(a), static_cast<int>(a.size()), Bytes(b), static_cast<int>(b.size()),
                      recordA, recordB, useRecordNumbers);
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
    int c = CompareBytes(Bytes(key), static_cast<int>(key.size()), itemKey, length, record,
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

void Locate(Fileblock* f, int index, int32_t& record, const std::string& key) {
  KeySection& s = f->Sections[index];
  s.PathValid = false;
  s.Depth = 0;
  bool found = false;
  int32_t page = s.Root;
  while (page != 0 && !found) {
    if (s.Depth >= MaxHeight) {   // deeper than any sound tree: a loop in a damaged file
      SetEngineError(10010);
      return;
    }
    s.Depth++;
    s.Path[s.Depth].page = page;
    PageBuffer* b = FetchPage(f, page, index);
    if (!b) return;
    int hi = 0;
    if (SearchPage(b, key, record, s.AllowDuplicates, hi)) {
      hi += 1;
      record = ItemRecord(b, hi);
      found = true;
    } else {
      page = ChildAfter(b, hi);
    }
    s.Path[s.Depth].index = static_cast<uint8_t>(hi);
  }
  if (!found)
    while (s.Depth > 0 && s.Path[s.Depth].index == 0) s.Depth--;
  s.PathValid = true;
  Engine().EngineOk = found;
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
  if (s.Depth > 0) {
    b = FetchPage(f, s.Path[s.Depth].page, index);
    if (!b) return;
    child = ChildAfter(b, s.Path[s.Depth].index);
  }
  while (child != 0) {
    if (s.Depth >= MaxHeight) {
      SetEngineError(10010);
      return;
    }
    s.Depth++;
    s.Path[s.Depth] = PathStep{child, 0};
    b = FetchPage(f, child, index);
    if (!b) return;
    child = PageLeftmost(b);
  }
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
  if (s.Depth > 0) {
    b = FetchPage(f, s.Path[s.Depth].page, index);
    if (!b) return;
    if (s.Path[s.Depth].index > 0) s.Path[s.Depth].index--;
    child = ChildAfter(b, s.Path[s.Depth].index);
  }
  while (child != 0) {
    if (s.Depth >= MaxHeight) {
      SetEngineError(10010);
      return;
    }
    b = FetchPage(f, child, index);
    if (!b) return;
    s.Depth++;
    s.Path[s.Depth] = PathStep{child, static_cast<uint8_t>(PageCount(b))};
    child = ChildAfter(b, PageCount(b));
  }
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
