// The browser on a real Fileblock: what the window shows and where the highlight stands
// after scripted keys, at the edges of the index and of key ranges, with and without the
// remembered range ends; selection, refresh and the state given back to the caller.
#include <string>
#include <vector>

#include "browse/browse_fixture.h"

namespace talwyn::browsetest {
namespace {

using Rows = std::vector<std::string>;

// Expected window contents: count consecutive names from number from on, then filler up to rows.
// Series(50, 10) is K050 to K059 followed by four filler rows; with count equal to rows nothing is
// added.
Rows Series(int from, int count, size_t rows = 14) {
  return Padded(Names("K", from, count), rows);
}

// The parameter picks the kind of store, so each TEST_P here runs once on a private Fileblock and
// once on a shared one, and its expectations must hold for both.
class BrowseIndexTest : public BrowseTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool SharedStore() const override { return GetParam(); }
};

// --- small ranges ---------------------------------------------------------------------------

TEST_P(BrowseIndexTest, ThreeEntriesInFourteenRows) {
  AddNames({"ANNA", "BERT", "CARL"});
  for (bool checkEnds : {true, false}) {
    SCOPED_TRACE(checkEnds ? "ends remembered" : "ends not remembered");
    BrowseCheckEnds() = checkEnds;
    // shown[0] is the window before the first key and shown[n] the window after the nth, so
    // shown[7] follows the third Down and Last() the closing Up. The same indexing holds in the
    // tests below.
    BrowseRun run = Browse({End, PgDn, Home, PgUp, Down, Down, Down, Up});
    ASSERT_EQ(run.result, BrowseEnded);
    EXPECT_EQ(run.shown[0].rows, Padded({"ANNA", "BERT", "CARL"}, 14));
    EXPECT_EQ(run.shown[0].highlighted, 1);
    EXPECT_EQ(run.shown[1].highlighted, 3) << "End";
    EXPECT_EQ(run.shown[1].rows, run.shown[0].rows);
    EXPECT_EQ(run.shown[2].highlighted, 3) << "PgDn";
    EXPECT_EQ(run.shown[3].highlighted, 1) << "Home";
    EXPECT_EQ(run.shown[4].highlighted, 1) << "PgUp";
    EXPECT_EQ(run.shown[7].highlighted, 3) << "Down past the last entry";
    EXPECT_EQ(run.Last().highlighted, 2);
    EXPECT_EQ(run.Last().rows, run.shown[0].rows);
    // No key in the script ends the browse; with start.escape left at its default it ends with
    // command 3, where a selection by Enter gives 2.
    EXPECT_EQ(run.command, 3);
    EXPECT_EQ(run.currentRow, 2);
  }
}

TEST_P(BrowseIndexTest, EmptyRangeEndsAtOnce) {
  AddNames({"ANNA", "BERT"});
  for (bool checkEnds : {true, false}) {
    SCOPED_TRACE(checkEnds ? "ends remembered" : "ends not remembered");
    BrowseCheckEnds() = checkEnds;
    Start start;
    // Neither ANNA nor BERT starts with C or D, so the range holds no entry although the index
    // does.
    start.low = "C";
    start.high = "D";
    BrowseRun run = Browse({}, start);
    EXPECT_EQ(run.result, BrowseRangeEmpty);
    EXPECT_EQ(run.command, 0xEE) << "command left as it was";
    EXPECT_TRUE(run.shown.empty());
    // That nothing was painted is required only with the ends remembered; without them the test
    // leaves it open.
    if (checkEnds) {
      EXPECT_EQ(callbacks.paints, 0);
    }
    // The script is empty, so the one key still queued is the closing one: the browse returned
    // without reading the keyboard. The loop below drains it, or the next pass would start with a
    // stale key.
    EXPECT_EQ(PendingKeys(), 1u);
    EXPECT_TRUE(EngineOk());
    while (PendingKeys() > 0) ReadKey();
  }
}

TEST_P(BrowseIndexTest, WindowRowsAreClampedToFourAndTwenty) {
  // Thirty entries are more than the largest window holds, so the number of filled rows shows the
  // clamped height itself.
  AddSeries("K", 30);
  struct {
    int16_t rows;
    size_t shown;
  } cases[] = {{2, 4}, {4, 4}, {20, 20}, {30, 20}};
  for (const auto& c : cases) {
    Start start;
    start.rows = c.rows;
    BrowseRun run = Browse({}, start);
    ASSERT_EQ(run.result, BrowseEnded);
    EXPECT_EQ(run.shown[0].rows, Series(0, static_cast<int>(c.shown), c.shown)) << c.rows;
  }
}

// --- starting positions ---------------------------------------------------------------------

TEST_P(BrowseIndexTest, StartingRowAndKey) {
  AddSeries("K", 300);
  // The key is placed on currentRow and the rows above are filled backwards: K150 on row 5 puts
  // K146 on row 1. K002 on row 5 has only two entries above it, so the window starts at K000 and
  // the highlight moves to row 3. K150A is absent and gives K151 on row 2, K999 gives K299 on row
  // 14. Rows outside 1 to 14 count as row 1.
  struct {
    const char* name;
    int16_t currentRow;
    std::string key;
    Rows rows;
    int highlighted;
  } cases[] = {
      {"TopWithEmptyKey", 0, "", Series(0, 14), 1},
      {"MiddleOnRowFive", 5, "K150", Series(146, 14), 5},
      {"NearTopMovesUp", 5, "K002", Series(0, 14), 3},
      {"AbsentKeyTakesNext", 2, "K150A", Series(150, 14), 2},
      {"PastLastKeyTakesLast", 14, "K999", Series(286, 14), 14},
      {"RowAboveWindowStartsAtTop", 15, "K150", Series(150, 14), 1},
      {"NegativeRowStartsAtTop", -1, "K150", Series(150, 14), 1},
      {"LastRowNearEnd", 14, "K298", Series(285, 14), 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    start.currentRow = c.currentRow;
    start.key = c.key;
    BrowseRun run = Browse({}, start);
    ASSERT_EQ(run.result, BrowseEnded);
    EXPECT_EQ(run.shown[0].rows, c.rows);
    EXPECT_EQ(run.shown[0].highlighted, c.highlighted);
    EXPECT_EQ(run.currentRow, c.highlighted);
  }
}

TEST_P(BrowseIndexTest, KeyOutsideRangeStartsAtRangeEdge) {
  AddSeries("A", 10);
  AddSeries("B", 30);
  AddSeries("C", 10);
  // Two keys below the range and two above it. All four lead to the first entry on row 1, and the
  // wanted row 7 is dropped. This differs from K999 in StartingRowAndKey, which lies past the last
  // entry but inside the range and therefore takes the last one.
  for (const char* key : {"A005", "", "C003", "Z"}) {
    SCOPED_TRACE(key);
    Start start;
    start.low = "B";
    start.high = "B";
    start.currentRow = 7;
    start.key = key;
    BrowseRun run = Browse({}, start);
    ASSERT_EQ(run.result, BrowseEnded);
    EXPECT_EQ(run.shown[0].rows, Padded(Names("B", 0, 14), 14));
    EXPECT_EQ(run.shown[0].highlighted, 1);
  }
}

// --- ranges with low and high keys ------------------------------------------------------

TEST_P(BrowseIndexTest, RangeBoundsByPrefix) {
  AddSeries("K", 300);
  // A bound covers all keys that begin with it, so K1..K2 runs from K100 to K299 and its last page
  // starts at 286. K..K0 stops at K099, giving a last page from 86. K05..K05 has ten entries and
  // K298 upward two; these fit one window, so first and last page are the same.
  struct {
    const char* low;
    const char* high;
    Rows first, last;
  } cases[] = {
      {"K1", "K2", Series(100, 14), Series(286, 14)},
      {"K05", "K05", Series(50, 10), Series(50, 10)},
      {"K", "K0", Series(0, 14), Series(86, 14)},
      {"K298", "\xFF", Padded(Names("K", 298, 2), 14), Padded(Names("K", 298, 2), 14)},
  };
  for (bool checkEnds : {true, false}) {
    BrowseCheckEnds() = checkEnds;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.low) + ".." + c.high + (checkEnds ? " ends" : ""));
      Start start;
      start.low = c.low;
      start.high = c.high;
      // Each jump to an edge is followed by two keys that would leave the range if the edge were
      // missed: Down and PgDn after End, Up and PgUp after Home. K300 entries beyond K05 or K0
      // would then show up in the rows.
      BrowseRun run = Browse({End, Down, PgDn, Home, Up, PgUp}, start);
      ASSERT_EQ(run.result, BrowseEnded);
      EXPECT_EQ(run.shown[0].rows, c.first);
      EXPECT_EQ(run.shown[1].rows, c.last) << "End";
      EXPECT_EQ(run.shown[2].rows, c.last) << "Down on the last entry";
      EXPECT_EQ(run.shown[3].rows, c.last) << "PgDn on the last entry";
      EXPECT_EQ(run.shown[4].rows, c.first) << "Home";
      EXPECT_EQ(run.Last().rows, c.first) << "Up and PgUp on the first entry";
      EXPECT_EQ(run.Last().highlighted, 1);
    }
  }
}

TEST_P(BrowseIndexTest, DuplicateKeysInRecordOrder) {
  // Twenty records share one key in the second index, so only the record order can tell them
  // apart. The window shows the names, which makes that order visible. SAMF sorts directly behind
  // the range and must stay out.
  for (int i = 0; i < 20; ++i) AddName(SeriesName("D", i), "SAME");
  AddName("OTHER", "SAMF");
  Start start;
  start.index = DuplicateIndex;
  start.low = "SAME";
  start.high = "SAME";
  BrowseRun run = Browse({End, Up, Up, Up, Up, Up, Up, Up, Up, Up, Up, Up, Up, Up, Up}, start);
  ASSERT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.shown[0].rows, Names("D", 0, 14));
  EXPECT_EQ(run.shown[1].rows, Names("D", 6, 14));
  EXPECT_EQ(run.shown[1].highlighted, 14);
  // Up on row 1 scrolls by half the window when no step is set.
  EXPECT_EQ(run.Last().rows, Names("D", 0, 14));
  // End leaves D019 on row 14, and thirteen Ups reach D006 on row 1. The fourteenth asks for seven
  // more rows, but only six entries remain above, so D000 comes to the top and the highlight lands
  // on D005, row 6.
  EXPECT_EQ(run.Last().highlighted, 6);
}

// --- scrolling at the edges -----------------------------------------------------------------

TEST_P(BrowseIndexTest, ScrollStepAtBothEdges) {
  AddSeries("K", 300);
  // The highlight moves by one entry while the window moves by the step. Up from K100 on row 1
  // with step 4 brings in K096 to K099 and highlights K099 on row 4. Fourteen Downs from K284
  // reach K297 on row 14 and then scroll, but only two entries are left, so the window stops at
  // 286 with K298 on row 13. Step 0, or one above the window height, means half the window, here
  // 7.
  struct {
    const char* name;
    uint16_t step;
    std::string key;
    int16_t row;
    std::vector<Key> keys;
    Rows rows;
    int highlighted;
  } cases[] = {
      {"UpByFour", 4, "K100", 1, {Up}, Series(96, 14), 4},
      {"UpNearTop", 4, "K002", 1, {Up}, Series(0, 14), 2},
      {"UpOnFirstEntry", 4, "", 0, {Up}, Series(0, 14), 1},
      {"DownByFour", 4, "", 0, Repeat(Down, 14), Series(4, 14), 11},
      {"DownNearEnd", 4, "K284", 1, Repeat(Down, 14), Series(286, 14), 13},
      {"DownOnLastEntry", 4, "K299", 14, {Down}, Series(286, 14), 14},
      {"StepZeroIsHalf", 0, "K100", 1, {Up}, Series(93, 14), 7},
      {"StepAboveRowsIsHalf", 15, "K100", 1, {Up}, Series(93, 14), 7},
      {"StepOfAllRows", 14, "K100", 1, {Up}, Series(86, 14), 14},
      {"UpThroughWholeIndex", 4, "K299", 14, Repeat(Up, 300), Series(0, 14), 1},
      {"DownThroughWholeIndex", 4, "", 0, Repeat(Down, 300), Series(286, 14), 14},
  };
  for (bool checkEnds : {true, false}) {
    BrowseCheckEnds() = checkEnds;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (checkEnds ? " ends" : ""));
      // The step is a setting outside Start, so it has to be set again for each case.
      BrowseScrollStep() = c.step;
      Start start;
      start.key = c.key;
      start.currentRow = c.row;
      BrowseRun run = Browse(c.keys, start);
      ASSERT_EQ(run.result, BrowseEnded);
      EXPECT_EQ(run.Last().rows, c.rows);
      EXPECT_EQ(run.Last().highlighted, c.highlighted);
    }
  }
}

// --- Home, End, PgUp, PgDn ------------------------------------------------------------------

TEST_P(BrowseIndexTest, HomeAndEndOnAFullIndex) {
  AddSeries("K", 300);
  for (bool checkEnds : {true, false}) {
    SCOPED_TRACE(checkEnds ? "ends remembered" : "ends not remembered");
    BrowseCheckEnds() = checkEnds;
    BrowseRun run = Browse({Down, Down, Down, Home, End, Up, End, Home});
    ASSERT_EQ(run.result, BrowseEnded);
    // Home is the fourth key, so shown[3] is the state just before it. An equal builds count in
    // both means that no row was built for the key.
    const Shown& home = run.shown[4];
    EXPECT_EQ(home.rows, Series(0, 14));
    EXPECT_EQ(home.highlighted, 1);
    // With the first entry on row 1 and the ends remembered Home only moves the highlight.
    EXPECT_EQ(home.builds == run.shown[3].builds, checkEnds);
    const Shown& end = run.shown[5];
    EXPECT_EQ(end.rows, Series(286, 14));
    EXPECT_EQ(end.highlighted, 14);
    EXPECT_EQ(run.shown[7].rows, Series(286, 14));
    EXPECT_EQ(run.shown[7].highlighted, 14);
    // Up left the highlight on row 13 of the last page. The second End needs only to go back to
    // row 14, which takes no building when the last entry is remembered.
    EXPECT_EQ(run.shown[7].builds == run.shown[6].builds, checkEnds);
    EXPECT_EQ(run.Last().rows, Series(0, 14));
    EXPECT_EQ(run.Last().highlighted, 1);
  }
}

TEST_P(BrowseIndexTest, PageUpAndDown) {
  AddSeries("K", 300);
  for (bool checkEnds : {true, false}) {
    SCOPED_TRACE(checkEnds ? "ends remembered" : "ends not remembered");
    BrowseCheckEnds() = checkEnds;
    Start start;
    start.key = "K280";
    start.currentRow = 1;
    // The window starts at K280 and PgUp shows K266 to K279. Two Downs go to row 3, and PgDn
    // returns to 280 on that row. Six entries follow K293, so the next PgDn stops at 286, the
    // third moves only the highlight to row 14, and the fourth changes nothing. PgUp then goes
    // back fourteen entries to 272, still on row 14.
    BrowseRun run = Browse({PgUp, Down, Down, PgDn, PgDn, PgDn, PgDn, PgUp}, start);
    ASSERT_EQ(run.result, BrowseEnded);
    EXPECT_EQ(run.shown[1].rows, Series(266, 14));
    EXPECT_EQ(run.shown[1].highlighted, 1);
    EXPECT_EQ(run.shown[4].rows, Series(280, 14)) << "PgDn keeps the highlight's row";
    EXPECT_EQ(run.shown[4].highlighted, 3);
    EXPECT_EQ(run.shown[5].rows, Series(286, 14)) << "six more entries";
    EXPECT_EQ(run.shown[5].highlighted, 3);
    EXPECT_EQ(run.shown[6].highlighted, 14) << "nothing more: the last entry";
    EXPECT_EQ(run.shown[7].rows, Series(286, 14));
    EXPECT_EQ(run.Last().rows, Series(272, 14));
    EXPECT_EQ(run.Last().highlighted, 14);
  }
}

TEST_P(BrowseIndexTest, PageUpAtTheTop) {
  AddSeries("K", 30);
  for (bool checkEnds : {true, false}) {
    SCOPED_TRACE(checkEnds ? "ends remembered" : "ends not remembered");
    BrowseCheckEnds() = checkEnds;
    BrowseRun run = Browse({Down, Down, Down, Down, PgUp});
    EXPECT_EQ(run.Last().rows, Series(0, 14));
    // Remembered ends move the highlight to the first entry; otherwise its row stays.
    EXPECT_EQ(run.Last().highlighted, checkEnds ? 1 : 5);
  }
}

TEST_P(BrowseIndexTest, RememberedEndsHoldForTheWholeCall) {
  AddSeries("K", 20);
  BrowseCheckEnds() = true;
  Start start;
  start.key = "K019";
  start.currentRow = 14;
  // The action numbered n runs while the browse waits with n keys already handled; number 0 comes
  // after the first fill and before Down. K020 then sorts behind the remembered last entry K019,
  // and J000 before the first one.
  BrowseRun run = Browse({Down, PgDn, End, Home, Up, PgUp}, start,
                         {{0, [&] {
                             AddName("K020");
                             AddName("J000");
                           }}});
  ASSERT_EQ(run.result, BrowseEnded);
  // Down, PgDn and End all stay on K019, because the remembered last entry is not looked up again
  // during the call.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(run.shown[i].rows, Series(6, 14)) << "key " << i;
    EXPECT_EQ(run.shown[i].highlighted, 14);
  }
  // Home away from the first entry fills the first page afresh, which finds J000.
  const Rows withJ = {"J000", "K000", "K001", "K002", "K003", "K004", "K005",
                      "K006", "K007", "K008", "K009", "K010", "K011", "K012"};
  EXPECT_EQ(run.shown[4].rows, withJ);
  EXPECT_EQ(run.Last().rows, withJ);
  EXPECT_EQ(run.Last().highlighted, 1);
  // The next call remembers the new last entry.
  run = Browse({End});
  // With K020 as the last entry the final page is K007 to K020.
  EXPECT_EQ(run.Last().rows, Series(7, 14));
}

// --- refresh ------------------------------------------------------------------------------

TEST_P(BrowseIndexTest, PlusShowsChangesAndKeepsTheRow) {
  AddSeries("K", 30);
  // Five Downs put the highlight on K005, row 6. A refresh keeps that entry on its row and fills
  // around it, so the new K002A above pushes K000 out at the top, while removing K010 below draws
  // K014 in at the bottom.
  BrowseRun run = Browse({Down, Down, Down, Down, Down, Plus, Plus},
                         Start{}, {{5, [&] { AddName("K002A"); }},
                                   {6, [&] { RemoveName("K010"); }}});
  ASSERT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.shown[5].rows, Series(0, 14)) << "not shown before the refresh";
  EXPECT_EQ(run.shown[6].rows,
            Rows({"K001", "K002", "K002A", "K003", "K004", "K005", "K006", "K007", "K008",
                  "K009", "K010", "K011", "K012", "K013"}));
  EXPECT_EQ(run.shown[6].highlighted, 6);
  EXPECT_EQ(run.Last().rows,
            Rows({"K001", "K002", "K002A", "K003", "K004", "K005", "K006", "K007", "K008",
                  "K009", "K011", "K012", "K013", "K014"}));
  EXPECT_EQ(run.Last().highlighted, 6);
}

TEST_P(BrowseIndexTest, PlusNearTheEndFillsTheWindow) {
  AddSeries("K", 30);
  Start start;
  start.key = "K025";
  start.currentRow = 2;
  BrowseRun run = Browse({Plus}, start);
  ASSERT_EQ(run.result, BrowseEnded);
  // The first fill honours row 2 for K025, so only K024 to K029 are shown and eight rows stay
  // empty. The refresh uses them for earlier entries: the window starts at K016 and K025 moves to
  // row 10.
  EXPECT_EQ(run.shown[0].rows, Series(24, 6));
  EXPECT_EQ(run.shown[1].rows, Series(16, 14)) << "rows left empty are filled from above";
  EXPECT_EQ(run.shown[1].highlighted, 10);
}

TEST_P(BrowseIndexTest, EntriesRemovedUntilTheRangeIsEmpty) {
  AddNames({"ANNA", "BERT"});
  BrowseRun run = Browse({Plus}, Start{}, {{0, [&] {
                                             RemoveName("ANNA");
                                             RemoveName("BERT");
                                           }}});
  // A range emptied during the browse gives the same result as one that was empty at the start,
  // and it is not an engine error.
  EXPECT_EQ(run.result, BrowseRangeEmpty);
  EXPECT_TRUE(EngineOk());
}

// --- horizontal shift -------------------------------------------------------------------

TEST_P(BrowseIndexTest, LeftAndRightShift) {
  AddNames({"ABCDEFGH"});
  BrowseRun run = Browse({Left, Right, Right, Right, Left});
  EXPECT_EQ(run.shown[1].shift, 0) << "Left at 0";
  // Three Rights cut three characters from the front of the row; the Left after them gives one
  // back.
  EXPECT_EQ(run.shown[4].rows[0], "DEFGH");
  EXPECT_EQ(run.Last().rows[0], "CDEFGH");
  EXPECT_EQ(run.shift, 2);
}

TEST_P(BrowseIndexTest, RightThirtyTwoThousandTimesComesBackToZero) {
  AddNames({"ANNA"});
  Start quiet;
  quiet.windows = false;
  BrowseRun run = Browse(Repeat(Right, 32000), quiet);
  ASSERT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.shown[31999].shift, 31999);
  // The shift counts up to 31999, and the 32000th Right sets it to 0, which keeps it within
  // int16_t.
  EXPECT_EQ(run.shift, 0);
  // A caller's negative shift is passed through and Right counts up from it.
  Start start;
  start.shift = -3;
  run = Browse({Right, Left}, start);
  // Right takes -3 to -2, and Left then changes nothing: it lowers only a shift above 0.
  EXPECT_EQ(run.shift, -2);
}

// --- selection ----------------------------------------------------------------------------

TEST_P(BrowseIndexTest, SelectReturnsTheEntryAndRecord) {
  AddSeries("K", 30);
  // Binds F1 to command 29, so that F1 ends the browse as Enter does and returns its own command.
  // UnboundKeysDoNothing needs F1 unbound, so the binding must not outlast this test.
  ASSERT_TRUE(AddBrowserCommand(29, 1, 0x3B00, 0));
  struct {
    Key key;
    uint8_t command;
  } cases[] = {{Enter, 2}, {F1, 29}};
  for (const auto& c : cases) {
    Start start;
    // The last key of the script ends the browse itself, so no closing Escape is wanted.
    start.escape = false;
    BrowseRun run = Browse({Down, Down, c.key}, start);
    EXPECT_EQ(run.result, BrowseEnded);
    EXPECT_EQ(run.command, c.command);
    EXPECT_EQ(run.key, "K002");
    // Records are numbered from 1 in the order they were added, which makes K002 the third.
    EXPECT_EQ(run.recordNumber, 3);
    EXPECT_EQ(run.record, NameRecord("K002"));
    EXPECT_EQ(run.currentRow, 3);
  }
}

TEST_P(BrowseIndexTest, UnboundKeysDoNothing) {
  AddSeries("K", 30);
  Start start;
  start.escape = false;
  // F1 is the browser's code 13 until the application binds it; 'x' is printable; Tab unbound.
  BrowseRun run = Browse({Down, F1, Ch('x'), Ch(9), Ext(0x44), Enter}, start);
  EXPECT_EQ(run.result, BrowseEnded);
  EXPECT_EQ(run.command, 2);
  // K001 is where the one Down left the highlight, so none of the keys between it and Enter moved
  // it.
  EXPECT_EQ(run.key, "K001");
}

TEST_P(BrowseIndexTest, SelectingARemovedRecordRefreshes) {
  AddSeries("K", 10);
  Start start;
  start.escape = false;
  // The highlighted K002 is removed while the browse waits for the third key. The first Enter
  // finds no record and fills the window again; the second selects. A key that ends the browse
  // adds no window, hence four in all.
  BrowseRun run = Browse({Down, Down, Enter, Enter}, start, {{2, [&] {
                                                                RemoveName("K002");
                                                              }}});
  EXPECT_EQ(run.result, BrowseEnded);
  ASSERT_EQ(run.shown.size(), 4u) << "the first Enter did not end the browse";
  EXPECT_EQ(run.shown[3].rows, Padded({"K000", "K001", "K003", "K004", "K005", "K006", "K007",
                                       "K008", "K009"},
                                      14));
  EXPECT_EQ(run.command, 2);
  // Compared with the highlighted row rather than a fixed name: what matters is that the returned
  // key is the one the user saw highlighted, whichever neighbour took the removed entry's place.
  EXPECT_EQ(run.key, run.shown[3].rows[run.shown[3].highlighted - 1]);
  EXPECT_EQ(run.record, NameRecord(run.key));
}

// --- what the caller gets back ------------------------------------------------------------

TEST_P(BrowseIndexTest, ScreenAndSteppingStateGivenBack) {
  AddSeries("K", 5);
  SetTextAttr(0x1E);
  SetCursorLines(6, 7);
  // Sequential stepping is forbidden before the call, so the check at the end notices a browse
  // that allows it for its own use and does not put it back.
  KeyForbidSequential(f, NameIndex);
  int hiddenStart = 0, hiddenEnd = 0;
  BrowseRun run = Browse({Down}, Start{}, {{0, [&] { CursorLines(hiddenStart, hiddenEnd); }}});
  ASSERT_EQ(run.result, BrowseEnded);
  // Bit 0x20 in the cursor's start line hides the text cursor. It is read from inside the browse,
  // since the lines are back at 6 and 7 after it.
  EXPECT_EQ(hiddenStart & 0x20, 0x20) << "cursor hidden while browsing";
  EXPECT_EQ(TextAttr(), 0x1E);
  int start = 0, end = 0;
  CursorLines(start, end);
  EXPECT_EQ(start, 6);
  EXPECT_EQ(end, 7);
  bool allowed = true;
  KeySequentialAllowed(f, NameIndex, allowed);
  EXPECT_FALSE(allowed);
  EXPECT_TRUE(EngineOk());
}

TEST_P(BrowseIndexTest, EngineFailureEndsWithTwo) {
  AddSeries("K", 5);
  Start start;
  start.index = 7;
  BrowseRun run = Browse({}, start);
  EXPECT_EQ(run.result, BrowseFailed);
  EXPECT_FALSE(EngineOk());
  // Class 2 would be a lock conflict that the caller may retry; this failure must rank above it.
  EXPECT_GE(EngineErrorClass(), 3);
  while (PendingKeys() > 0) ReadKey();

  // A handle that is not open is refused before anything is touched.
  int16_t row = 0, shift = 0;
  int32_t record = 0;
  std::string key;
  uint8_t command = 0xEE;
  uint8_t buffer[RecordSize] = {};
  // Called directly, because Browse always works on the fixture's own open Fileblock.
  EXPECT_EQ(BrowseIndex(nullptr, NameIndex, "", "\xFF", FirstScreenRow, 14, row, shift, buffer,
                        record, key, command, BuildNameRow, PaintNameRow),
            BrowseFailed);
  EXPECT_EQ(EngineError(), 10080);
  EXPECT_EQ(command, 0xEE);
}

// The suffix names the store kind in the test's name, Private for false and Shared for true.
INSTANTIATE_TEST_SUITE_P(Stores, BrowseIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shared" : "Private"; });

}  // namespace
}  // namespace talwyn::browsetest
