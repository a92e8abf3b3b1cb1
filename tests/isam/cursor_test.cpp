// The cursor a valid path keeps on its buffers: a step reads the page it stands on without a
// lookup only while the buffer still holds that page unchanged. Between two steps the
// buffer is reused for other pages, released by a forget or a flush, left packed, or the
// index changes; every step must still answer as a walk from the caller's entry would, in
// both directions and both forms of the key (a copy, a view of the engine's own copy).
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "isam/isam_test_util.h"

namespace talwyn::testing {
namespace {

// Keys "K0000" .. in steps of two, so that a key between two neighbours can be inserted.
std::string NumberedKey(int i) {
  std::string digits = std::to_string(10000 + i).substr(1);
  return "K" + digits;
}

class CursorTest : public ::testing::Test {
 public:
  // Index 1 (KeyLen 10, duplicates) and index 2 (KeyLen 6, none): two levels each.
  void SetUp() override {
    f = CreateFileblockNamed(dir / "CUR", 30, {{10, true}, {6, false}});
    ASSERT_NE(f, nullptr) << Status();
    for (int i = 0; i < 2000; i += 2) {
      ASSERT_TRUE(KeyInsertEntry(f, 1, i + 1, NumberedKey(i))) << Status();
      entries.insert({NumberedKey(i), i + 1});
      ASSERT_TRUE(KeyInsertEntry(f, 2, i + 1, NumberedKey(i))) << Status();
    }
    ASSERT_TRUE(CloseFileblockHandle(f)) << Status();
    f = OpenFileblockNamed(dir / "CUR");
    ASSERT_NE(f, nullptr) << Status();
  }
  // Finds on index 2 all over it: with 8 buffers every buffer holds another page after.
  void ReuseEveryBuffer() {
    for (int i = 0; i < 2000; i += 98) {
      int32_t r = 0;
      KeyFindExact(f, 2, r, NumberedKey(i));
      ASSERT_TRUE(EngineOk()) << Status();
    }
  }
  // Index 1's pages leave the page stack, as after a notice; what this workstation changed
  // reached the file before (a forget drops dirty pages unwritten).
  void Forget() {
    FlushFileblock(f, false);
    ASSERT_TRUE(EngineOk()) << Status();
    ForgetIndexPages(f, 1);
  }
  // The buffer holding a page of index 1, or nullptr.
  PageBuffer* BufferOf(int32_t page) { return CachedPage(f, page, 1); }

  EngineSession session{8};
  ScratchDirectory dir;
  Fileblock* f = nullptr;
  std::set<Entry> entries;   // index 1
  int serial = 0;
};

struct Between {
  const char* what;
  std::function<void(CursorTest&, Entry& caller)> run;
};

TEST_F(CursorTest, EveryStepAnswersAsAWalkWhateverHappenedToItsBuffers) {
  const Between cases[] = {
      {"nothing", [](CursorTest&, Entry&) {}},
      {"other pages took every buffer", [](CursorTest& t, Entry&) { t.ReuseEveryBuffer(); }},
      {"the index's pages forgotten, the path kept valid",
       [](CursorTest& t, Entry&) { t.Forget(); }},
      {"forgotten, then every buffer reused",
       [](CursorTest& t, Entry&) {
         t.Forget();
         t.ReuseEveryBuffer();
       }},
      {"a notice: forgotten and the path invalidated",
       [](CursorTest& t, Entry&) {
         t.Forget();
         t.f->Sections[1].PathValid = false;
         t.ReuseEveryBuffer();
       }},
      {"the leaf dirty, written and unpacked again",
       [](CursorTest& t, Entry&) {
         const KeySection& s = t.f->Sections[1];
         MarkPageDirty(t.BufferOf(s.Path[s.Depth].page));
         FlushFileblock(t.f, false);
         ASSERT_TRUE(EngineOk()) << Status();
       }},
      {"the leaf dirty, written packed and dropped",
       [](CursorTest& t, Entry&) {
         const KeySection& s = t.f->Sections[1];
         MarkPageDirty(t.BufferOf(s.Path[s.Depth].page));
         FlushFileblock(t.f, true);
         ASSERT_TRUE(EngineOk()) << Status();
       }},
      {"entries inserted on both sides of the caller's",
       [](CursorTest& t, Entry& caller) {
         const int32_t before = -(++t.serial), after = 100000 + t.serial;
         ASSERT_TRUE(KeyInsertEntry(t.f, 1, after, caller.first)) << Status();
         t.entries.insert({caller.first, after});
         ASSERT_TRUE(KeyInsertEntry(t.f, 1, before, caller.first)) << Status();
         t.entries.insert({caller.first, before});
       }},
      {"the caller's entry removed",
       [](CursorTest& t, Entry& caller) {
         ASSERT_TRUE(KeyRemoveEntry(t.f, 1, caller.second, caller.first)) << Status();
         t.entries.erase(caller);
       }},
      {"another Fileblock's pages took every buffer",
       [](CursorTest& t, Entry&) {
         Fileblock* g =
             CreateFileblockNamed(t.dir / ("O" + std::to_string(++t.serial)), 30, {{6, false}});
         ASSERT_NE(g, nullptr) << Status();
         for (int i = 0; i < 600; ++i) ASSERT_TRUE(KeyInsertEntry(g, 1, i + 1, NumberedKey(i)));
         ASSERT_TRUE(CloseFileblockHandle(g)) << Status();
       }},
  };
  // Positions inside a leaf, at its ends (the steps that leave it) and at the index's ends.
  const int starts[] = {0, 1, 60, 61, 62, 63, 500, 998, 999};
  for (const Between& c : cases) {
    for (int start : starts) {
      for (bool forward : {true, false}) {
        for (bool view : {false, true}) {
          SCOPED_TRACE(std::string(c.what) + ", from entry " + std::to_string(start) +
                       (forward ? ", forward" : ", backward") + (view ? ", view" : ", copy"));
          auto at = entries.begin();
          std::advance(at, std::min<size_t>(start, entries.size() - 1));
          Entry caller = *at;
          std::string key = caller.first;
          int32_t r = caller.second;
          KeyFindEntry(f, 1, r, key, 0);   // the path stands on the caller's entry
          ASSERT_TRUE(EngineOk()) << Status();
          // One step onto the cursor first, so that its buffer is noted.
          std::string_view shown;
          bool ok = false;
          if (view) {
            shown = key;
            ok = (forward ? (KeyStepForward(f, 1, r, shown), EngineOk())
                          : (KeyStepBackward(f, 1, r, shown), EngineOk()));
            if (ok) key = std::string(shown);
          } else {
            ok = forward ? KeyStepForwardEntry(f, 1, key, r) : KeyStepBackwardEntry(f, 1, key, r);
          }
          if (!ok) continue;   // off the end: nothing left to step from
          caller = {key, r};
          ASSERT_NO_FATAL_FAILURE(c.run(*this, caller));
          auto from = entries.lower_bound(caller);
          std::optional<Entry> expected;
          if (forward) {
            auto next = entries.upper_bound(caller);
            if (next != entries.end()) expected = *next;
          } else if (from != entries.begin()) {
            expected = *std::prev(from);
          }
          if (view) {
            ok = (forward ? (KeyStepForward(f, 1, r, shown), EngineOk())
                          : (KeyStepBackward(f, 1, r, shown), EngineOk()));
            key = std::string(shown);
          } else {
            ok = forward ? KeyStepForwardEntry(f, 1, key, r) : KeyStepBackwardEntry(f, 1, key, r);
          }
          ASSERT_EQ(ok, expected.has_value()) << Status();
          if (ok) {
            EXPECT_EQ(Entry(key, r), *expected);
          } else {
            EXPECT_EQ(EngineStatusCode(), forward ? 10250 : 10260);
          }
        }
      }
    }
  }
}

// A step through the cursor keeps its leaf in the page stack as a fetch of it would: the
// leaf becomes the most recently used buffer again, so a page read meanwhile is the one
// that goes first.
TEST_F(CursorTest, AStepMakesItsLeafTheMostRecentlyUsedBuffer) {
  std::string key;
  int32_t r = 0;
  KeyRewind(f, 1);
  ASSERT_TRUE(KeyStepForwardEntry(f, 1, key, r));
  const KeySection& s = f->Sections[1];
  PageBuffer* leaf = BufferOf(s.Path[s.Depth].page);
  ASSERT_NE(leaf, nullptr);
  KeyFindExact(f, 2, r, NumberedKey(1500));
  ASSERT_TRUE(EngineOk());
  ASSERT_NE(Pagestack().head->previous, leaf);
  ASSERT_TRUE(KeyStepForwardEntry(f, 1, key, r));
  EXPECT_EQ(Pagestack().head->previous, leaf);
  EXPECT_EQ(key, NumberedKey(2));
}

// The view shows the engine's own copy of the key: other indexes' steps and finds, the
// reuse of every buffer and the string form's steps on the same index leave it as it was;
// the next view step on the index gives the next key.
TEST_F(CursorTest, AViewKeepsItsKeyUntilTheNextViewStepOnItsIndex) {
  std::string_view first, other;
  int32_t r = 0, r2 = 0;
  KeyRewind(f, 1);
  KeyRewind(f, 2);
  KeyStepForward(f, 1, r, first);
  ASSERT_TRUE(EngineOk());
  KeyStepForward(f, 2, r2, other);
  ASSERT_TRUE(EngineOk());
  ReuseEveryBuffer();
  std::string copied;
  int32_t r3 = 0;
  KeyRewind(f, 1);
  ASSERT_TRUE(KeyStepForwardEntry(f, 1, copied, r3));
  ForgetFileblockPages(f);
  EXPECT_EQ(first, NumberedKey(0));
  EXPECT_EQ(other, NumberedKey(0));
  KeyStepForward(f, 1, r, first);   // the path stands on the copy's entry (the first)
  ASSERT_TRUE(EngineOk());
  EXPECT_EQ(first, NumberedKey(2));
  EXPECT_EQ(other, NumberedKey(0));
}

// A step that cannot read a page on its way fails with the read's code and leaves the path
// invalid; the next step finds its place again from the caller's entry.
TEST_F(CursorTest, AFailedReadOnTheWayEndsTheStepAndTheNextFindsItsPlaceAgain) {
  std::string key;
  int32_t r = 0;
  KeyRewind(f, 1);
  // To the last entry of the first leaf, then one more: its separator in the root.
  const KeySection& s = f->Sections[1];
  do {
    ASSERT_TRUE(KeyStepForwardEntry(f, 1, key, r)) << Status();
  } while (s.Depth == 2);
  const Entry separator{key, r};
  Forget();   // the pages on the way must come from the file
  FaultPlan plan;
  plan.failReadNumber = 1;
  InstallFaultFiles(plan);
  EXPECT_FALSE(KeyStepForwardEntry(f, 1, key, r));
  RemoveFaultFiles();
  EXPECT_EQ(EngineStatusCode(), 10140) << Status();
  EXPECT_EQ(Entry(key, r), separator);   // the caller's entry as it was
  EXPECT_FALSE(s.PathValid);
  ASSERT_TRUE(KeyStepForwardEntry(f, 1, key, r)) << Status();
  EXPECT_EQ(Entry(key, r), *entries.upper_bound(separator));
}

// ---- a long random run ---------------------------------------------------------------------

// Three indexes on two Fileblocks sharing an 8-buffer page stack; steps of both forms and
// directions, finds, changes, forgets (with and without a notice) and flushes in a random
// mix, every step checked against a model of where the engine stands. TALWYN_MODEL_SCALE
// multiplies the length of the run.
struct ModelIndex {
  Fileblock* f = nullptr;
  int k = 0;
  int keyLen = 0;
  bool duplicates = false;
  std::set<Entry> entries;
  // Where a step goes from: the engine's position when the path is valid (nullopt: before
  // the first and after the last), else the caller's entry.
  bool valid = false;
  std::optional<Entry> position;
  Entry caller{"", 0};
  // The view last returned, while it still stands for the caller's entry.
  std::string_view view;
  bool viewCurrent = false;

  // Without duplicates only the key places an entry.
  Entry Lowest(const Entry& e) const { return duplicates ? e : Entry(e.first, INT32_MIN); }
  Entry Highest(const Entry& e) const { return duplicates ? e : Entry(e.first, INT32_MAX); }
  std::optional<Entry> After(const Entry& e) const {
    auto it = entries.upper_bound(Highest(e));
    if (it == entries.end()) return std::nullopt;
    return *it;
  }
  std::optional<Entry> Before(const Entry& e) const {
    auto it = entries.lower_bound(Lowest(e));
    if (it == entries.begin()) return std::nullopt;
    return *std::prev(it);
  }
  std::optional<Entry> Next(bool forward) const {
    if (!valid) return forward ? After(caller) : Before(caller);
    if (!position) {
      if (entries.empty()) return std::nullopt;
      return forward ? *entries.begin() : *entries.rbegin();
    }
    return forward ? After(*position) : Before(*position);
  }
};

struct CursorModelRun {
  std::mt19937 rng{4242};
  std::vector<ModelIndex> indexes;
  std::vector<Fileblock*> fileblocks;

  int Pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  std::string FreshKey(int keyLen) {
    static const char alphabet[] = {'A', 'B', 'C', 'D', '\0', '\xFF'};
    int length = 1 + Pick(std::min(keyLen, 5));
    if (Pick(3) == 0) length = keyLen;
    std::string key;
    for (int i = 0; i < length; ++i) key += alphabet[Pick(6)];
    return key;
  }
  Entry SomeEntry(const ModelIndex& m) {
    auto it = m.entries.begin();
    std::advance(it, Pick(static_cast<int>(m.entries.size())));
    return *it;
  }
  // Every view still current shows its index's caller key.
  void CheckViews() {
    for (const ModelIndex& m : indexes)
      if (m.viewCurrent) {
        ASSERT_EQ(std::string(m.view), m.caller.first) << "index view kept";
      }
  }

  void Insert(ModelIndex& m) {
    Entry e{FreshKey(m.keyLen), 1 + Pick(400)};
    auto same = m.entries.lower_bound({e.first, INT32_MIN});
    bool present = m.duplicates ? m.entries.count(e) > 0
                                : same != m.entries.end() && same->first == e.first;
    KeyInsert(m.f, m.k, e.second, e.first);
    if (present) {
      ASSERT_EQ(EngineStatusCode(), 10230);
    } else {
      ASSERT_TRUE(EngineOk()) << Status();
      m.entries.insert(e);
    }
    m.valid = false;
  }
  void Remove(ModelIndex& m) {
    if (m.entries.empty()) return;
    Entry e = Pick(4) == 0 && m.position && m.entries.count(*m.position) ? *m.position
                                                                         : SomeEntry(m);
    KeyRemove(m.f, m.k, e.second, e.first);
    ASSERT_TRUE(EngineOk()) << Status();
    m.entries.erase(e);
    m.valid = false;
  }
  void Place(ModelIndex& m) {
    if (m.entries.empty()) return;
    Entry e = SomeEntry(m);
    std::string key = e.first;
    int32_t r = e.second;
    KeyFindEntry(m.f, m.k, r, key, 0);
    ASSERT_TRUE(EngineOk()) << Status();
    m.valid = true;
    m.position = e;
    m.caller = e;
    m.viewCurrent = false;
  }
  void Find(ModelIndex& m) {
    std::string key = Pick(2) && !m.entries.empty() ? SomeEntry(m).first : FreshKey(m.keyLen);
    int32_t r = 0;
    KeyFindExact(m.f, m.k, r, key);
    auto first = m.entries.lower_bound({key, INT32_MIN});
    bool exact = first != m.entries.end() && first->first == key;
    ASSERT_EQ(EngineOk(), exact) << Status();
    if (exact) {
      ASSERT_EQ(r, first->second);
    } else {
      ASSERT_EQ(EngineStatusCode(), 10200);
    }
    // Where the search left the path: at the entry found, at the entry a duplicate index
    // stepped to, or at the greatest entry below the key.
    m.valid = true;
    if (exact || m.duplicates) {
      m.position = first == m.entries.end() ? std::nullopt : std::optional<Entry>(*first);
    } else {
      m.position = m.Before({key, INT32_MIN});
    }
  }
  void Step(ModelIndex& m) {
    const bool forward = Pick(2) == 0;
    const bool view = Pick(2) == 0;
    std::optional<Entry> expected = m.Next(forward);
    int32_t r = m.caller.second;
    bool ok;
    std::string key;
    if (view) {
      std::string_view shown = m.viewCurrent ? m.view : std::string_view(m.caller.first);
      if (forward) KeyStepForward(m.f, m.k, r, shown);
      else KeyStepBackward(m.f, m.k, r, shown);
      ok = EngineOk();
      if (ok) {
        key = std::string(shown);
        m.view = shown;
      }
    } else {
      key = m.caller.first;
      if (forward) KeyStepForward(m.f, m.k, r, key);
      else KeyStepBackward(m.f, m.k, r, key);
      ok = EngineOk();
    }
    const std::string from =
        std::string(forward ? "forward" : "backward") + (view ? " (view)" : "") + " from \"" +
        verify::ShowKey(m.caller.first) + "\" " + std::to_string(m.caller.second) +
        (!m.valid ? ", relocating"
         : m.position ? ", the path at \"" + verify::ShowKey(m.position->first) + "\" " +
                            std::to_string(m.position->second)
                      : ", the path at the ends");
    ASSERT_EQ(ok, expected.has_value()) << from << ": " << Status();
    m.valid = true;
    if (!ok) {
      ASSERT_EQ(EngineStatusCode(), forward ? 10250 : 10260);
      m.position = std::nullopt;
      return;
    }
    ASSERT_EQ(Entry(key, r), *expected) << from;
    m.position = *expected;
    m.caller = *expected;
    m.viewCurrent = view;
  }

  void Run(int operations) {
    for (int i = 0; i < operations; ++i) {
      ModelIndex& m = indexes[Pick(static_cast<int>(indexes.size()))];
      const int roll = Pick(100);
      if (roll < 40) {
        ASSERT_NO_FATAL_FAILURE(Step(m));
      } else if (roll < 52) {
        ASSERT_NO_FATAL_FAILURE(Insert(m));
      } else if (roll < 60) {
        ASSERT_NO_FATAL_FAILURE(Remove(m));
      } else if (roll < 66) {
        ASSERT_NO_FATAL_FAILURE(Place(m));
      } else if (roll < 78) {
        ASSERT_NO_FATAL_FAILURE(Find(m));
      } else if (roll < 81) {
        KeyRewind(m.f, m.k);
        m.valid = true;
        m.position = std::nullopt;
      } else if (roll < 85) {
        // A notice: another workstation changed the index. This one's own changes reached
        // the file first (its unlock flushed them): a forget drops dirty pages unwritten.
        FlushFileblock(m.f, false);
        ASSERT_TRUE(EngineOk()) << Status();
        ForgetIndexPages(m.f, m.k);
        m.f->Sections[m.k].PathValid = false;
        m.valid = false;
      } else if (roll < 90) {
        FlushFileblock(m.f, false);
        ASSERT_TRUE(EngineOk()) << Status();
        ForgetIndexPages(m.f, m.k);   // the pages go, the path stays
      } else if (roll < 96) {
        FlushFileblock(m.f, false);
        ASSERT_TRUE(EngineOk()) << Status();
      } else {
        FlushFileblock(m.f, true);
        ASSERT_TRUE(EngineOk()) << Status();
      }
      ASSERT_NO_FATAL_FAILURE(CheckViews());
    }
  }
};

ModelIndex MakeIndex(Fileblock* f, int k, int keyLen, bool duplicates) {
  ModelIndex m;
  m.f = f;
  m.k = k;
  m.keyLen = keyLen;
  m.duplicates = duplicates;
  return m;
}

int ModelScale() {
  const char* scale = std::getenv("TALWYN_MODEL_SCALE");
  int n = scale ? std::atoi(scale) : 1;
  return n > 0 ? n : 1;
}

// Outside save mode, and with the Fileblock of two indexes in save mode, where every key
// change ends by writing its pages (packed and unpacked again in their buffers) while the
// other index's cursor stands.
class CursorModel : public ::testing::TestWithParam<bool> {};

TEST_P(CursorModel, RandomStepsChangesForgetsAndFlushesMatchTheModel) {
  EngineSession session(8);
  ScratchDirectory dir;
  CursorModelRun run;
  Fileblock* a = CreateFileblockNamed(dir / "A", 30, {{4, true}, {12, false}});
  Fileblock* b = CreateFileblockNamed(dir / "B", 30, {{30, true}});
  ASSERT_NE(a, nullptr) << Status();
  ASSERT_NE(b, nullptr) << Status();
  if (GetParam()) {
    ASSERT_TRUE(CloseFileblockHandle(a)) << Status();
    a = OpenFileblockNamed(dir / "A", /*saveMode=*/true);
    ASSERT_NE(a, nullptr) << Status();
  }
  run.indexes.resize(3);
  run.indexes[0] = MakeIndex(a, 1, 4, true);
  run.indexes[1] = MakeIndex(a, 2, 12, false);
  run.indexes[2] = MakeIndex(b, 1, 30, true);
  // The records the entries name (1 to 400), so that the files verify whole at the end.
  for (Fileblock* g : {a, b})
    for (int i = 0; i < 400; ++i) {
      int32_t r = 0;
      ASSERT_TRUE(InsertRecordBytes(g, std::string(30, 'R'), r)) << Status();
    }
  // Grown first to trees of two and three levels, then the mix.
  for (ModelIndex& m : run.indexes)
    for (int i = 0; i < 3000; ++i) ASSERT_NO_FATAL_FAILURE(run.Insert(m));
  ASSERT_NO_FATAL_FAILURE(run.Run((GetParam() ? 15000 : 40000) * ModelScale()));
  for (ModelIndex& m : run.indexes) {
    std::vector<Entry> seen;
    ASSERT_TRUE(ScanIndex(m.f, m.k, seen, static_cast<int>(m.entries.size()) + 5)) << Status();
    EXPECT_EQ(seen, std::vector<Entry>(m.entries.begin(), m.entries.end()));
  }
  ASSERT_TRUE(CloseFileblockHandle(a)) << Status();
  ASSERT_TRUE(CloseFileblockHandle(b)) << Status();
  EXPECT_EQ(Joined(VerifyFileblockNamed(dir / "A", nullptr, ClosedOptions())), "");
  EXPECT_EQ(Joined(VerifyFileblockNamed(dir / "B", nullptr, ClosedOptions())), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, CursorModel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SaveMode") : std::string("Plain");
                         });

}  // namespace
}  // namespace talwyn::testing
