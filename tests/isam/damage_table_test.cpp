// The damage table through the engine: each damaged copy of the small fixture either fails
// at the open with a code of its own, or answers every call exactly as the sound copy does
// until a call reports the damage (an error, never a not-found or a wrong entry). Private
// Fileblocks, with and without save mode.
#include "isam/damage_fixture.h"

namespace talwyn::testing {
namespace {

// The caller's variables of one copy: the entry last returned, passed back on each step.
struct Cursor {
  std::string key;
  int32_t record = 0;
};

Outcome EngineCall(Fileblock* f, Cursor& at, const Call& c) {
  Outcome o;
  switch (c.kind) {
    case CallKind::Count: o.record = KeyCount(f, 1); break;
    case CallKind::Rewind: KeyRewind(f, 1); break;
    case CallKind::FindExact:
      at.key = c.key;
      KeyFindExact(f, 1, at.record, c.key);
      break;
    case CallKind::FindAtLeast:
      at.key = c.key;
      KeyFindAtLeast(f, 1, at.record, at.key);
      break;
    case CallKind::FindAbove:
      at.key = c.key;
      KeyFindAbove(f, 1, at.record, at.key);
      break;
    case CallKind::FindEntry:
      at = {c.key, c.record};
      KeyFindEntry(f, 1, at.record, at.key, static_cast<int16_t>(c.mode));
      break;
    case CallKind::Forward: KeyStepForward(f, 1, at.record, at.key); break;
    case CallKind::Backward: KeyStepBackward(f, 1, at.record, at.key); break;
    case CallKind::Insert: KeyInsert(f, 1, c.record, c.key); break;
    case CallKind::Remove: KeyRemove(f, 1, c.record, c.key); break;
    case CallKind::Read:
      o.bytes.assign(DamageRecordLength, '\0');
      ReadRecord(f, c.record, o.bytes.data());
      break;
  }
  o.code = EngineStatusCode();
  if (c.kind != CallKind::Count && c.kind != CallKind::Read) {
    o.key = at.key;
    o.record = at.record;
  }
  return o;
}

void WriteDamaged(const DamageCase& d, const std::string& name) {
  FixtureFileblock fb = DamageFixture();
  if (d.damage) d.damage(fb);
  WriteFixture(fb, name + ".DAT", name + ".IDX");
  if (!d.bytes) return;
  std::string data = FileBytes(name + ".DAT"), index = FileBytes(name + ".IDX");
  d.bytes(data, index);
  WriteBytes(name + ".DAT", data);
  WriteBytes(name + ".IDX", index);
}

// Sound but for its small pages, which the engine takes as they are.
TEST(DamageTable, TheFixtureHoldsItsEntriesInThreeLevels) {
  ScratchDirectory dir;
  WriteFixture(DamageFixture(), dir / "S.DAT", dir / "S.IDX");
  FileblockContents c;
  for (const std::string& problem : VerifyFileblockNamed(dir / "S", &c))
    EXPECT_NE(problem.find("fewer than 31"), std::string::npos) << problem;
  ASSERT_EQ(c.indexes.size(), 1u);
  EXPECT_EQ(c.indexes[0].depth, 3);
  ASSERT_EQ(c.indexes[0].entries.size(), static_cast<size_t>(DamageEntries));
  for (int i = 0; i < DamageEntries; ++i)
    EXPECT_EQ(c.indexes[0].entries[i], (VerifiedEntry{DamageKey(i), i + 1}));
  EXPECT_EQ(c.freeRecords, (std::vector<int32_t>{25, 24}));
}

class DamageTableTest : public ::testing::TestWithParam<bool> {};

TEST_P(DamageTableTest, EveryDamageIsReportedBeforeAnyWrongAnswer) {
  const bool saveMode = GetParam();
  for (const DamageCase& d : DamageTable()) {
    for (ScriptKind script : AllScripts) {
      if (!d.anyFirstContact && script != ScriptKind::Finds) continue;
      SCOPED_TRACE(std::string(d.what) + ", script " + std::to_string(static_cast<int>(script)));
      ScratchDirectory dir;
      EngineSession session(8);
      WriteFixture(DamageFixture(), dir / "S.DAT", dir / "S.IDX");
      WriteDamaged(d, dir / "D");
      Fileblock* copies[2] = {OpenFileblockNamed(dir / "S", saveMode), nullptr};
      ASSERT_NE(copies[0], nullptr) << Status();
      copies[1] = OpenFileblockNamed(dir / "D", saveMode);
      if (!copies[1]) {
        // Refused at the open, with a code that tells damage (not a missing file).
        EXPECT_TRUE(EngineError() == 10010 || EngineError() == 10430 || EngineError() == 10120)
            << Status();
        continue;
      }
      Cursor cursors[2];
      int stoppedWith = 0;
      const std::string trouble = RunInLockstep(
          script,
          [&](int copy, const Call& c) { return EngineCall(copies[copy], cursors[copy], c); },
          stoppedWith);
      EXPECT_EQ(trouble, "");
      EXPECT_NE(stoppedWith, 0) << "the damage was never reported";
      // Found on the way (10010), or in save mode by a change that was then rolled back.
      const bool rolledBack = saveMode && (stoppedWith == 10003 || stoppedWith == 10004);
      EXPECT_TRUE(stoppedWith == 10010 || rolledBack) << stoppedWith;
    }
  }
}

// A change never builds on damage it meets: a removal that would merge its leaf with a
// damaged neighbour fails, and in save mode the files stay as they were.
TEST(DamageTable, ARemovalBesideADamagedNeighbourChangesNothing) {
  ScratchDirectory dir;
  EngineSession session(8);
  FixtureFileblock fb = DamageFixture();
  PageOf(fb, 5).items[2] = DamageItem(9);   // leaf 5 crosses its separator e7
  WriteFixture(fb, dir / "D.DAT", dir / "D.IDX");
  const std::string index = FileBytes(dir / "D.IDX");
  Fileblock* f = OpenFileblockNamed(dir / "D", true);
  ASSERT_NE(f, nullptr) << Status();
  KeyRemove(f, 1, 2, DamageKey(1));   // leaf 4, whose right neighbour is leaf 5
  EXPECT_EQ(EngineStatusCode(), 10004);
  ASSERT_TRUE(CloseFileblockHandle(f)) << Status();
  EXPECT_TRUE(FileBytes(dir / "D.IDX") == index) << "the index file changed";
}

// An insertion into a full leaf moves items into its neighbour first: a neighbour that
// lies outside its separators, or is no leaf, stops it, and the files stay as they were.
TEST(DamageTable, AnInsertBesideADamagedNeighbourChangesNothing) {
  struct Case {
    const char* what;
    void (*damage)(FixturePage& neighbour);
  } cases[] = {
      {"keys below the separator",
       [](FixturePage& p) { p.items[0] = {6, 0, EvenKey(5)}; }},
      {"an inner page beside a leaf",
       [](FixturePage& p) {
         p.leftmost = 2;
         for (FixtureItem& item : p.items) item.child = 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory dir;
    EngineSession session(8);
    FixtureFileblock fb = TwoLevelFixture({62, 40});   // leaf 2 is full, leaf 3 has room
    c.damage(fb.indexes[0].pages[2]);
    WriteFixture(fb, dir / "D.DAT", dir / "D.IDX");
    const std::string index = FileBytes(dir / "D.IDX");
    Fileblock* f = OpenFileblockNamed(dir / "D", true);
    ASSERT_NE(f, nullptr) << Status();
    KeyInsert(f, 1, 1, OddKey(10));
    EXPECT_EQ(EngineStatusCode(), 10003);
    ASSERT_TRUE(CloseFileblockHandle(f)) << Status();
    EXPECT_TRUE(FileBytes(dir / "D.IDX") == index) << "the index file changed";
  }
}

// An entry count that could not grow is damage, found before the arithmetic.
TEST(DamageTable, AnInsertAtTheLargestEntryCountIsRefused) {
  ScratchDirectory dir;
  EngineSession session(8);
  WriteFixture(DamageFixture(), dir / "D.DAT", dir / "D.IDX");
  Fileblock* f = OpenFileblockNamed(dir / "D");
  ASSERT_NE(f, nullptr) << Status();
  f->Sections[1].EntryCount = INT32_MAX;
  KeyInsert(f, 1, 24, "MZ");
  EXPECT_EQ(EngineStatusCode(), 10010);
  EXPECT_EQ(f->Sections[1].EntryCount, INT32_MAX);
}

INSTANTIATE_TEST_SUITE_P(Private, DamageTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SaveMode" : "Plain"; });

}  // namespace
}  // namespace talwyn::testing
