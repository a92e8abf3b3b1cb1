// Fileblocks written byte by byte from the layout (data header, record slots, index header,
// pages) are read and changed correctly by the engine, and files the engine writes hold the
// layout's bytes at the places the layout names. The verifier is checked on the same
// hand-made files.
#include <cstdio>

#include "isam/isam_test_util.h"

namespace talwyn::testing {
namespace {

// ---- Hand-made Fileblocks ---------------------------------------------------------------

// MAILX: records of 40 bytes, one index of key length 5 with duplicates. Records 1, 2 and 4
// are live, record 3 is free (the only one on the chain). The index is one root page with
// (ANNA, 1), (BOB, 2), (BOB, 4).
constexpr int SmallRecordLength = 40;
// TREE uses this key length too, so SmallSlot and PageAt hold for both fixtures.
constexpr int SmallKeyLen = 5;
// A slot is an item count (2 bytes), a first child (4) and 62 items of 14 bytes: record 4, child
// 4, key length 1, key 5.
constexpr int SmallSlot = 6 + 62 * (5 + 9);  // 874

// The two file images of one Fileblock, kept in memory so that a test can change single bytes
// before writing them out. The builders below put them together from the layout, without the
// engine, so an error shared by the engine's reading and writing would still show.
struct FixtureFiles {
  std::string data, index;
};

// Pads every part to its full size, because places are computed by multiplication: record n starts
// at 40 * n and page p at 874 * p, with record 0 and row 0 holding the headers.
FixtureFiles SmallFixture() {
  FixtureFiles f;
  // Record 0: free head 3, free count 1, allocated 4, length 40, 1 index, not modified.
  f.data = DataHeaderBytes(3, 1, 4, SmallRecordLength, 1, 0);
  f.data.resize(SmallRecordLength, '\0');
  f.data += RecordText("ANNA: first", SmallRecordLength);
  f.data += RecordText("BOB: second", SmallRecordLength);
  f.data += Le32(-1) + RecordText("old third", SmallRecordLength - 4);  // free: link -1
  f.data += RecordText("BOB: fourth", SmallRecordLength);
  // Row 0: the header of index 1: no free page, 1 page allocated, root 1, duplicates, 3
  // entries. Row 1: the root page.
  f.index = IndexHeaderBytes(-1, 0, 1, SmallSlot, 1, true, 3);
  f.index.resize(SmallSlot, '\0');
  // First child 0 marks a leaf. The equal keys are ordered by record number, so (BOB, 2) has to
  // stand before (BOB, 4).
  std::string root = Le16(3) + Le32(0) + ItemBytes(1, 0, "ANNA", SmallKeyLen) +
                     ItemBytes(2, 0, "BOB", SmallKeyLen) + ItemBytes(4, 0, "BOB", SmallKeyLen);
  root.resize(SmallSlot, '\0');
  f.index += root;
  return f;
}

// TREE: records of 24 bytes, one index of key length 5 without duplicates, 63 entries
// K00..K62 for records 1..63 in a tree of two levels: root page 1 holds (K31, 32) between
// leaf page 2 (K00..K30) and leaf page 3 (K32..K62).
constexpr int TreeRecordLength = 24;

// Two digits with a leading zero make the text order match the number order, K09 before K10.
std::string TreeKey(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%02d", i);
  return text;
}

// Both leaves hold 31 entries, the least a leaf below the root may have, so taking one away is
// enough to underfill a page: 31 + 1 + 31 = 63.
FixtureFiles TreeFixture() {
  FixtureFiles f;
  f.data = DataHeaderBytes(-1, 0, 63, TreeRecordLength, 1, 0);
  f.data.resize(TreeRecordLength, '\0');
  for (int i = 0; i < 63; ++i) f.data += RecordText("rec " + TreeKey(i), TreeRecordLength);
  f.index = IndexHeaderBytes(-1, 0, 3, SmallSlot, 1, false, 63);
  f.index.resize(SmallSlot, '\0');
  auto leaf = [&](int from) {
    std::vector<FixtureItem> items;
    for (int i = from; i < from + 31; ++i) items.push_back({i + 1, 0, TreeKey(i)});
    return items;
  };
  // The first child, 2, holds what sorts below K31; the child stored in the K31 item, 3, holds
  // what sorts above it.
  std::vector<std::string> pages = {PageBytes(2, {{32, 3, TreeKey(31)}}, SmallKeyLen),
                                    PageBytes(0, leaf(0), SmallKeyLen),
                                    PageBytes(0, leaf(32), SmallKeyLen)};
  for (auto& p : pages) {
    p.resize(SmallSlot, '\0');
    f.index += p;
  }
  return f;
}

// Writes the pair over any earlier V.DAT and V.IDX in the directory, so a test may call it
// repeatedly. An empty result means the verifier found no problem.
std::vector<std::string> VerifyBytes(const ScratchDirectory& dir, const FixtureFiles& f,
                                     FileblockContents* contents = nullptr,
                                     VerifyOptions options = {}) {
  WriteBytes(dir / "V.DAT", f.data);
  WriteBytes(dir / "V.IDX", f.index);
  return VerifyFileblock(dir / "V.DAT", dir / "V.IDX", contents, options);
}

// No problems give an empty string, so a comparison with "" passes for a sound Fileblock and
// prints the whole list otherwise.
std::string Joined(const std::vector<std::string>& problems) {
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  return all;
}

// Items count from 1, and item 0 stands for the page itself. PageAt(1, 3) is 874 + 6 + 2 * 14 =
// 908; adding 4 there gives the item's child, adding 8 its key length byte.
size_t PageAt(int page, int item = 0) {
  return static_cast<size_t>(page) * SmallSlot + (item == 0 ? 0 : 6 + (item - 1) * 14);
}

TEST(VerifierOnFixtures, HandMadeFilesAreSoundAndListed) {
  ScratchDirectory dir;
  FileblockContents contents;
  EXPECT_EQ(Joined(VerifyBytes(dir, SmallFixture(), &contents)), "");
  EXPECT_EQ(contents.liveRecords, (std::vector<int32_t>{1, 2, 4}));
  ASSERT_EQ(contents.indexes.size(), 1u);
  EXPECT_EQ(contents.indexes[0].entries,
            (std::vector<VerifiedEntry>{{"ANNA", 1}, {"BOB", 2}, {"BOB", 4}}));
  // Looked up by record number, not by position among the live records.
  EXPECT_EQ(contents.records[4], RecordText("BOB: fourth", SmallRecordLength));

  EXPECT_EQ(Joined(VerifyBytes(dir, TreeFixture(), &contents)), "");
  EXPECT_EQ(contents.indexes[0].depth, 2);
  ASSERT_EQ(contents.indexes[0].entries.size(), 63u);
  for (int i = 0; i < 63; ++i)
    EXPECT_EQ(contents.indexes[0].entries[i], (VerifiedEntry{TreeKey(i), i + 1}));
}

// Each damage is one change to a sound fixture; the verifier must name it.
TEST(VerifierOnFixtures, EveryBrokenInvariantIsReported) {
  // One way to spoil a fixture. apply changes the images in place and is a plain function pointer,
  // so the lambdas below cannot capture; expected is a piece of the verifier's message, not the
  // whole.
  struct Damage {
    const char* what;
    bool tree;  // damage the two-level fixture, else the small one
    void (*apply)(FixtureFiles&);
    const char* expected;
  };
  // The fixed offsets are header fields. In the data file 0 is the free head and 4 the free count;
  // in the index file 0 is the free head, 4 the free count, 8 the allocated pages, 12 the slot
  // size, 16 the root and 22 the number of entries.
  const Damage damages[] = {
      {"keys out of order in a page", false,
       [](FixtureFiles& f) { Put(f.index, PageAt(1, 1) + 8, std::string("\5ZZZZZ")); },
       "not above"},
      {"equal keys in an index without duplicates", true,
       [](FixtureFiles& f) { Put(f.index, PageAt(2, 2) + 8, std::string("\3K00")); },
       "not above"},
      {"order across pages", true,
       [](FixtureFiles& f) { Put(f.index, PageAt(3, 1) + 8, std::string("\3K05")); },
       "not above"},
      {"underfull leaf", true,
       [](FixtureFiles& f) {
         Put(f.index, PageAt(3), Le16(30));
         // The total goes down with the page's count, so the underfull page is the only thing
         // wrong.
         Put(f.index, 22, Le32(62));
       },
       "fewer than 31"},
      {"entry count", false, [](FixtureFiles& f) { Put(f.index, 22, Le32(4)); },
       "header says 4"},
      {"entry names a free record", false,
       [](FixtureFiles& f) { Put(f.index, PageAt(1, 3), Le32(3)); }, "not a live record"},
      {"entry beyond allocated records", false,
       [](FixtureFiles& f) { Put(f.index, PageAt(1, 3), Le32(9)); }, "not a live record"},
      {"record free chain cycle", false,
       [](FixtureFiles& f) { Put(f.data, 3 * SmallRecordLength, Le32(3)); }, "cycle"},
      {"record free count", false, [](FixtureFiles& f) { Put(f.data, 4, Le32(2)); },
       "free chain holds 1"},
      {"record free link out of range", false,
       [](FixtureFiles& f) { Put(f.data, 3 * SmallRecordLength, Le32(77)); }, "outside 1..4"},
      {"data file cut", false, [](FixtureFiles& f) { f.data.resize(3 * SmallRecordLength + 7); },
       "data file ends inside record 3"},
      {"record 0 not zero after the header", false, [](FixtureFiles& f) { f.data[30] = 'x'; },
       "after the header is not zero"},
      {"index count word", false, [](FixtureFiles& f) { f.data[17] = 1; }, "index count word"},
      {"root on the free chain", false,
       [](FixtureFiles& f) {
         // Page 1 is the root, so the free chain now names a page in use.
         Put(f.index, 0, Le32(1));
         Put(f.index, 4, Le32(1));
       },
       "in the tree and on the free chain"},
      {"page neither used nor free", true,
       [](FixtureFiles& f) {
         Put(f.index, 8, Le32(4));
         // Four pages need five rows with the header row; without the growth the file would be too
         // short for its page count.
         f.index.resize(5 * SmallSlot, '\0');
       },
       "neither in the tree nor free (first 4)"},
      {"page free chain link outside the file", true,
       [](FixtureFiles& f) {
         Put(f.index, 0, Le32(9));
         Put(f.index, 4, Le32(1));
       },
       "free head 9 outside 1..3"},
      {"child pointer in a leaf", true,
       [](FixtureFiles& f) { Put(f.index, PageAt(2, 4) + 4, Le32(3)); }, "child pointer in a leaf"},
      {"missing child in an inner page", true,
       [](FixtureFiles& f) { Put(f.index, PageAt(1, 1) + 4, Le32(0)); }, "no child"},
      {"page twice in the tree", true,
       [](FixtureFiles& f) { Put(f.index, PageAt(1, 1) + 4, Le32(2)); }, "reached twice"},
      {"key longer than the key length", false,
       [](FixtureFiles& f) { f.index[PageAt(1, 2) + 8] = 6; }, "more than the key length"},
      {"slot size of no key length", false, [](FixtureFiles& f) { Put(f.index, 12, Le32(875)); },
       "fits no key length"},
      {"root outside the pages", false, [](FixtureFiles& f) { Put(f.index, 16, Le32(2)); },
       "root 2 outside 0..1"},
      {"root without items", false, [](FixtureFiles& f) { Put(f.index, PageAt(1), Le16(0)); },
       "holds no items"},
      {"item count above a page", false,
       [](FixtureFiles& f) { Put(f.index, PageAt(1), Le16(63)); }, "above 62"},
      {"allocated pages beyond the file", false, [](FixtureFiles& f) { Put(f.index, 8, Le32(5)); },
       "file holds 1 page rows"},
  };
  ScratchDirectory dir;
  for (const auto& d : damages) {
    FixtureFiles f = d.tree ? TreeFixture() : SmallFixture();
    d.apply(f);
    std::string problems = Joined(VerifyBytes(dir, f));
    // Searched for inside the list, since one damage can break several rules at once.
    EXPECT_NE(problems.find(d.expected), std::string::npos)
        << d.what << ": expected \"" << d.expected << "\" in:\n" << problems;
  }
}

TEST(VerifierOnFixtures, LeavesAtTwoDepthsAreReported) {
  // Root (B) with leaf (A) on the left and an inner page (D) on the right whose children
  // are leaves (C) and (E): leaves at depths 2 and 3.
  FixtureFiles f = SmallFixture();
  f.index = IndexHeaderBytes(-1, 0, 5, SmallSlot, 1, true, 5);
  f.index.resize(SmallSlot, '\0');
  // Pages are numbered in the order given here: 1 is the root, 2 the leaf A, 3 the inner page D, 4
  // and 5 its leaves.
  std::vector<std::string> pages = {
      PageBytes(2, {{2, 3, "B"}}, SmallKeyLen), PageBytes(0, {{1, 0, "A"}}, SmallKeyLen),
      PageBytes(4, {{4, 5, "D"}}, SmallKeyLen), PageBytes(0, {{2, 0, "C"}}, SmallKeyLen),
      PageBytes(0, {{4, 0, "E"}}, SmallKeyLen)};
  for (auto& p : pages) {
    p.resize(SmallSlot, '\0');
    f.index += p;
  }
  ScratchDirectory dir;
  std::string problems = Joined(VerifyBytes(dir, f));
  // The near-empty leaves break the fill rule as well, so only this one message is looked for.
  EXPECT_NE(problems.find("leaf at depth 3, others at 2"), std::string::npos) << problems;
}

TEST(VerifierOnFixtures, ClosedFlagAndJournalAreChecked) {
  ScratchDirectory dir;
  FixtureFiles f = SmallFixture();
  f.data[20] = 1;
  VerifyOptions closed;
  closed.requireClosed = true;
  // The mark counts as a problem only with requireClosed, which lets tests verify a Fileblock that
  // is still open.
  EXPECT_EQ(Joined(VerifyBytes(dir, f)), "");
  EXPECT_NE(Joined(VerifyBytes(dir, f, nullptr, closed)).find("marked modified"),
            std::string::npos);

  f.data[20] = 0;
  WriteBytes(dir / "M.DAT", f.data);
  WriteBytes(dir / "M.IDX", f.index);
  EXPECT_EQ(Joined(VerifyFileblockNamed(dir / "M")), "");
  // The .DIA file matters by its content: one zero byte, or that byte followed by the word 2000,
  // leaves nothing to replay, whereas the word 1000 with data behind it is reported.
  WriteBytes(dir / "M.DIA", std::string(1, '\0'));
  EXPECT_EQ(Joined(VerifyFileblockNamed(dir / "M")), "");
  WriteBytes(dir / "M.DIA", std::string(1, '\0') + Le16(2000) + std::string(3, '\0'));
  EXPECT_EQ(Joined(VerifyFileblockNamed(dir / "M")), "");
  WriteBytes(dir / "M.DIA", std::string(1, '\0') + Le16(1000) + std::string(32, '\0'));
  EXPECT_NE(Joined(VerifyFileblockNamed(dir / "M")).find("journal not replayed"),
            std::string::npos);
  // The two-part name takes the index from its second part.
  std::filesystem::rename(dir / "M.IDX", dir / "OTHER.IDX");
  // Given the two files directly, the verifier takes no notice of the M.DIA still lying there.
  EXPECT_EQ(Joined(VerifyFileblock(dir / "M.DAT", dir / "OTHER.IDX")), "");
  EXPECT_NE(Joined(VerifyFileblockNamed(dir / "M")).find("cannot be read"), std::string::npos);
  std::filesystem::remove(dir / "M.DIA");
  EXPECT_EQ(Joined(VerifyFileblockNamed(dir / "M ; " + dir.path + "/OTHER")), "");
}

// ---- The engine on hand-made files --------------------------------------------------------

TEST(FixtureFiles, EngineFindsStepsAndChangesAHandMadeFileblock) {
  EngineSession session(8);
  ScratchDirectory dir;
  FixtureFiles fx = SmallFixture();
  const std::string name = dir / "MAILX";
  WriteBytes(name + ".DAT", fx.data);
  WriteBytes(name + ".IDX", fx.index);
  Fileblock* f = OpenFileblockNamed(name);
  ASSERT_NE(f, nullptr) << Status();
  EXPECT_EQ(RecordsInUse(f), 3);
  EXPECT_EQ(KeyCountOf(f, 1), 3);

  int32_t r = 0;
  std::string key;
  ASSERT_TRUE(KeyFindExactEntry(f, 1, "BOB", r)) << Status();
  // Of two equal keys the search gives the one with the lower record number.
  EXPECT_EQ(r, 2);
  // The step starts from key and record together, since BOB alone would not tell which duplicate
  // to leave.
  ASSERT_TRUE(KeyStepForwardEntry(f, 1, key = "BOB", r)) << Status();
  EXPECT_EQ(Entry(key, r), Entry("BOB", 4));
  EXPECT_FALSE(KeyStepForwardEntry(f, 1, key, r));
  EXPECT_EQ(EngineStatusCode(), 10250);
  ASSERT_TRUE(KeyFindExactEntry(f, 1, "ANNA", r));
  EXPECT_EQ(r, 1);
  // AZ is not in the index; it sorts between ANNA and BOB, so the search replaces key with the
  // next entry's.
  key = "AZ";
  ASSERT_TRUE(KeyFindAtLeastEntry(f, 1, key, r));
  EXPECT_EQ(Entry(key, r), Entry("BOB", 2));
  EXPECT_FALSE(KeyFindExactEntry(f, 1, "BO", r));
  EXPECT_EQ(EngineStatusCode(), 10200);
  std::string bytes;
  ASSERT_TRUE(ReadRecordBytes(f, 4, SmallRecordLength, bytes));
  EXPECT_EQ(bytes, RecordText("BOB: fourth", SmallRecordLength));

  // The free record 3 is reused; then BOB's record 2 goes to the free chain.
  const std::string carol = RecordText("CAROL: new", SmallRecordLength);
  ASSERT_TRUE(InsertRecordBytes(f, carol, r)) << Status();
  EXPECT_EQ(r, 3);
  ASSERT_TRUE(KeyInsertEntry(f, 1, 3, "CAROL")) << Status();
  // Entry first, then record: the other way round the index would for a while name a free record.
  ASSERT_TRUE(KeyRemoveEntry(f, 1, 2, "BOB")) << Status();
  ASSERT_TRUE(RemoveRecordNumber(f, 2)) << Status();
  ASSERT_TRUE(CloseFileblockHandle(f)) << Status();

  const std::string data = FileBytes(name + ".DAT");
  ASSERT_EQ(data.size(), 5u * SmallRecordLength);
  EXPECT_EQ(data.substr(0, 21), DataHeaderBytes(2, 1, 4, SmallRecordLength, 1, 0));
  EXPECT_EQ(ReadLe32(data, 2 * SmallRecordLength), -1);  // record 2: end of the free chain
  // Only the first 4 bytes of a freed record are overwritten by the link, here "BOB:"; the rest
  // keeps its old text.
  EXPECT_EQ(data.substr(2 * SmallRecordLength + 4, 7), std::string(" second"));
  EXPECT_EQ(data.substr(3 * SmallRecordLength, SmallRecordLength), carol);
  const std::string index = FileBytes(name + ".IDX");
  ASSERT_EQ(index.size(), 2u * SmallSlot);
  EXPECT_EQ(index.substr(0, 20), IndexHeaderBytes(-1, 0, 1, SmallSlot, 1, true, 3).substr(0, 20));
  EXPECT_EQ(index[20], 1);
  EXPECT_EQ(ReadLe32(index, 22), 3);
  EXPECT_EQ(index.substr(SmallSlot, 6 + 3 * 14).substr(0, 6), Le16(3) + Le32(0));
  // Item i of the root: record, child, length byte and the key's characters.
  auto itemAt = [&](int i) {
    // 9 bytes stand before the key, then as many as its length byte says. What lies behind a short
    // key is left out of the comparison.
    return index.substr(PageAt(1, i), 9 + static_cast<uint8_t>(index[PageAt(1, i) + 8]));
  };
  EXPECT_EQ(itemAt(1), Le32(1) + Le32(0) + std::string("\4ANNA"));
  EXPECT_EQ(itemAt(2), Le32(4) + Le32(0) + std::string("\3BOB"));
  EXPECT_EQ(itemAt(3), Le32(3) + Le32(0) + std::string("\5CAROL"));
  EXPECT_EQ(Joined(VerifyFileblockNamed(name, nullptr, ClosedOptions())), "");
}

TEST(FixtureFiles, EngineWalksATwoLevelHandMadeTree) {
  EngineSession session(8);
  ScratchDirectory dir;
  FixtureFiles fx = TreeFixture();
  const std::string name = dir / "TREE";
  WriteBytes(name + ".DAT", fx.data);
  WriteBytes(name + ".IDX", fx.index);
  Fileblock* f = OpenFileblockNamed(name);
  ASSERT_NE(f, nullptr) << Status();
  int32_t r = 0;
  // Includes K31, which stands in the root and not in a leaf.
  for (int i = 0; i < 63; ++i) {
    ASSERT_TRUE(KeyFindExactEntry(f, 1, TreeKey(i), r)) << TreeKey(i) << ": " << Status();
    EXPECT_EQ(r, i + 1);
  }
  std::vector<Entry> all;
  ASSERT_TRUE(ScanIndex(f, 1, all, 100)) << Status();
  ASSERT_EQ(all.size(), 63u);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(all[i], Entry(TreeKey(i), i + 1));
  ASSERT_TRUE(KeyFindExactEntry(f, 1, "K62", r));
  std::string key = "K62";
  // The way back goes through both levels: K32 in the right leaf, K31 in the root, K30 in the left
  // leaf.
  for (int i = 61; i >= 0; --i) {
    ASSERT_TRUE(KeyStepBackwardEntry(f, 1, key, r)) << Status();
    EXPECT_EQ(Entry(key, r), Entry(TreeKey(i), i + 1));
  }
  key = "K31";
  ASSERT_TRUE(KeyFindAboveEntry(f, 1, key, r));
  EXPECT_EQ(Entry(key, r), Entry("K32", 33));

  // K30A joins the left leaf; removing the root item K31 then takes its predecessor.
  ASSERT_TRUE(KeyInsertEntry(f, 1, 1, "K30A")) << Status();
  // The left leaf has 32 entries by now, so giving up K30A leaves it with the 31 it needs and no
  // merge follows.
  ASSERT_TRUE(KeyRemoveEntry(f, 1, 32, "K31")) << Status();
  ASSERT_TRUE(CloseFileblockHandle(f)) << Status();
  const std::string index = FileBytes(name + ".IDX");
  EXPECT_EQ(ReadLe32(index, 16), 1);                 // root
  EXPECT_EQ(ReadLe32(index, 22), 63);                // entries
  EXPECT_EQ(index.substr(PageAt(1), 6), Le16(1) + Le32(2));
  // K30A took over the place in the root with its own record 1, while the right child 3 stayed.
  EXPECT_EQ(index.substr(PageAt(1, 1), 13), Le32(1) + Le32(3) + std::string("\4K30A"));
  EXPECT_EQ(ReadLe16(index, PageAt(2)), 31);
  EXPECT_EQ(ReadLe16(index, PageAt(3)), 31);
  EXPECT_EQ(index.substr(PageAt(2, 31) + 8, 4), std::string("\3K30"));
  EXPECT_EQ(Joined(VerifyFileblockNamed(name, nullptr, ClosedOptions())), "");
}

TEST(FixtureFiles, AFileblockMarkedModifiedIsRefused) {
  EngineSession session(8);
  ScratchDirectory dir;
  FixtureFiles fx = SmallFixture();
  fx.data[20] = 1;
  WriteBytes(dir / "M.DAT", fx.data);
  WriteBytes(dir / "M.IDX", fx.index);
  EXPECT_EQ(OpenFileblockNamed(dir / "M"), nullptr);
  EXPECT_EQ(EngineStatusCode(), 10010);
}

// ---- Files the engine writes -------------------------------------------------------------

TEST(FixtureFiles, ANewFileblockHasTheLayoutsBytes) {
  EngineSession session(8);
  ScratchDirectory dir;
  const std::string name = dir / "NEW";
  Fileblock* f = CreateFileblockNamed(name, 100, {{10, true}});
  ASSERT_NE(f, nullptr) << Status();
  std::string data = FileBytes(name + ".DAT");
  ASSERT_EQ(data.size(), 100u);
  EXPECT_EQ(data[20], 1);   // modified until the first close
  EXPECT_EQ(FileBytes(name + ".IDX"), std::string(1184, '\0'));
  ASSERT_TRUE(CloseFileblockHandle(f)) << Status();
  data = FileBytes(name + ".DAT");
  ASSERT_EQ(data.size(), 100u);
  EXPECT_EQ(data.substr(0, 21), DataHeaderBytes(-1, 0, 0, 100, 1, 0));
  EXPECT_EQ(data.substr(21), std::string(79, '\0'));
  std::string index = FileBytes(name + ".IDX");
  ASSERT_EQ(index.size(), 1184u);
  // Stops before byte 20, the duplicates flag, and 22, the entry count, which are checked on their
  // own.
  EXPECT_EQ(index.substr(0, 20), IndexHeaderBytes(-1, 0, 0, 1184, 0, true, 0).substr(0, 20));
  EXPECT_EQ(index[20], 1);
  EXPECT_EQ(ReadLe32(index, 22), 0);
}

TEST(FixtureFiles, TheSixtyThirdKeySplitsTheRootAsLaidOut) {
  EngineSession session(8);
  ScratchDirectory dir;
  const std::string name = dir / "SPLIT";
  Fileblock* f = CreateFileblockNamed(name, 100, {{10, true}, {30, false}});
  ASSERT_NE(f, nullptr) << Status();
  auto keyOf = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "A%02d", i);
    return std::string(text);
  };
  // A page holds 62 items, so the last round overflows it: 63 entries become 31 on the left, A31
  // moved up and 31 on the right.
  for (int i = 0; i < 63; ++i) {
    int32_t r = 0;
    ASSERT_TRUE(InsertRecordBytes(f, RecordText("record " + keyOf(i), 100), r)) << Status();
    // Ties key number i to record i + 1, which the record numbers expected in the items below rely
    // on.
    ASSERT_EQ(r, i + 1);
    ASSERT_TRUE(KeyInsertEntry(f, 1, r, keyOf(i))) << Status();
  }
  ASSERT_TRUE(KeyInsertEntry(f, 2, 7, "only entry of index 2")) << Status();
  ASSERT_TRUE(CloseFileblockHandle(f)) << Status();

  const std::string data = FileBytes(name + ".DAT");
  ASSERT_EQ(data.size(), 64u * 100);
  EXPECT_EQ(data.substr(0, 21), DataHeaderBytes(-1, 0, 63, 100, 2, 0));
  EXPECT_EQ(data.substr(6300, 100), RecordText("record A62", 100));
  // Rows of 1184 + 2424 bytes; index 2's header and slots at offset 1184 of each row.
  const int row = 1184 + 2424;
  const std::string index = FileBytes(name + ".IDX");
  ASSERT_EQ(index.size() % row, 0u);
  // Page 1 was the first root and keeps the lower half, 2 takes the upper half, 3 is new above
  // them.
  EXPECT_EQ(ReadLe32(index, 8), 3);     // index 1: pages handed out
  EXPECT_EQ(ReadLe32(index, 12), 1184);
  EXPECT_EQ(ReadLe32(index, 16), 3);    // the new root
  EXPECT_EQ(ReadLe32(index, 22), 63);
  EXPECT_EQ(ReadLe32(index, 1184 + 12), 2424);
  EXPECT_EQ(ReadLe32(index, 1184 + 16), 1);
  EXPECT_EQ(ReadLe32(index, 1184 + 22), 1);
  // Root: one item A31 between page 1 (A00..A30) and page 2 (A32..A62).
  EXPECT_EQ(index.substr(3 * row, 6), Le16(1) + Le32(1));
  EXPECT_EQ(index.substr(3 * row + 6, 12), Le32(32) + Le32(2) + std::string("\3A31"));
  EXPECT_EQ(index.substr(1 * row, 6), Le16(31) + Le32(0));
  // The 31st item: 30 items of 10 + 9 = 19 bytes stand before it.
  EXPECT_EQ(index.substr(1 * row + 6 + 30 * 19, 12), Le32(31) + Le32(0) + std::string("\3A30"));
  EXPECT_EQ(index.substr(2 * row, 6), Le16(31) + Le32(0));
  EXPECT_EQ(index.substr(2 * row + 6, 12), Le32(33) + Le32(0) + std::string("\3A32"));
  // Page 1 of index 2.
  EXPECT_EQ(index.substr(row + 1184, 6), Le16(1) + Le32(0));
  // The octal \25 is 21, the length of the key; with 9 bytes before it the item takes 30.
  EXPECT_EQ(index.substr(row + 1184 + 6, 30), Le32(7) + Le32(0) + std::string("\25only entry of index 2"));
  EXPECT_EQ(Joined(VerifyFileblockNamed(name, nullptr, ClosedOptions())), "");
}

TEST(FixtureFiles, AMergeLeavesTheFreedPagesChainedOnDisk) {
  EngineSession session(8);
  ScratchDirectory dir;
  const std::string name = dir / "MERGE";
  // Root page 1 over leaves 2 (K0000..K0060) and 3 (K0064..K0124), 31 entries each.
  WriteFixture(TwoLevelFixture({31, 31}), name + ".DAT", name + ".IDX");
  Fileblock* f = OpenFileblockNamed(name);
  ASSERT_NE(f, nullptr) << Status();
  // The left leaf drops to 30 and the right one has only its minimum of 31, so nothing can be
  // lent. Merging gives 30 + 1 from the root + 31 = 62, exactly a full page.
  ASSERT_TRUE(KeyRemoveEntry(f, 1, 4, EvenKey(3))) << Status();
  ASSERT_TRUE(CloseFileblockHandle(f)) << Status();
  // The right leaf is merged away, then the emptied root: page 2 is the root now and the
  // free chain runs 1 -> 3 -> end.
  const std::string index = FileBytes(name + ".IDX");
  EXPECT_EQ(ReadLe32(index, 0), 1);    // free head
  EXPECT_EQ(ReadLe32(index, 4), 2);    // free count
  EXPECT_EQ(ReadLe32(index, 8), 3);    // allocated
  EXPECT_EQ(ReadLe32(index, 16), 2);   // root
  EXPECT_EQ(ReadLe32(index, 22), 62);
  // A free page keeps the number of the next one in its first 4 bytes, where the item count and
  // part of the first child used to be.
  EXPECT_EQ(ReadLe32(index, PageAt(1)), 3);
  EXPECT_EQ(ReadLe32(index, PageAt(3)), -1);
  EXPECT_EQ(index.substr(PageAt(2), 6), Le16(62) + Le32(0));
  // Item 31 is the old root item, which came down behind the 30 left entries.
  EXPECT_EQ(index.substr(PageAt(2, 31) + 8, 6), std::string("\5K0062"));
  EXPECT_EQ(Joined(VerifyFileblockNamed(name, nullptr, ClosedOptions())), "");
}

}  // namespace
}  // namespace talwyn::testing
