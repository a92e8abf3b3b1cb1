// The module data block and its store: the layout, the green window and its messages, the
// bytes written, and the mail program's directory check.
#include "setup_fixture.h"

namespace talwyn {
namespace {

using ModuleDataTest = SetupTest;

// The offsets add up from length-prefixed strings. The marker takes bytes 0 to 6 (a length of 6,
// then six letters) and the title takes 7 to 42 (0x22 = 34 characters plus a closing 0). The
// notice has its length at 43, its text at 44 to 88 and a 0 at 89. The directory field begins at
// 90.
TEST_F(ModuleDataTest, TheBlockHasItsLayout) {
  const auto& block = ModuleDataBlock();
  const std::string bytes(reinterpret_cast<const char*>(block.data()), block.size());
  EXPECT_EQ(bytes.substr(0, 7), std::string("\x06") + "TALWYN");
  EXPECT_EQ(ModuleMarker(), bytes.substr(0, 7));
  // The 0 is appended separately because a std::string built from a literal stops before the
  // literal's own terminator.
  EXPECT_EQ(bytes.substr(7, 36), std::string("\x22TALWYN 1.11: Popup Electronic Mail") + '\0');
  EXPECT_EQ(block[43], 45);
  EXPECT_EQ(block[89], 0);
  EXPECT_EQ(ModuleNoticeLine().size(), 45u);
  EXPECT_EQ(bytes.substr(44, 45), ModuleNoticeLine());
  // The substring runs to the end of the block, so this also fixes the total size: 90 + 65 = 155
  // bytes, the 65 being one length byte and 64 characters.
  EXPECT_EQ(bytes.substr(90), std::string(65, '\0')) << "a fresh program has no directory";
}

TEST_F(ModuleDataTest, BlockDirectoryRoundTripsAndClampsTheLength) {
  // Twelve characters of path and 52 of 'd' fill the field exactly, the longest text it can hold.
  const std::string dir = "/srv/office/" + std::string(52, 'd');   // 64 characters
  auto block = BlockWithDirectory(dir);
  EXPECT_EQ(BlockDirectory(block), dir);
  EXPECT_EQ(block[90], 64);
  block = BlockWithDirectory("/a/");
  EXPECT_EQ(block[90], 3);
  // Text starts at 91, after the length byte, so three characters end at 93. The 61 bytes from 94
  // to 154 must not keep anything of the longer directory.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 94, 61),
            std::string(61, '\0'))
      << "the rest of the field is filled with 0";
  // A length byte beyond the field, as a damaged file could hold, is read as 64, so the reader
  // stays inside the block.
  block[90] = 200;
  EXPECT_EQ(BlockDirectory(block).size(), 64u);
}

// The configured directory is replaced even when the block's own is empty, so a value set before
// the start does not survive it.
TEST_F(ModuleDataTest, StartTakesTheDirectoryFromTheBlock) {
  Config().DataDirectory = "stale/";
  StartModuleData();
  EXPECT_EQ(Config().DataDirectory, BlockDirectory(ModuleDataBlock()));
  EXPECT_EQ(ModuleData().ProgramFile, "TALWYN.EXE");
}

TEST_F(ModuleDataTest, StoreWritesExactlyTheBlockAndShowsItsWindow) {
  const std::string before = ProgramBytes("");
  WriteBytes("TALWYN.EXE", before);
  fs::permissions("TALWYN.EXE", fs::perms(0755));
  Config().DataDirectory = "/srv/mail/";
  // Window, colour and cursor get unusual values, and text is put where the message will appear. A
  // store that forgets to restore one of them is then caught by the checks at the end.
  SetWindow(5, 5, 60, 20);
  SetTextAttr(0x1E);
  GotoXY(4, 3);
  WriteAt(30, 11, 0x07, "under the window");
  const std::string screenBefore = ScreenText();

  StoreModuleData();

  std::string want = before;
  // ProgramBytes puts 10000 filler bytes before the block, so the block is the only range allowed
  // to differ.
  want.replace(10000, ModuleDataSize, BlockText("/srv/mail/"));
  EXPECT_EQ(ReadBytes("TALWYN.EXE"), want);
  EXPECT_EQ(fs::status("TALWYN.EXE").permissions(), fs::perms(0755));
  EXPECT_EQ(ModuleData().LastMessage, "Configuration Data Stored.......");
  EXPECT_EQ(BlockDirectory(ModuleDataBlock()), "/srv/mail/") << "the block in memory follows";

  // The window as it stood during the pause, and everything given back afterwards.
  ASSERT_EQ(ScreensAtDelays().size(), 1u);
  const std::string& shown = ScreensAtDelays()[0];
  // A captured screen has 81 characters for each row, 80 cells and a separator, so row 11 starts
  // at 10 * 81 = 810. Rows count from 1, string indexes from 0.
  auto row = [&](int r) { return shown.substr(static_cast<std::size_t>(r - 1) * 81, 80); };
  EXPECT_EQ(row(11).substr(24, 32), "Configuration Data Stored.......");
  // The corner characters fix the frame: its upper left is at column 23 of row 10, its lower right
  // at column 58 of row 12. The 32-character message lies between them in columns 25 to 56.
  EXPECT_EQ(static_cast<uint8_t>(row(10)[22]), 0xD5);
  EXPECT_EQ(static_cast<uint8_t>(row(12)[57]), 0xBE);
  // The time comes from the virtual clock, so the pause is checked without the test waiting for
  // it.
  EXPECT_EQ(MonotonicMs(), 2500u);
  EXPECT_EQ(ScreenText(), screenBefore);
  EXPECT_EQ(TextAttr(), 0x1E);
  EXPECT_EQ(WhereX(), 4);
  EXPECT_EQ(WhereY(), 3);
  const TextWindowRect w = CurrentWindow();
  EXPECT_EQ(std::vector<int>({w.x1, w.y1, w.x2, w.y2}), std::vector<int>({5, 5, 60, 20}));
}

// Each failure must give its own message, leave the program file byte for byte as it was, and
// leave no extra file in the directory.
TEST_F(ModuleDataTest, StoreFailuresShowTheirMessageAndLeaveTheFileWhole) {
  struct Case {
    const char* what;
    std::string file;   // empty: no TALWYN.EXE
    FaultPlan plan;
    bool failLastWrite;
    std::string message;
    bool readOnly = false;
  };
  const std::vector<Case> cases = {
      {"missing program file", "", {}, false, "Unable to modify TALWYN exe file"},
      {"no marker in the file", Filler(20000), {}, false, "Unable to locate module data...."},
      {"the copy cannot be made", ProgramBytes(""), [] {
         // Write 1 belongs to the copy of the program file, so this fails before the block is
         // touched and gives the same message as a missing file.
         FaultPlan p;
         p.failWriteNumber = 1;
         return p;
       }(), false, "Unable to modify TALWYN exe file"},
      {"the block write fails", ProgramBytes(""), {}, true, "Error storing module data......."},
      {"a read-only program file", ProgramBytes(""), {}, false,
       "Unable to modify TALWYN exe file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file of the case before is removed first, since one case needs it absent and the
    // read-only one could not simply be written over.
    fs::remove("TALWYN.EXE");
    if (!c.file.empty()) WriteBytes("TALWYN.EXE", c.file);
    if (c.readOnly) fs::permissions("TALWYN.EXE", fs::perms(0444));
    Config().DataDirectory = "/srv/mail/";
    FaultPlan plan = c.plan;
    if (c.failLastWrite) plan.failWriteNumber = 2;   // the copy is one write, the block next
    InstallFaultFiles(plan);
    StoreModuleData();
    RemoveFaultFiles();
    EXPECT_EQ(ModuleData().LastMessage, c.message);
    // Captured screens pile up over the loop, so the last one belongs to this case.
    EXPECT_NE(ScreensAtDelays().back().find(c.message), std::string::npos);
    if (c.file.empty()) {
      EXPECT_FALSE(fs::exists("TALWYN.EXE"));
    } else {
      EXPECT_EQ(ReadBytes("TALWYN.EXE"), c.file);
    }
    // Counting the entries shows that an abandoned working copy is also removed: one file if the
    // program existed, otherwise none.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              c.file.empty() ? 0 : 1);
  }
}

TEST_F(ModuleDataTest, ADirectoryTooLongForTheFieldIsNotCut) {
  const std::string before = ProgramBytes("");
  WriteBytes("TALWYN.EXE", before);
  // That is 66 characters, and still 65 without the trailing slash, one more than the field holds.
  // The store must fail, because a shortened path would name another directory.
  Config().DataDirectory = "/" + std::string(64, 'x') + "/";
  StoreModuleData();
  EXPECT_EQ(ModuleData().LastMessage, "Error storing module data.......");
  EXPECT_EQ(ReadBytes("TALWYN.EXE"), before);
}

TEST_F(ModuleDataTest, AFullWidthDirectoryIsKeptWithoutItsSlashAndGivenItBackAtStart) {
  const std::string full = "/" + std::string(63, 'x');   // 64 characters
  WriteBytes("TALWYN.EXE", ProgramBytes(""));
  // With its slash the directory has 65 characters. The store drops the slash to fit the field's
  // 64, and the start puts it back.
  Config().DataDirectory = full + "/";
  StoreModuleData();
  EXPECT_EQ(ModuleData().LastMessage, "Configuration Data Stored.......");
  EXPECT_EQ(BlockDirectory(ModuleDataBlock()), full);
  EXPECT_EQ(ReadBytes("TALWYN.EXE").substr(10000, ModuleDataSize), BlockText(full));
  // Cleared so that the value checked next can only have come from the block.
  Config().DataDirectory.clear();
  StartModuleData();
  EXPECT_EQ(Config().DataDirectory, full + "/") << "no file name runs into the directory's";
}

TEST_F(ModuleDataTest, TheDirectoryCheckStoresOnlyWhenTheDirectoryChanged) {
  WriteBytes("TALWYN.EXE", ProgramBytes("/srv/mail/"));
  // The inode number tells a replaced file from one rewritten in place, which the content cannot
  // show.
  const auto inode = [] {
    FileFacts facts;
    Files().Facts("TALWYN.EXE", facts);
    return facts.inode;
  };
  const auto first = inode();
  struct Case {
    std::string remembered, read;
    int stores;
  };
  // The comparison is with the remembered text, and case counts, so "Mail" differs from "mail". In
  // the last case the file already holds "/srv/other/" from the case before, yet a store is still
  // expected.
  for (const Case& c : {Case{"/srv/mail/", "/srv/mail/", 0}, Case{"", "", 0},
                        Case{"/srv/mail/", "/srv/Mail/", 1}, Case{"/srv/mail/", "/srv/other/", 1},
                        Case{"", "/srv/other/", 1}}) {
    SCOPED_TRACE(c.remembered + " -> " + c.read);
    const std::string before = ReadBytes("TALWYN.EXE");
    // The counter runs on through the loop, so only its growth is compared.
    const int stores = ModuleData().Stores;
    Config().DataDirectory = c.read;
    CheckModuleDirectory(c.remembered);
    EXPECT_EQ(ModuleData().Stores - stores, c.stores);
    if (c.stores == 0) {
      EXPECT_EQ(ReadBytes("TALWYN.EXE"), before);
    } else {
      EXPECT_EQ(ReadBytes("TALWYN.EXE").substr(10000, ModuleDataSize), BlockText(c.read));
      // The first store renames a new file over the original: another inode. Later stores
      // may be given the freed number back, so only the first is compared.
      if (stores == 0) {
        EXPECT_NE(inode(), first);
      }
    }
  }
}

}  // namespace
}  // namespace talwyn
