// The damage table: a small hand-made Fileblock (one index with duplicates, a tree of three
// levels, free records and pages) and damages of it that break what a sound tree promises,
// with a script of finds, steps and changes run in lockstep on the sound and the damaged
// copy. Every call on the damaged copy must give exactly what the sound copy gives, until
// a call fails with an error that is not a not-found outcome; after that the two differ.
// Used through the engine (tests/isam) and through the network layer (tests/net).
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "isam/isam_test_util.h"

namespace talwyn::testing {

// Entry i of the sound tree, in entry order: pairs of equal keys, record i + 1.
constexpr int DamageEntries = 23;
constexpr int DamageKeyLen = 5;
constexpr int DamageRecordLength = 24;
inline std::string DamageKey(int i) { return std::string("M") + static_cast<char>('A' + i / 2); }
inline FixtureItem DamageItem(int i, int32_t child = 0) { return {i + 1, child, DamageKey(i)}; }

// Pages: root 1 over inner pages 2 and 3, each over three leaves (4 to 6, 7 to 9) of three
// entries; pages 10 and 11 free; records 24 and 25 free.
//   leaf 4: e0..e2   e3   leaf 5: e4..e6   e7   leaf 6: e8..e10   (inner 2)
//   e11 (root)
//   leaf 7: e12..e14 e15  leaf 8: e16..e18 e19  leaf 9: e20..e22  (inner 3)
inline FixtureFileblock DamageFixture() {
  FixtureFileblock fb;
  fb.recordLength = DamageRecordLength;
  for (int i = 0; i < DamageEntries; ++i) fb.records.push_back("rec " + std::to_string(i));
  fb.records.push_back("gone 24");
  fb.records.push_back("gone 25");
  fb.freeRecords = {25, 24};
  FixtureIndex ix;
  ix.keyLen = DamageKeyLen;
  ix.duplicates = true;
  ix.root = 1;
  ix.entryCount = DamageEntries;
  ix.allocated = 11;
  ix.freeChain = {10, 11};
  auto leaf = [](int32_t page, int first) {
    return FixturePage{page, 0, {DamageItem(first), DamageItem(first + 1), DamageItem(first + 2)}};
  };
  ix.pages = {
      {1, 2, {DamageItem(11, 3)}},
      {2, 4, {DamageItem(3, 5), DamageItem(7, 6)}},
      {3, 7, {DamageItem(15, 8), DamageItem(19, 9)}},
      leaf(4, 0), leaf(5, 4), leaf(6, 8), leaf(7, 12), leaf(8, 16), leaf(9, 20),
  };
  fb.indexes.push_back(ix);
  return fb;
}

inline FixturePage& PageOf(FixtureFileblock& fb, int32_t number) {
  for (FixturePage& p : fb.indexes[0].pages)
    if (p.number == number) return p;
  static FixturePage none;
  return none;
}
// Two pages change places in the file: each slot gets the other's contents.
inline void SwapPages(FixtureFileblock& fb, int32_t a, int32_t b) {
  std::swap(PageOf(fb, a).number, PageOf(fb, b).number);
}

struct DamageCase {
  const char* what;
  std::function<void(FixtureFileblock&)> damage;    // on the fixture before it is written
  std::function<void(std::string& data, std::string& index)> bytes;   // afterwards, or none
  // Found whatever reaches it first; else only once a descent has reached a sound leaf
  // (a leaf at the wrong depth tells itself only beside a leaf at the right one).
  bool anyFirstContact = true;
};

// Every row breaks something the engine checks, on the way or at the open.
inline std::vector<DamageCase> DamageTable() {
  const int leafItem1 = 6;   // offset of item 1 in a page
  const int itemBytes = DamageKeyLen + 9;
  auto inIndex = [](int32_t page, int offset) {
    return static_cast<size_t>(page) * SlotSizeFor(DamageKeyLen) + offset;
  };
  return {
      {"item count above 62", nullptr,
       [=](std::string&, std::string& ix) { Put(ix, inIndex(5, 0), Le16(63)); }},
      {"child number out of range",
       [](FixtureFileblock& fb) { PageOf(fb, 2).items[0].child = 99; }, nullptr},
      {"child number of a free page",
       [](FixtureFileblock& fb) { PageOf(fb, 2).items[0].child = 10; }, nullptr},
      {"two items of a leaf swapped",
       [](FixtureFileblock& fb) { std::swap(PageOf(fb, 5).items[0], PageOf(fb, 5).items[1]); },
       nullptr},
      {"two items of an inner page swapped",
       [](FixtureFileblock& fb) { std::swap(PageOf(fb, 3).items[0], PageOf(fb, 3).items[1]); },
       nullptr},
      {"a child whose keys cross its parent's separator",
       [](FixtureFileblock& fb) { PageOf(fb, 5).items[2] = DamageItem(9); }, nullptr},
      {"a child whose keys cross a separator two levels up",
       [](FixtureFileblock& fb) { PageOf(fb, 6).items[2] = DamageItem(13); }, nullptr},
      {"a child whose keys lie below its separator",
       [](FixtureFileblock& fb) { PageOf(fb, 8).items[0] = DamageItem(14); }, nullptr},
      {"two leaves of one parent swapped", [](FixtureFileblock& fb) { SwapPages(fb, 5, 6); },
       nullptr},
      {"two leaves of different parents swapped",
       [](FixtureFileblock& fb) { SwapPages(fb, 6, 7); }, nullptr},
      {"the root and a leaf swapped", [](FixtureFileblock& fb) { SwapPages(fb, 1, 4); },
       nullptr},
      {"an inner page and a leaf of the other subtree swapped",
       [](FixtureFileblock& fb) { SwapPages(fb, 2, 7); }, nullptr},
      {"two inner pages swapped", [](FixtureFileblock& fb) { SwapPages(fb, 2, 3); }, nullptr},
      {"a leaf where its siblings are inner pages",
       [](FixtureFileblock& fb) { PageOf(fb, 1).items[0].child = 8; }, nullptr, false},
      {"a key longer than the key length", nullptr,
       [=](std::string&, std::string& ix) { ix[inIndex(8, leafItem1 + itemBytes + 8)] = 9; }},
      {"a child number in a leaf",
       [](FixtureFileblock& fb) { PageOf(fb, 9).items[1].child = 4; }, nullptr},
      {"an inner page without a child",
       [](FixtureFileblock& fb) { PageOf(fb, 3).items[1].child = 0; }, nullptr},
      {"a root that is a leaf short of the entry count",
       [](FixtureFileblock& fb) { fb.indexes[0].root = 4; }, nullptr},
      {"a root outside the pages", [](FixtureFileblock& fb) { fb.indexes[0].root = 40; },
       nullptr},
      {"entries without a root", [](FixtureFileblock& fb) { fb.indexes[0].root = 0; }, nullptr},
      {"an entry count of 7FFFFFFFh",
       [](FixtureFileblock& fb) { fb.indexes[0].entryCount = 0x7FFFFFFF; }, nullptr},
      {"a slot size of 80000000h", nullptr,
       [](std::string&, std::string& ix) { Put(ix, 12, Le32(INT32_MIN)); }},
      {"a slot size of 7FFFFFFFh", nullptr,
       [](std::string&, std::string& ix) { Put(ix, 12, Le32(INT32_MAX)); }},
      {"allocated records of 7FFFFFFFh", nullptr,
       [](std::string& data, std::string&) { Put(data, 8, Le32(INT32_MAX)); }},
      {"a record length of 80000000h", nullptr,
       [](std::string& data, std::string&) { Put(data, 12, Le32(INT32_MIN)); }},
      {"a record free chain into a live record", nullptr,
       [](std::string& data, std::string&) { Put(data, 25 * DamageRecordLength, Le32(3)); }},
      {"a data file cut inside its header", nullptr,
       [](std::string& data, std::string&) { data.resize(12); }},
  };
}

// --- the script ---------------------------------------------------------------------------

enum class CallKind {
  Count, Rewind, FindExact, FindAtLeast, FindAbove, FindEntry, Forward, Backward, Insert,
  Remove, Read,
};
struct Call {
  CallKind kind = CallKind::Count;
  std::string key = "";
  int32_t record = 0;
  int mode = 0;
};
// What a call gave: its code (0 ok), and the entry, count or record bytes it returned.
struct Outcome {
  int code = 0;
  int32_t record = 0;
  std::string key;
  std::string bytes;
  bool operator==(const Outcome&) const = default;
};
inline std::string Describe(const Call& c, const Outcome& o) {
  static const char* const names[] = {"count", "rewind", "find exact", "find at least",
                                      "find above", "find entry", "step forward",
                                      "step backward", "insert", "remove", "read"};
  return std::string(names[static_cast<int>(c.kind)]) + " (" + c.key + ", " +
         std::to_string(c.record) + ") gave " + std::to_string(o.code) + " (" + o.key + ", " +
         std::to_string(o.record) + ")";
}

// The scripts: each reaches the tree first in its own way (finds, walks forward, walks
// backward, changes), so every kind of descent meets the damage first in one of them.
enum class ScriptKind { Finds, WalkForward, WalkBackward, Changes };   // Finds: leftmost first
inline const ScriptKind AllScripts[] = {ScriptKind::Finds, ScriptKind::WalkForward,
                                        ScriptKind::WalkBackward, ScriptKind::Changes};

// Finds of every key and of keys between and beyond them, whole walks both ways and back
// again, steps from the middle; or changes in every part of the tree, each followed by a
// walk.
inline std::vector<Call> DamageScript(ScriptKind kind) {
  std::vector<Call> s;
  auto walk = [&](CallKind step) {
    s.push_back({CallKind::Rewind});
    for (int i = 0; i < DamageEntries + 4; ++i) s.push_back({step});
  };
  s.push_back({CallKind::Count});
  if (kind == ScriptKind::WalkForward) walk(CallKind::Forward);
  if (kind == ScriptKind::WalkBackward) walk(CallKind::Backward);
  if (kind == ScriptKind::Finds) {
    std::vector<std::string> keys = {"", "A", "MA", "MAA", "ZZZZZ"};
    for (int i = 0; i < DamageEntries; i += 2) keys.push_back(DamageKey(i));
    for (int i = 0; i < DamageEntries; i += 2) keys.push_back(DamageKey(i) + "A");
    for (const std::string& k : keys) {
      s.push_back({CallKind::FindExact, k});
      s.push_back({CallKind::FindAtLeast, k});
      s.push_back({CallKind::FindAbove, k});
    }
    for (int i = 0; i < DamageEntries; ++i) {
      s.push_back({CallKind::FindEntry, DamageKey(i), i + 1, 0});
      s.push_back({CallKind::Read, "", i + 1});
      s.push_back({CallKind::FindEntry, DamageKey(i), 100, -1});
      s.push_back({CallKind::FindEntry, DamageKey(i), 0, 1});
    }
    s.push_back({CallKind::FindExact, DamageKey(11)});
    for (int i = 0; i < 6; ++i) s.push_back({CallKind::Forward});
    for (int i = 0; i < 12; ++i) s.push_back({CallKind::Backward});
  }
  if (kind == ScriptKind::Changes) {
    // Removals from leaves and of separators (their predecessor takes their place), and
    // insertions into every leaf.
    for (int i : {1, 11, 3, 20, 15, 8}) {
      s.push_back({CallKind::Remove, DamageKey(i), i + 1});
      walk(CallKind::Forward);
    }
    for (int i : {0, 5, 9, 13, 17, 22}) {
      s.push_back({CallKind::Insert, DamageKey(i) + "B", 24});
      walk(CallKind::Backward);
    }
  }
  s.push_back({CallKind::Count});
  return s;
}

// Runs the script on the sound and the damaged copy in step. `call` runs one call on one
// copy. Empty when every call on the damaged copy gave what the sound copy gave until one
// failed with an error (whose code is then in `stoppedWith`); else what went wrong.
inline std::string RunInLockstep(
    ScriptKind kind, const std::function<Outcome(int copy, const Call& c)>& call,
    int& stoppedWith) {
  stoppedWith = 0;
  for (const Call& c : DamageScript(kind)) {
    const Outcome sound = call(0, c);
    const Outcome damaged = call(1, c);
    if (damaged == sound) continue;
    // An error that tells the caller something is wrong; a not-found would be wrong data.
    if (damaged.code != 0 && EngineErrorClassOf(damaged.code) >= 3) {
      stoppedWith = damaged.code;
      return "";
    }
    return "wrong data: " + Describe(c, damaged) + ", sound: " + Describe(c, sound);
  }
  return "";
}

}  // namespace talwyn::testing
