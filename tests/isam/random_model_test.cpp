// Long random mixes of record and key inserts and removals, checked step by step against
// an in-memory model of the Fileblock and, after every phase, against its files through
// the verifier.
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "isam/isam_test_util.h"

namespace talwyn::testing {
namespace {

// Drives the engine and a plain in-memory model through the same random changes and demands the
// same answers. Model predicts record numbers and index contents; ModelRun carries out each change
// on both sides, compares finds and steps, and remembers the depth of the trees. The test runs
// phases of growing, mixing, shrinking, emptying and growing again, each ending in CheckWhole,
// which compares a full scan and the files themselves with the model. The generator has a fixed
// seed per case, so a failure comes back on the next run.
struct Model {
  std::vector<IndexShape> shapes;
  std::map<int32_t, std::string> records;
  std::vector<int32_t> freeStack;  // the record freed last is reused first
  int32_t allocated = 0;
  // Index k is entries[k - 1]. A set of (key, record) pairs sorts by unsigned bytes, then key
  // length, then record number, which is the engine's order too, so neighbours in the set are
  // neighbours in the index.
  std::vector<std::set<Entry>> entries;

  int32_t NextRecord() const { return freeStack.empty() ? allocated + 1 : freeStack.back(); }
  // Without duplicates only the key counts.
  bool Holds(int k, const std::string& key, int32_t r) const {
    const auto& e = entries[k - 1];
    if (shapes[k - 1].duplicates) return e.count({key, r}) > 0;
    // INT32_MIN sorts before every record number, so this lands on the first entry with the key,
    // if there is one.
    auto it = e.lower_bound({key, INT32_MIN});
    return it != e.end() && it->first == key;
  }
};

struct ModelRun {
  Fileblock* f = nullptr;
  std::string name;
  bool saveMode = false;
  Model model;
  std::mt19937 rng;
  int recordLength = 40;
  std::string aboveMiss;   // the first wrong answer of KeyFindAbove
  int deepest = 0;         // the most levels an index had at a check

  // A plain remainder of the generator's output gives the same choices with every standard
  // library, which a library distribution would not promise. n must be above 0.
  int Pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  std::string FreshKey(int keyLen) {
    // The zero byte and 0xFF catch code that ends keys at a zero or compares signed bytes. Few
    // letters make equal keys and shared prefixes common: with key length 1 there are just seven
    // keys, the empty one included.
    static const char alphabet[] = {'A', 'B', 'C', '\0', '\xFF', 'b'};
    int length = Pick(keyLen + 1);
    if (length == 0 && Pick(8) != 0) length = 1;  // the empty key, now and then
    std::string key;
    for (int i = 0; i < length; ++i) key += alphabet[Pick(6)];
    return key;
  }

  std::string KeyFor(int k) {
    const auto& e = model.entries[k - 1];
    // Six times in ten a present key is taken, so duplicates, refused inserts and successful finds
    // happen often.
    if (!e.empty() && Pick(10) < 6) {
      auto it = e.begin();
      // Only the first or the last 64 entries are candidates. A set iterator moves one entry at a
      // time, and this keeps the walk short while it loads both ends of the index.
      std::advance(it, Pick(static_cast<int>(std::min<size_t>(e.size(), 64))));
      if (Pick(2)) {
        it = e.end();
        std::advance(it, -1 - Pick(static_cast<int>(std::min<size_t>(e.size(), 64))));
      }
      return it->first;
    }
    return FreshKey(model.shapes[k - 1].keyLen);
  }

  std::string RecordBytesFor(int32_t serial) {
    std::string r(recordLength, '\0');
    for (int i = 0; i < recordLength; ++i) r[i] = static_cast<char>(rng());
    // Bytes 4 to 7 carry the serial number, so two records differ even when their random bytes do
    // not.
    r.replace(4, 4, Le32(serial));
    return r;
  }

  void InsertOne(int32_t serial) {
    std::string bytes = RecordBytesFor(serial);
    // The prediction is made before the insert. With 5 records allocated and 2 then 4 freed, it is
    // 4, then 2, then 6.
    int32_t expected = model.NextRecord();
    int32_t r = 0;
    ASSERT_TRUE(InsertRecordBytes(f, bytes, r)) << Status();
    ASSERT_EQ(r, expected);
    if (!model.freeStack.empty()) model.freeStack.pop_back();
    else model.allocated = r;
    model.records[r] = bytes;
    for (int k = 1; k <= static_cast<int>(model.shapes.size()); ++k) {
      std::string key = KeyFor(k);
      // Only the index without duplicates can refuse here: record r is new and RemoveOne took away
      // its old entries, so the pair cannot be present where duplicates are allowed. A refused key
      // leaves the record without an entry in that index.
      bool existed = model.Holds(k, key, r);
      bool ok = KeyInsertEntry(f, k, r, key);
      if (existed) {
        ASSERT_FALSE(ok);
        ASSERT_EQ(EngineStatusCode(), 10230) << "key \"" << key << "\"";
      } else {
        ASSERT_TRUE(ok) << "index " << k << " key \"" << key << "\" record " << r << ": "
                        << Status();
        model.entries[k - 1].insert({key, r});
      }
    }
  }

  void RemoveOne() {
    if (model.records.empty()) return;
    auto it = model.records.begin();
    std::advance(it, Pick(static_cast<int>(model.records.size())));
    int32_t r = it->first;
    for (int k = 1; k <= static_cast<int>(model.shapes.size()); ++k) {
      auto& e = model.entries[k - 1];
      // InsertOne adds at most one entry per index for a record, so the first match is the only
      // one. The set is sorted by key, hence the search from the front.
      auto found = std::find_if(e.begin(), e.end(), [&](const Entry& x) { return x.second == r; });
      // The record has no entry here if its key was refused at the insert.
      if (found == e.end()) continue;
      ASSERT_TRUE(KeyRemoveEntry(f, k, r, found->first))
          << "index " << k << " key \"" << found->first << "\" record " << r << ": " << Status();
      e.erase(found);
    }
    ASSERT_TRUE(RemoveRecordNumber(f, r)) << Status();
    model.records.erase(r);
    model.freeStack.push_back(r);
  }

  // A removal of an entry that is not there changes nothing and says so.
  void RemoveMissing() {
    int k = 1 + Pick(static_cast<int>(model.shapes.size()));
    std::string key = FreshKey(model.shapes[k - 1].keyLen);
    // The range runs to one past the highest number allocated, so a record that never existed is
    // tried as well.
    int32_t r = 1 + Pick(model.allocated + 1);
    if (model.Holds(k, key, r)) return;
    ASSERT_FALSE(KeyRemoveEntry(f, k, r, key));
    ASSERT_EQ(EngineStatusCode(), 10220);
  }

  void CheckFinds() {
    int k = 1 + Pick(static_cast<int>(model.shapes.size()));
    const auto& e = model.entries[k - 1];
    std::string key = KeyFor(k);
    int32_t r = 0;
    // The first entry not below the key answers both finds: it is the exact match if its key is
    // equal, and otherwise the next greater entry.
    auto first = e.lower_bound({key, INT32_MIN});
    bool exact = first != e.end() && first->first == key;
    bool found = KeyFindExactEntry(f, k, key, r);
    ASSERT_EQ(found, exact) << "find \"" << key << "\": " << Status();
    if (exact) {
      // Among duplicates the exact find must give the lowest record number.
      ASSERT_EQ(r, first->second);
    } else {
      ASSERT_EQ(EngineStatusCode(), 10200);
    }
    std::string at = key;
    found = KeyFindAtLeastEntry(f, k, at, r);
    ASSERT_EQ(found, first != e.end()) << Status();
    if (!found) {
      ASSERT_EQ(EngineStatusCode(), 10210);
      return;
    }
    ASSERT_EQ(Entry(at, r), *first);
    // A few steps on from there, then back again.
    auto it = first;
    // The same number of steps goes forward and then back, so the run ends at the starting entry
    // unless the index ends first.
    int steps = Pick(6);
    for (int s = 0; s < steps; ++s) {
      ++it;
      bool more = KeyStepForwardEntry(f, k, at, r);
      if (it == e.end()) {
        ASSERT_FALSE(more);
        ASSERT_EQ(EngineStatusCode(), 10250);
        return;
      }
      ASSERT_TRUE(more) << Status();
      ASSERT_EQ(Entry(at, r), *it);
    }
    for (int s = 0; s < steps; ++s) {
      bool more = KeyStepBackwardEntry(f, k, at, r);
      if (it == e.begin()) {
        ASSERT_FALSE(more);
        ASSERT_EQ(EngineStatusCode(), 10260);
        return;
      }
      --it;
      ASSERT_TRUE(more) << Status();
      ASSERT_EQ(Entry(at, r), *it);
    }
    // The first entry with a greater key. A miss is noted once and the run goes on, so
    // one wrong answer here does not hide faults elsewhere.
    auto above = e.upper_bound({key, INT32_MAX});
    at = key;
    found = KeyFindAboveEntry(f, k, at, r);
    // The order of the tests matters: above is only looked into when both sides found an entry, so
    // the end of the set is never dereferenced.
    bool right = found == (above != e.end()) && (!found || Entry(at, r) == *above);
    if (!right && aboveMiss.empty()) {
      aboveMiss = "index " + std::to_string(k) + ": above \"" + verify::ShowKey(key) +
                  "\" gave " + (found ? "\"" + verify::ShowKey(at) + "\"" : Status()) +
                  ", expected " +
                  (above == e.end() ? std::string("none") : "\"" + verify::ShowKey(above->first) + "\"");
    }
  }

  void CheckRecords() {
    for (int i = 0; i < 20 && !model.records.empty(); ++i) {
      auto it = model.records.begin();
      // Drawn from the 300 lowest record numbers, to keep the walk through the map short.
      std::advance(it, Pick(static_cast<int>(std::min<size_t>(model.records.size(), 300))));
      std::string bytes;
      ASSERT_TRUE(ReadRecordBytes(f, it->first, recordLength, bytes)) << Status();
      ASSERT_EQ(bytes, it->second);
    }
  }

  // Every entry in order through the engine, then the files through the verifier.
  void CheckWhole(const std::string& phase) {
    for (int k = 1; k <= static_cast<int>(model.shapes.size()); ++k) {
      std::vector<Entry> seen;
      // The scan may return five entries more than expected, so surplus entries show up as a
      // difference while a scan that never ends is still cut off.
      ASSERT_TRUE(ScanIndex(f, k, seen, static_cast<int>(model.entries[k - 1].size()) + 5))
          << phase << ": " << Status();
      ASSERT_EQ(seen, std::vector<Entry>(model.entries[k - 1].begin(), model.entries[k - 1].end()))
          << phase << ": index " << k;
      ASSERT_EQ(KeyCountOf(f, k), static_cast<int32_t>(model.entries[k - 1].size()));
    }
    // In save mode the files are verified while the Fileblock stays open. Otherwise f is closed
    // here and replaced by a new handle at the end, so no caller may keep the old one.
    if (!saveMode) {
      // Outside save mode headers and pages reach the files at close.
      ASSERT_TRUE(CloseFileblockHandle(f)) << Status();
    }
    FileblockContents contents;
    auto problems = VerifyFileblockNamed(name, &contents);
    ASSERT_EQ(Joined(problems), "") << phase;
    // The allocated count never falls: removed records stay in the file as free ones, even after
    // the index is emptied.
    ASSERT_EQ(contents.header.allocated, model.allocated);
    for (const auto& index : contents.indexes) deepest = std::max(deepest, index.depth);
    std::vector<int32_t> live;
    for (const auto& [r, bytes] : model.records) live.push_back(r);
    // Both lists run in ascending record order, the map's own order.
    ASSERT_EQ(contents.liveRecords, live) << phase;
    for (const auto& [r, bytes] : model.records) ASSERT_EQ(contents.records[r], bytes);
    for (size_t k = 0; k < model.shapes.size(); ++k) {
      std::vector<VerifiedEntry> expected;
      for (const auto& [key, r] : model.entries[k]) expected.push_back({key, r});
      ASSERT_EQ(contents.indexes[k].entries, expected) << phase << ": index " << k + 1;
    }
    if (!saveMode) {
      f = OpenFileblockNamed(name);
      ASSERT_NE(f, nullptr) << Status();
    }
  }

  // A caller's position survives a change to the index: the step after it finds its place
  // again from the key and record number it passes back.
  struct Cursor {
    // The entry is kept as a copy, since an iterator into the set would become invalid if the next
    // change removed that entry.
    int k = 0;
    Entry at;
    bool forward = true;
  };
  bool PlaceCursor(Cursor& c) {
    c.k = 1 + Pick(static_cast<int>(model.shapes.size()));
    const auto& e = model.entries[c.k - 1];
    if (e.empty()) return false;
    auto it = e.begin();
    std::advance(it, Pick(static_cast<int>(std::min<size_t>(e.size(), 100))));
    c.at = *it;
    c.forward = Pick(2) == 0;
    std::string key = c.at.first;
    int32_t r = c.at.second;
    // Direction 0 asks for exactly this entry, so the engine's position stands on it before the
    // change. EXPECT is used because ASSERT cannot return a value.
    KeyFindEntry(f, c.k, r, key, 0);
    EXPECT_TRUE(EngineOk()) << Status();
    return EngineOk();
  }
  void StepCursor(const Cursor& c) {
    const auto& e = model.entries[c.k - 1];
    const bool dups = model.shapes[c.k - 1].duplicates;
    // Without duplicates only the key places the position.
    std::set<Entry>::const_iterator expected;
    if (c.forward) {
      // This works whether or not the entry is still there. With (A,3) and (A,7) a step forward
      // from (A,3) expects (A,7), also after (A,3) is gone.
      expected = dups ? e.upper_bound(c.at) : e.upper_bound({c.at.first, INT32_MAX});
    } else {
      auto below = dups ? e.lower_bound(c.at) : e.lower_bound({c.at.first, INT32_MIN});
      // The entry before the first one not below the position is the answer; if (B,5) was removed
      // behind (A,3), that is still (A,3). The end of the set stands for no entry, which also
      // covers an index just emptied.
      expected = below == e.begin() ? e.end() : std::prev(below);
    }
    std::string key = c.at.first;
    int32_t r = c.at.second;
    bool ok = c.forward ? KeyStepForwardEntry(f, c.k, key, r) : KeyStepBackwardEntry(f, c.k, key, r);
    ASSERT_EQ(ok, expected != e.end())
        << (c.forward ? "forward" : "backward") << " from \"" << verify::ShowKey(c.at.first)
        << "\" " << c.at.second << ": " << Status();
    if (ok) {
      ASSERT_EQ(Entry(key, r), *expected)
          << (c.forward ? "forward" : "backward") << " from \"" << verify::ShowKey(c.at.first)
          << "\" " << c.at.second;
    } else {
      ASSERT_EQ(EngineStatusCode(), c.forward ? 10250 : 10260);
    }
  }

  void Mix(int operations, int insertPercent, int32_t& serial) {
    for (int i = 0; i < operations; ++i) {
      int roll = Pick(100);
      Cursor cursor;
      // The position is taken before the change and stepped from right after it, since the finds
      // further down would move it.
      bool placed = Pick(4) == 0 && PlaceCursor(cursor);
      if (roll < insertPercent || model.records.empty()) {
        // A failed ASSERT only leaves the function it stands in, so each call is wrapped to stop
        // the whole run at the first difference. The serial runs on through all phases.
        ASSERT_NO_FATAL_FAILURE(InsertOne(serial++));
      } else {
        ASSERT_NO_FATAL_FAILURE(RemoveOne());
      }
      if (placed) {
        ASSERT_NO_FATAL_FAILURE(StepCursor(cursor));
      }
      if (Pick(16) == 0) {
        ASSERT_NO_FATAL_FAILURE(RemoveMissing());
      }
      ASSERT_NO_FATAL_FAILURE(CheckFinds());
    }
  }
};

struct Case {
  int keyLen;
  bool saveMode;
  int buffers;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "KeyLen" << c.keyLen << (c.saveMode ? "_SaveMode" : "_Plain") << "_" << c.buffers
      << "Buffers";
}

class RandomModel : public ::testing::TestWithParam<Case> {};

TEST_P(RandomModel, MixedChangesMatchTheModel) {
  const Case c = GetParam();
  EngineSession session(c.buffers);
  ScratchDirectory dir;
  ModelRun run;
  // Each case gets its own seed: key length 30 with 40 buffers gives 1250 without save mode and
  // 1251 with it.
  run.rng.seed(1000u + c.keyLen * 7 + (c.saveMode ? 1 : 0) + c.buffers);
  run.name = dir / "MODEL";
  run.saveMode = c.saveMode;
  // Index 1 allows duplicates, index 2 does not; both of the case's key length.
  run.model.shapes = {{c.keyLen, true}, {c.keyLen, false}};
  run.model.entries.resize(2);
  run.f = CreateFileblockNamed(run.name, run.recordLength, run.model.shapes);
  ASSERT_NE(run.f, nullptr) << Status();
  // Save mode is chosen when opening, so the new file is closed and opened again.
  if (c.saveMode) {
    ASSERT_TRUE(CloseFileblockHandle(run.f));
    run.f = OpenFileblockNamed(run.name, /*saveMode=*/true);
    ASSERT_NE(run.f, nullptr) << Status();
  }
  // Sizes that give trees of three levels for the longer keys, kept small enough that the
  // whole run takes seconds also under the sanitizers; TALWYN_MODEL_SCALE runs it longer.
  const char* scaleText = std::getenv("TALWYN_MODEL_SCALE");
  // An unset, non-numeric or negative value counts as 1.
  const int scale = scaleText && std::atoi(scaleText) > 0 ? std::atoi(scaleText) : 1;
  const int grow = 4000 * scale;
  const int mix = (c.saveMode ? 1500 : 4000) * scale;
  int32_t serial = 1;
  ASSERT_NO_FATAL_FAILURE(run.Mix(grow, 100, serial));
  ASSERT_NO_FATAL_FAILURE(run.CheckRecords());
  ASSERT_NO_FATAL_FAILURE(run.CheckWhole("after growing"));
  ASSERT_NO_FATAL_FAILURE(run.Mix(mix, 50, serial));
  ASSERT_NO_FATAL_FAILURE(run.CheckWhole("after the mix"));
  // One insert to three removals takes away about half as many records as there are operations:
  // some 2000 of 4000 without save mode, 750 of 1500 with it.
  ASSERT_NO_FATAL_FAILURE(run.Mix(mix, 25, serial));
  ASSERT_NO_FATAL_FAILURE(run.CheckWhole("after shrinking"));
  while (!run.model.records.empty()) ASSERT_NO_FATAL_FAILURE(run.RemoveOne());
  ASSERT_NO_FATAL_FAILURE(run.CheckWhole("emptied"));
  // Every record number is on the free stack by now, so this phase fills old places and the
  // allocated count must stand still.
  ASSERT_NO_FATAL_FAILURE(run.Mix(grow / 4, 80, serial));
  ASSERT_NO_FATAL_FAILURE(run.CheckWhole("grown again"));
  ASSERT_TRUE(CloseFileblockHandle(run.f)) << Status();
  EXPECT_EQ(Joined(VerifyFileblockNamed(run.name, nullptr, ClosedOptions())), "");
  EXPECT_EQ(run.aboveMiss, "");
  // With 62 items to a page, two levels hold at most 62 + 63 * 62 = 3968 entries. Growing puts
  // 4000 into index 1, so a third level is needed even for the shortest keys.
  EXPECT_GE(run.deepest, 3) << "the run never grew a tree of three levels";
}

// The cases run from the shortest key to 30 bytes. Eight buffers are the smallest stack and force
// constant eviction, while 40 keep more of the tree cached.
INSTANTIATE_TEST_SUITE_P(KeyLengths, RandomModel,
                         ::testing::Values(Case{1, false, 8}, Case{5, false, 8},
                                           Case{18, false, 8}, Case{30, false, 8},
                                           Case{30, false, 40},
                                           Case{1, true, 8}, Case{5, true, 8},
                                           Case{18, true, 8}, Case{30, true, 40}));

}  // namespace
}  // namespace talwyn::testing
