// The browser's test bench: a scratch Fileblock of named records (one index of names, one
// index allowing duplicates), a row builder and painter that draw on the virtual screen,
// and a scripted browse that notes the window at every key the browser waits for.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "browse/browse.h"
#include "isam/isam.h"
#include "net/net.h"
#include "platform/heap.h"
#include "platform/netware.h"
#include "support_lib/virtual_screen.h"

namespace talwyn::browsetest {

constexpr int RecordSize = 40;        // RecordLink, then the name
constexpr int FirstScreenRow = 3;
constexpr int16_t NameIndex = 1;
constexpr int16_t DuplicateIndex = 2;
constexpr uint8_t HighlightAttr = 0xF0;
constexpr uint8_t PlainAttr = 0x07;
constexpr int PaintColumn = 10;
constexpr int PaintWidth = 30;

// What the window showed when the browser waited for a key.
struct Shown {
  std::vector<std::string> rows;   // [0] = window row 1; blank rows as ""
  int highlighted = 0;             // window row with the highlight attribute, 0 if none
  int16_t shift = 0;
  int builds = 0;                  // row builder calls so far in the browse
};

// Counters of the callbacks, reset by each browse.
struct CallbackLog {
  int paints = 0;
  int builds = 0;
  int lockedBuilds = 0;
};
inline CallbackLog callbacks;

// The record bytes of a name: a zero RecordLink (a record in use), the name, zeros.
inline std::string NameRecord(const std::string& name) {
  std::string bytes(RecordSize, '\0');
  bytes.replace(4, std::min<size_t>(name.size(), RecordSize - 4), name);
  return bytes;
}

// A fresh directory for the store, removed at the end.
struct ScratchDirectory {
  std::string path;
  ScratchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "talwyn_browse_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void BuildNameRow(BrowseRow& row, int16_t, uint8_t* record) {
  ++callbacks.builds;
  if (row.RecordNumber == BrowseLockedRow) {
    ++callbacks.lockedBuilds;
    row.Text.clear();
    while (row.Text.size() < BrowseTextLength) row.Text += "**   ";
    row.Text.resize(BrowseTextLength);
    return;
  }
  const char* name = reinterpret_cast<const char*>(record) + 4;
  row.Text = std::string(name, strnlen(name, RecordSize - 4));
}

inline void PaintNameRow(BrowseRow& row, int16_t, int16_t rowIndex, int16_t firstScreenRow,
                         bool highlighted, int16_t& shift) {
  ++callbacks.paints;
  std::string text;
  if (row.RecordNumber != BrowseEmptyRow) {
    const size_t from = shift > 0 ? static_cast<size_t>(shift) : 0;
    text = from < row.Text.size() ? row.Text.substr(from) : "";
  }
  text.resize(PaintWidth, ' ');
  WriteAt(PaintColumn, firstScreenRow + rowIndex - 1, highlighted ? HighlightAttr : PlainAttr,
          text);
}

// Keys of a script.
struct Key {
  uint8_t ch = 0, scan = 0;
};
inline Key Ch(int c) { return {static_cast<uint8_t>(c), 0}; }
inline Key Ext(int scan) { return {0, static_cast<uint8_t>(scan)}; }
inline const Key Home = Ext(0x47), End = Ext(0x4F), Up = Ext(0x48), Down = Ext(0x50),
                 PgUp = Ext(0x49), PgDn = Ext(0x51), Left = Ext(0x4B), Right = Ext(0x4D),
                 Enter = Ch(0x0D), Escape = Ch(0x1B), Plus = Ch('+'), F1 = Ext(0x3B);

inline std::vector<Key> Repeat(const Key& key, int times) {
  return std::vector<Key>(static_cast<size_t>(times), key);
}
inline std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct BrowseRun {
  int16_t result = -1;
  int16_t currentRow = 0;
  int16_t shift = 0;
  int32_t recordNumber = 0;
  std::string key;
  uint8_t command = 0xEE;
  std::vector<Shown> shown;   // one per key read, before that key
  std::string record;         // the caller's buffer afterwards
  // The window as the browser left it before the last key (normally the Escape).
  const Shown& Last() const { return shown.back(); }
};

// Something a test does while the browser waits for a key: at the wait before key `at`
// (0-based) the action runs once.
struct WaitAction {
  size_t at = 0;
  std::function<void()> action;
};

struct ScriptState {
  int rows = 0;
  std::vector<Shown>* shown = nullptr;
  std::vector<WaitAction>* actions = nullptr;
  int16_t* shift = nullptr;
  bool windows = true;   // note the window's rows, not only the shift
};
inline ScriptState script;

inline Shown CaptureWindow() {
  Shown s;
  for (int r = 1; r <= script.rows; ++r) {
    const int screenRow = FirstScreenRow + r - 1;
    std::string text = ScreenSlice(PaintColumn, screenRow, PaintWidth);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    s.rows.push_back(text);
    if (AttrAt(PaintColumn, screenRow) == HighlightAttr) s.highlighted = r;
  }
  if (script.shift) s.shift = *script.shift;
  s.builds = callbacks.builds;
  return s;
}

inline void NoteWait() {
  if (!script.shown) return;
  const size_t wait = script.shown->size();
  for (WaitAction& a : *script.actions) {
    if (a.at == wait && a.action) {
      a.action();
      a.action = nullptr;
    }
  }
  if (script.windows) {
    script.shown->push_back(CaptureWindow());
  } else {
    Shown s;
    s.shift = *script.shift;
    script.shown->push_back(s);
  }
}

// Names "<prefix>000"... of a series, from the given number.
inline std::string SeriesName(const std::string& prefix, int n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return prefix + digits;
}
inline std::vector<std::string> Names(const std::string& prefix, int from, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(SeriesName(prefix, from + i));
  return names;
}
inline std::vector<std::string> Padded(std::vector<std::string> names, size_t rows) {
  names.resize(rows);
  return names;
}

// Where and how a scripted browse starts.
struct Start {
  std::string low = "";
  std::string high = std::string(1, '\xFF');
  int16_t rows = 14;
  int16_t currentRow = 0;
  std::string key = "";
  int32_t recordNumber = 0;
  int16_t index = NameIndex;
  int16_t shift = 0;
  bool escape = true;   // push an Escape after the keys
  bool windows = true;  // note the window at every key (else only the shift)
};

// Runs BrowseIndex on f over the keys, noting the window at every key it waits for.
inline BrowseRun RunBrowse(Fileblock* f, const std::vector<Key>& keys, const Start& start,
                           std::vector<WaitAction> actions = {}) {
  BrowseRun run;
  run.currentRow = start.currentRow;
  run.shift = start.shift;
  run.key = start.key;
  run.recordNumber = start.recordNumber;
  for (const Key& k : keys) PushKey(k.ch, k.scan);
  if (start.escape) PushKey(Escape.ch, Escape.scan);
  callbacks = CallbackLog{};
  script.rows = std::clamp<int>(start.rows, BrowseMinRows, BrowseMaxRows);
  script.shown = &run.shown;
  script.actions = &actions;
  script.shift = &run.shift;
  script.windows = start.windows;
  SetVirtualKeyHook(NoteWait);
  std::vector<uint8_t> buffer(RecordSize, 0);
  run.result = BrowseIndex(f, start.index, start.low, start.high, FirstScreenRow, start.rows,
                           run.currentRow, run.shift, buffer.data(), run.recordNumber, run.key,
                           run.command, BuildNameRow, PaintNameRow);
  SetVirtualKeyHook(nullptr);
  script = ScriptState{};
  run.record.assign(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  return run;
}

// Repeats op while it meets another workstation's lock (for up to half a minute).
template <class Op>
bool Retrying(Op op) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    op();
    if (EngineOk()) return true;
    if (EngineErrorClass() != 2) return false;
    usleep(5000);
  }
  return false;
}

// One change to a shared store under the exclusive lock, as the mail program makes it.
template <class Change>
bool UnderLock(Fileblock* f, Change change) {
  if (!Retrying([&] { TakeFileblockLock(f); })) return false;
  const bool done = change();
  return Retrying([&] { DropFileblockLock(f); }) && done;
}

// A named record with its keys in both indexes; its record number (0 on failure).
inline int32_t AddNamed(Fileblock* f, const std::string& name,
                        const std::string& duplicateKey = "SAME") {
  const std::string bytes = NameRecord(name);
  int32_t r = 0;
  if (!IsSharedFileblock(f)) {
    InsertRecord(f, r, bytes.data());
    if (EngineOk()) KeyInsert(f, NameIndex, r, name);
    if (EngineOk()) KeyInsert(f, DuplicateIndex, r, duplicateKey);
    return EngineOk() ? r : 0;
  }
  const bool done = UnderLock(f, [&] {
    SharedInsertRecord(f, r, bytes.data());
    if (EngineOk()) SharedKeyInsert(f, NameIndex, r, name);
    if (EngineOk()) SharedKeyInsert(f, DuplicateIndex, r, duplicateKey);
    return EngineOk();
  });
  return done ? r : 0;
}

inline bool RemoveNamed(Fileblock* f, const std::string& name,
                        const std::string& duplicateKey = "SAME") {
  int32_t r = 0;
  if (!IsSharedFileblock(f)) {
    KeyFindExact(f, NameIndex, r, name);
    if (EngineOk()) KeyRemove(f, NameIndex, r, name);
    if (EngineOk()) KeyRemove(f, DuplicateIndex, r, duplicateKey);
    if (EngineOk()) RemoveRecord(f, r);
    return EngineOk();
  }
  return UnderLock(f, [&] {
    SharedKeyFindExact(f, NameIndex, r, name);
    if (EngineOk()) SharedKeyRemove(f, NameIndex, r, name);
    if (EngineOk()) SharedKeyRemove(f, DuplicateIndex, r, duplicateKey);
    if (EngineOk()) SharedRemoveRecord(f, r);
    return EngineOk();
  });
}

// A scratch store of named records: private, or shared in single-user operation as the
// mail program keeps its stores.
class BrowseTest : public VirtualScreenTest {
 protected:
  virtual bool SharedStore() const { return false; }

  void SetUp() override {
    VirtualScreenTest::SetUp();
    ResetNetState();
    ResetEngineForTests();
    InstallShell(NoShell());
    SetHeapBudget(DefaultHeapBudget);
    StartEngine();
    ASSERT_GT(BuildPagestack(HeapFreeTotal() - 20000), 0);
    ResetBrowseSettings();
    ResetBrowserKeys();
    const std::string name = dir / "BROWSE";
    const IndexSpecification keys = MakeIndexSpecification({{10, 0}, {10, 1}});
    if (SharedStore()) {
      CreateSharedFileblock(f, name, RecordSize, 2, keys);
      ASSERT_TRUE(EngineOk()) << EngineError();
      CloseSharedFileblock(f);
      OpenSharedFileblock(f, name);
    } else {
      CreateFileblock(f, name, RecordSize, 2, keys);
    }
    ASSERT_TRUE(EngineOk()) << EngineError();
  }
  void TearDown() override {
    SetVirtualKeyHook(nullptr);
    script = ScriptState{};
    if (f && SharedStore()) CloseSharedFileblock(f);
    if (f) CloseFileblock(f);
    FreePagestack();
    ResetNetState();
    ResetEngineForTests();
    ResetBrowseSettings();
    VirtualScreenTest::TearDown();
  }

  int32_t AddName(const std::string& name, const std::string& duplicateKey = "SAME") {
    const int32_t r = AddNamed(f, name, duplicateKey);
    EXPECT_NE(r, 0) << name << ": " << EngineError();
    return r;
  }
  void AddNames(const std::vector<std::string>& names) {
    for (const std::string& name : names) AddName(name);
  }
  void AddSeries(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) AddName(SeriesName(prefix, i));
  }
  void RemoveName(const std::string& name) {
    EXPECT_TRUE(RemoveNamed(f, name)) << name << ": " << EngineError();
  }

  BrowseRun Browse(const std::vector<Key>& keys, const Start& start = Start{},
                   std::vector<WaitAction> actions = {}) {
    return RunBrowse(f, keys, start, std::move(actions));
  }

  ScratchDirectory dir;
  Fileblock* f = nullptr;
};

}  // namespace talwyn::browsetest
