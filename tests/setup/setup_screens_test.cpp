// The setup program's screens and run on the virtual screen: the proposed directory, the
// network type list, the directory check with its message, and the confirmation.
#include "setup_fixture.h"
#include "support/workstation.h"

namespace talwyn {
namespace {

using SetupScreensTest = SetupTest;

// Scan codes of the PC's cursor keys, which arrive as extended keys and not as characters.
constexpr uint8_t ScanUp = 72, ScanDown = 80;
void Up() { PushExtended(ScanUp); }
void Enter() { PushKey('\r'); }
void Esc() { PushKey(27); }
// Ctrl-Y has the code 25 and empties the entry field, so the text pushed after it replaces the old
// entry.
void CtrlY() { PushKey(25); }

// Row text of a screen seen earlier (ScreensAtDelays), 80 characters.
std::string RowOf(const std::string& screen, int row) {
  return screen.substr(static_cast<std::size_t>(row - 1) * 81, 80);
}

// What the program showed when it asked for each key: rows 5 and 9.
std::vector<std::string> namesSeen, fieldsSeen;
// Installed as the virtual key hook, it runs before each key is read. Entry n therefore shows the
// screen as key n + 1 found it, with the effect of all keys before that.
void RememberRows() {
  namesSeen.push_back(TrimmedRow(5));
  fieldsSeen.push_back(TrimmedRow(9));
}

TEST_F(SetupScreensTest, AMissingConfigurationProposesTheCurrentDirectory) {
  SetupReadConfig();
  EXPECT_EQ(Config().DataDirectory, Slash(dir));
  // Keys are queued before the screen is called, because the call returns only after it has read
  // the key that ends it.
  Enter();
  NetworkTypeScreen();
  Enter();
  DataDirectoryScreen();
  EXPECT_EQ(Config().DataDirectory, Slash(dir));
  // Qualified because googletest's Test class has a private member of the same name, there to
  // catch a misspelt SetUp, and inside a test body it would be found first.
  EXPECT_EQ(talwyn::Setup().SourceDirectory, Slash(dir));
  EXPECT_EQ(TrimmedRow(9), "  " + Slash(dir));
  EXPECT_EQ(Config().NetworkTypeText, "0");
}

TEST_F(SetupScreensTest, TheNetworkTypeScreenShowsItsTextsAndRemovesTheHint) {
  Config().NetworkTypeText = "1";
  SetVirtualKeyHook(RememberRows);
  // These lists are global, so entries from an earlier test have to go before the first one is
  // checked.
  namesSeen.clear();
  Enter();
  NetworkTypeScreen();
  SetVirtualKeyHook(nullptr);
  EXPECT_NE(TrimmedRow(1).find(" * * *  Talwyn Mail - OPERATING SYSTEM CONFIGURATION  * * *"),
            std::string::npos);
  EXPECT_EQ(ScreenSlice(5, 22, 11), "Terminal #" + TerminalNumberText());
  EXPECT_TRUE(AttrRunIs(5, 22, 11, 0x17));
  EXPECT_EQ(ScreenSlice(3, 5, 20), "Current Network Type");
  EXPECT_TRUE(AttrRunIs(3, 5, 20, 0x02));
  ASSERT_FALSE(namesSeen.empty());
  EXPECT_EQ(namesSeen[0], "  Current Network Type Novell Netware");
  // The name begins at column 24, after two blanks, the 20-character label and one more blank;
  // "Novell Netware" is 14 characters long.
  EXPECT_TRUE(AttrRunIs(24, 5, 14, 0x1F));
  EXPECT_EQ(TrimmedRow(8), "") << "the arrow hint is gone";
}

TEST_F(SetupScreensTest, UpAndDownStepThroughTheTypesAndWrap) {
  struct Case {
    const char* start;
    std::vector<uint8_t> scans;   // 0 is Enter, 1 is Esc
    const char* wantText;
    const char* firstName;        // shown before the first key
    const char* lastName;         // shown when the last key was read
  };
  // Up adds one and Down subtracts one over the types 0 to 4, so 4 goes to 0 and 0 to 4. A number
  // outside shows no name and steps back into range: 7 gives 0 either way, -1 goes down to 4. Text
  // that is no number counts as 0. Esc keeps the choice just as Enter does.
  const std::vector<Case> cases = {
      {"0", {0}, "0", "Single User", "Single User"},
      {"2", {0}, "2", "MsNet", "MsNet"},
      {"0", {ScanUp, 0}, "1", "Single User", "Novell Netware"},
      {"4", {ScanUp, 0}, "0", "CBIS Net", "Single User"},
      {"0", {ScanDown, 0}, "4", "Single User", "CBIS Net"},
      {"3", {ScanUp, ScanUp, ScanDown, 1}, "4", "MsNet-MachineName", "CBIS Net"},
      {"2", {ScanUp, 1}, "3", "MsNet", "MsNet-MachineName"},
      {"7", {ScanUp, 0}, "0", "", "Single User"},
      {"7", {ScanDown, 0}, "0", "", "Single User"},
      {"-1", {ScanDown, 0}, "4", "", "CBIS Net"},
      {"7", {0}, "0", "", ""},
      {"x", {0}, "0", "Single User", "Single User"},
      {"", {0}, "0", "Single User", "Single User"},
      {"42", {1}, "0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " with " + std::to_string(c.scans.size()) + " keys");
    InstallVirtualScreen();
    Config().NetworkTypeText = c.start;
    // In these lists 0 and 1 stand for Enter and Esc; other values are sent as scan codes.
    for (uint8_t scan : c.scans) {
      if (scan == 0) Enter();
      else if (scan == 1) Esc();
      else PushExtended(scan);
    }
    namesSeen.clear();
    SetVirtualKeyHook(RememberRows);
    NetworkTypeScreen();
    SetVirtualKeyHook(nullptr);
    EXPECT_EQ(Config().NetworkTypeText, c.wantText);
    ASSERT_GE(namesSeen.size(), 1u);
    // A row without a name is trimmed to the 22 characters before it, and substr(23) on that would
    // throw, hence the length test.
    auto name = [](const std::string& row) { return row.size() > 23 ? row.substr(23) : ""; };
    EXPECT_EQ(name(namesSeen.front()), c.firstName);
    EXPECT_EQ(name(namesSeen.back()), c.lastName);
  }
}

TEST_F(SetupScreensTest, AMissingDirectoryIsRefusedAndTheOldTextPutBack) {
  fs::create_directory("data");
  Config().DataDirectory = Slash(dir);
  // The first try is 16 keys: Ctrl-Y, 14 characters and Enter. The refusal falls after the
  // sixteenth, so the hook's entry 16, the seventeenth, is the first to see the old text restored.
  CtrlY();
  PushKeys("/no/such/place");
  Enter();
  CtrlY();
  PushKeys("data");
  Enter();
  fieldsSeen.clear();
  SetVirtualKeyHook(RememberRows);
  DataDirectoryScreen();
  SetVirtualKeyHook(nullptr);

  ASSERT_EQ(ScreensAtDelays().size(), 1u);
  // The message has the same 28 characters as the field's label and takes its place for the pause;
  // the label is checked again further down.
  EXPECT_EQ(RowOf(ScreensAtDelays()[0], 8).substr(2, 28), "Invalid Drive/Directory.....");
  EXPECT_EQ(RecordedBells(), 2);
  EXPECT_EQ(MonotonicMs(), 2300u);
  // The key after the refusal was read with the old text back in the field.
  ASSERT_GE(fieldsSeen.size(), 17u);
  EXPECT_EQ(fieldsSeen[16].substr(2, Slash(dir).size()), Slash(dir));
  EXPECT_EQ(ScreenSlice(3, 8, 28), "TALWYN File Directory.......");
  EXPECT_TRUE(AttrRunIs(3, 8, 28, 0x02));
  // A relative entry stays relative and only gains its slash. The source directory is not changed
  // by the entry.
  EXPECT_EQ(Config().DataDirectory, "data/");
  EXPECT_EQ(talwyn::Setup().SourceDirectory, Slash(dir));
  EXPECT_NE(TrimmedRow(1).find("TALWYN FILE DIRECTORY"), std::string::npos);
}

TEST_F(SetupScreensTest, AcceptedEntriesGetOneTrailingSlash) {
  fs::create_directories("a/b");
  struct Case {
    std::string typed, want;
  };
  // An entry that already ends in a slash gets no second one, and an empty entry becomes the root.
  for (const Case& c : {Case{"a/b", "a/b/"}, Case{"a/b/", "a/b/"}, Case{"/", "/"},
                        Case{"", "/"}, Case{Slash(dir) + "a", Slash(dir) + "a/"}}) {
    SCOPED_TRACE(c.typed);
    InstallVirtualScreen();
    // This directory does not exist, so an entry that failed to replace it would be refused and
    // ring the bell.
    Config().DataDirectory = "old/";
    CtrlY();
    PushKeys(c.typed);
    Enter();
    DataDirectoryScreen();
    EXPECT_EQ(Config().DataDirectory, c.want);
    EXPECT_EQ(RecordedBells(), 0);
  }
}

TEST_F(SetupScreensTest, AnEntryOfTheFullWidthGetsItsSlash) {
  // The name fills the field, so the slash makes the stored value one character longer than
  // anything that can be typed.
  const std::string full(DataDirectoryWidth, 'd');
  fs::create_directory(full);
  Config().DataDirectory = "old/";
  CtrlY();
  PushKeys(full);
  Enter();
  DataDirectoryScreen();
  EXPECT_TRUE(ScreensAtDelays().empty());
  EXPECT_EQ(RecordedBells(), 0);
  EXPECT_EQ(Config().DataDirectory, full + "/");
  // Kept within the field, without the slash that every reader adds back.
  EXPECT_NE(ConfigFileText(Config()).find("\r\n" + full + "\r\n"), std::string::npos);
}

// The part before the last slash is returned, except that the root keeps its own.
// DataDirectoryExists tests only that part: "mail" passes although nothing has that name, while
// "nothing/" is really looked up. A typed directory is therefore checked properly only with its
// slash on.
TEST_F(SetupScreensTest, DirectoryPartKeepsTheRoot) {
  EXPECT_EQ(DirectoryPart("/srv/mail/"), "/srv/mail");
  EXPECT_EQ(DirectoryPart("/"), "/");
  EXPECT_EQ(DirectoryPart("/srv"), "/");
  EXPECT_EQ(DirectoryPart("mail"), "");
  EXPECT_TRUE(DataDirectoryExists("mail")) << "no directory part: the current directory";
  EXPECT_FALSE(DataDirectoryExists("nothing/"));
}

TEST_F(SetupScreensTest, PromptKeyUpperCasesAndBeepsAtOtherKeys) {
  // The letters are given only in upper case, because the key is converted before it is looked up.
  // In "xq1y" the first three keys each ring the bell and the y comes back as Y.
  const KeySet allowed = MakeKeySet({KeyEnter, KeyEscape, 'N', 'Y'});
  PushKeys("xq1y");
  uint8_t key = 0;
  PromptKey(ConfirmPrompt, allowed, key, 3, 17, false);
  EXPECT_EQ(key, 'Y');
  EXPECT_EQ(RecordedBells(), 3);
  EXPECT_EQ(ScreenSlice(3, 17, 30), std::string(ConfirmPrompt));
  EXPECT_TRUE(AttrRunIs(3, 17, 30, 0x70));
  EXPECT_EQ(TextAttr(), 0x07);

  PushKeys("n");
  PromptKey("Go on?", allowed, key, 10, 20, true);
  EXPECT_EQ(key, 'N');
  EXPECT_EQ(TrimmedRow(20), "") << "with clearLine the prompt goes";
}

TEST_F(SetupScreensTest, TheConfirmationDecidesWhetherAnythingIsWritten) {
  struct Case {
    uint8_t key;
    bool writes;
  };
  // Enter counts as yes and Esc as no, like the letters.
  for (const Case& c : {Case{'y', true}, Case{'Y', true}, Case{'\r', true}, Case{'n', false},
                        Case{'N', false}, Case{27, false}}) {
    SCOPED_TRACE(int(c.key));
    InstallVirtualScreen();
    // Must follow InstallVirtualScreen, as in the fixture, because the recorder is laid over the
    // virtual backend.
    InstallRecordingConsole();
    ResetModuleData();
    ResetConfig();
    // A configuration written in the case before would be read as an existing one and change what
    // the screens propose.
    fs::remove("TALWYN.CFG");
    const std::string program = ProgramBytes("");
    WriteBytes("TALWYN.EXE", program);
    // The run reads four keys: Up moves from type 0 to 1, one Enter accepts it, the next accepts
    // the directory, and the last answers the confirmation.
    Up();
    Enter();   // Novell Netware
    Enter();   // the proposed directory
    PushKey(c.key);
    EXPECT_EQ(RunSetupProgram(), 0);
    if (c.writes) {
      // The expected file comes from a fresh ConfigState with just the two fields the screens set,
      // so anything else the run changed would show up as a difference.
      EXPECT_EQ(ReadBytes("TALWYN.CFG"), ConfigFileText([&] {
                  ConfigState f;
                  f.DataDirectory = Slash(dir);
                  f.NetworkTypeText = "1";
                  return f;
                }()));
      EXPECT_EQ(ReadBytes("TALWYN.EXE").substr(10000, ModuleDataSize), BlockText(Slash(dir)));
      EXPECT_EQ(ModuleData().Stores, 1);
    } else {
      EXPECT_FALSE(fs::exists("TALWYN.CFG"));
      EXPECT_EQ(ReadBytes("TALWYN.EXE"), program);
      EXPECT_EQ(ModuleData().Stores, 0);
    }
    EXPECT_EQ(TrimmedRow(1), "TALWYN Setup Program End.");
    EXPECT_EQ(TrimmedRow(2), "");
    EXPECT_EQ(WhereY(), 2);
    EXPECT_TRUE(AttrRunIs(1, 25, 80, 0x07));
  }
}

// The setup screens offer no entry for the password or the opaque line. Both have to travel from
// reading to writing untouched, so the new file must equal the old one byte for byte.
TEST_F(SetupScreensTest, AnExistingConfigurationKeepsItsPasswordAndOpaqueLine) {
  ConfigState fields;
  fields.DataDirectory = Slash(dir);
  fields.NetworkTypeText = "3";
  fields.MasterPassword = "Secret";
  fields.OpaqueLine = "carried along";
  WriteBytes("TALWYN.CFG", ConfigFileText(fields));
  WriteBytes("TALWYN.EXE", ProgramBytes(""));
  Enter();
  Enter();
  PushKeys("y");
  RunSetupProgram();
  EXPECT_EQ(ReadBytes("TALWYN.CFG"), ConfigFileText(fields));
  EXPECT_EQ(ModuleData().LastMessage, "Configuration Data Stored.......");
}

}  // namespace
}  // namespace talwyn
