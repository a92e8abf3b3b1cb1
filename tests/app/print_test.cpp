// Printing the current mail: the report's exact bytes as the printer receives them, the
// page break, the leftover print file, printer errors with retry and with Escape, and the
// progress box.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/mail_commands_fixture.h"
#include "platform/console_backend.h"

namespace talwyn::commandtest {
namespace {

const std::string CRLF = "\r\n";

std::string Header(const std::string& mailbox) {
  return std::string(26, ' ') + "TALWYN ELECTRONIC MAIL SYSTEM" + CRLF + std::string(36, '=') +
         "03/15/94" + std::string(35, '=') + CRLF + "Printing Mail for: " + mailbox + CRLF +
         std::string(79, '=') + CRLF;
}

// A message whose first line is `first` and whose other lines are empty.
std::string Block(const std::string& first, const std::string& takenLine) {
  std::string block = std::string(79, '*') + CRLF + std::string(16, ' ') + first + " " + CRLF;
  for (int j = 2; j <= 4; ++j) block += std::string(17, ' ') + CRLF;
  return block + takenLine + CRLF;
}

const std::string AnneTaken = std::string(15, '>') + "  Taken @ 03/15/94  09:05    Taken By:ANNE" +
                              std::string(7, ' ') + std::string(15, '<');

std::string End(const std::string& mailbox) {
  return std::string(79, '-') + CRLF + "End of MailBox Delivery for: " + mailbox + CRLF + "\x0c";
}

// The progress box and the warning box as the printer saw them at each character.
struct Seen {
  std::string percent, spinner, warning;
};
std::vector<Seen> seen;
bool WatchingPrinter(uint8_t ch) {
  seen.push_back({ScreenSlice(51, 12, 3), ScreenSlice(51, 11, 1), ""});
  return RecordingPrinter(ch);
}
std::vector<std::string> warnings;
void WatchWarning() { warnings.push_back(ScreenSlice(33, 9, 14) + "|" + ScreenSlice(21, 10, 37)); }

class PrintTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    seen.clear();
    warnings.clear();
    MailProgram().CurrentMailbox = "SMITH";
  }
  void TearDown() override {
    SetVirtualKeyHook(nullptr);
    CommandsTest::TearDown();
  }
  std::string PrintPath() const { return dir + "TEMPPRNT.1"; }
  static bool Exists(const std::string& path) { return fs::exists(path); }
};

TEST_F(PrintTest, OneMessageGivesHeaderBlockAndEnd) {
  AddMessage("SMITH", {"Call Mr Brown", "at once", "", "", "", "", "", "re lease"}, "ANNE");
  AddMessage("SMITHSON", {"not for smith"});
  AddMessage("SMITH", {"old mail"}, "ANNE", 'O');
  ASSERT_TRUE(Runs(PrintCurrentMail));
  const std::string taken = AnneTaken;
  const std::string want = Header("SMITH") + std::string(79, '*') + CRLF + std::string(16, ' ') +
                           "Call Mr Brown at once" + CRLF + std::string(17, ' ') + CRLF +
                           std::string(17, ' ') + CRLF + std::string(17, ' ') + "re lease" + CRLF +
                           taken + CRLF + End("SMITH");
  EXPECT_EQ(Printed().sent, want);
  EXPECT_FALSE(Exists(PrintPath()));
  EXPECT_EQ(TrimmedRow(25), "");  // the status row is blanked at the end
}

TEST_F(PrintTest, TenthMessageStartsASecondPage) {
  std::string want = Header("SMITH");
  for (int i = 1; i <= 10; ++i) {
    AddMessage("SMITH", {"message " + std::to_string(i)}, "ANNE");
    if (i == 10) want += std::string("\x0c") + CRLF + Header("SMITH");
    want += Block("message " + std::to_string(i), AnneTaken);
  }
  want += End("SMITH");
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(Printed().sent, want);
}

TEST_F(PrintTest, MailboxWithoutCurrentMailSendsOnlyTheEndOfFileMark) {
  AddMessage("SMITH", {"old"}, "ANNE", 'O');
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(Printed().sent, "\x1a");
  EXPECT_FALSE(Exists(PrintPath()));
}

TEST_F(PrintTest, TakenByFillsItsFieldUpToTwelveCharacters) {
  struct Case {
    std::string takenBy, between;
  };
  const Case cases[] = {
      {"", std::string(11, ' ')},
      {"A", std::string(10, ' ')},
      {"ELEVENCHARS", ""},
      {"TWELVE CHARS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.takenBy);
    EXPECT_EQ(ReportTakenLine(DayNumber(1, 12, 1999), "23:59", c.takenBy),
              std::string(15, '>') + "  Taken @ 12/01/99  23:59    Taken By:" + c.takenBy +
                  c.between + std::string(15, '<'));
  }
  EXPECT_EQ(ReportTakenLine(DayNumber(1, 12, 1999), "23:59", "TWELVE CHARS").size(), 80u);
}

TEST_F(PrintTest, LeftoverPrintFileGoesOutBeforeTheNewReport) {
  { std::ofstream(PrintPath(), std::ios::binary) << "LEFTOVER\x0c"; }
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(Printed().sent, "LEFTOVER\x0c\x1a");
  EXPECT_FALSE(Exists(PrintPath()));
}

TEST_F(PrintTest, PrinterErrorRetriesTheSameCharacterAfterAKey) {
  AddMessage("SMITH", {"Call Mr Brown"}, "ANNE");
  Printed().failCalls = {3, 4, 200};
  SetVirtualKeyHook(WatchWarning);
  Keys({' ', 'x', Enter});
  ClearRecords();
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(Printed().sent, Header("SMITH") + Block("Call Mr Brown", AnneTaken) + End("SMITH"));
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "PRINTER  ERROR|Error occurred while printing.  Check");
  EXPECT_EQ(PendingKeys(), 0u);
  std::vector<int> tones;
  for (const ToneEvent& t : RecordedTones()) tones.push_back(t.hz);
  const std::vector<int> want = {5000, 0, 800, 0, 100, 0, 800, 0, 100, 0, 800, 0, 100, 0};
  EXPECT_EQ(tones, want);
  EXPECT_FALSE(Exists(PrintPath()));
}

TEST_F(PrintTest, EscapeAtAPrinterErrorKeepsTheFileForTheNextPrint) {
  AddMessage("SMITH", {"Call Mr Brown"}, "ANNE");
  const std::string report = Header("SMITH") + Block("Call Mr Brown", AnneTaken) + End("SMITH");
  Printed().failFrom = 5;
  Keys({Esc});
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(Printed().sent, report.substr(0, 4));
  ASSERT_TRUE(Exists(PrintPath()));
  EXPECT_EQ(FileBytes(PrintPath()), report);

  // Still no printer: the leftover is offered again, and stopping it starts no new report.
  Printed() = PrinterLog{};
  Printed().failFrom = 1;
  Keys({Esc});
  AddMessage("SMITH", {"second"}, "ANNE");
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(FileBytes(PrintPath()), report);

  // The printer is back: the leftover first, then the report with both messages.
  Printed() = PrinterLog{};
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(Printed().sent, report + Header("SMITH") + Block("Call Mr Brown", AnneTaken) +
                                Block("second", AnneTaken) + End("SMITH"));
  EXPECT_FALSE(Exists(PrintPath()));
}

TEST_F(PrintTest, ProgressShowsSpinnerAndPercentageEverySecondCharacter) {
  { std::ofstream(PrintPath(), std::ios::binary) << "123456789"; }
  InstallPrinterOutput(WatchingPrinter);
  ASSERT_EQ(SendPrintFile(), PrintTransfer::Sent);
  EXPECT_EQ(Printed().sent, "123456789");
  // What the box showed when character k was sent: the state after character k - 1.
  const std::vector<std::string> percent = {"   ", "   ", " 22", " 22", " 44",
                                            " 44", " 67", " 67", " 89"};
  const std::vector<std::string> spinner = {" ", " ", "\\", "\\", "\xB3", "\xB3", "/", "/", "\xC4"};
  ASSERT_EQ(seen.size(), 9u);
  for (std::size_t k = 0; k < seen.size(); ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(seen[k].percent, percent[k]);
    EXPECT_EQ(seen[k].spinner, spinner[k]);
  }
  EXPECT_FALSE(Exists(PrintPath()));
}

// What the terminal received at each flush of the screen, while a printer takes 60 ms a
// character inside its write, where no key wait or delay sends the screen.
struct Flushed {
  std::size_t sentBefore;
  std::string box, percent;
};
std::vector<Flushed> flushed;
void RecordFlush() {
  flushed.push_back({Printed().sent.size(), ScreenSlice(28, 10, 27), ScreenSlice(51, 12, 3)});
}
bool SlowPrinter(uint8_t ch) {
  VirtualBackend().Delay(60);
  return RecordingPrinter(ch);
}

TEST_F(PrintTest, ProgressReachesTheTerminalWhileASlowPrinterHoldsTheTransfer) {
  { std::ofstream(PrintPath(), std::ios::binary) << std::string(40, 'x'); }
  ConsoleBackend counting = VirtualBackend();
  counting.Flush = RecordFlush;
  InstallBackend(counting);
  flushed.clear();
  InstallPrinterOutput(SlowPrinter);
  const PrintTransfer result = SendPrintFile();
  InstallBackend(VirtualBackend());
  ASSERT_EQ(result, PrintTransfer::Sent);
  EXPECT_EQ(Printed().sent, std::string(40, 'x'));
  // The box is sent before the first character, then about every 100 ms, not at every one.
  std::vector<std::size_t> withBox;
  for (const Flushed& f : flushed)
    if (f.box == "Directing print information") withBox.push_back(f.sentBefore);
  ASSERT_GE(withBox.size(), 10u);
  EXPECT_LE(withBox.size(), 25u);
  EXPECT_EQ(withBox.front(), 0u);
  EXPECT_GE(withBox.back(), 36u);
  EXPECT_NE(flushed.back().percent, "   ");
}

TEST_F(PrintTest, ProgressBoxLayout) {
  ShowPrintProgress();
  EXPECT_EQ(ScreenSlice(27, 10, 28), " Directing print information");
  EXPECT_EQ(ScreenSlice(27, 11, 26), " to terminal printer.  [ ]");
  EXPECT_EQ(ScreenSlice(27, 12, 28), " Percentage Transferred    %");
  EXPECT_EQ(AttrAt(28, 11), 0x5F);
  EXPECT_EQ(AttrAt(28, 12), 0x57);
  EXPECT_EQ(TextAttr(), 0x5F);
  EXPECT_EQ(AttrAt(26, 9), 0x5F);
}

TEST_F(PrintTest, NoPrintFileMeansNothingToSend) {
  EXPECT_EQ(SendPrintFile(), PrintTransfer::NotOpened);
  EXPECT_TRUE(Printed().sent.empty());
}

TEST_F(PrintTest, FullDiskWhileWritingTheReportEndsTheProgram) {
  AddMessage("SMITH", {"Call Mr Brown"}, "ANNE");
  FaultPlan plan;
  plan.failWriteNumber = 1;
  InstallFaultFiles(plan);
  int code = -1;
  try {
    PrintCurrentMail();
  } catch (const ProgramExit& e) {
    code = e.code;
  }
  RemoveFaultFiles();
  EXPECT_EQ(code, DosDiskFull);
  EXPECT_TRUE(Printed().sent.empty());
}

// Printing through a command of the shell (TALWYN_PRINTER "|..."): its end is part of
// the job, so a command that fails or is killed costs the whole job, which the retry sends
// again from the first character.
// True once the process has ended (a zombie that nobody has taken away counts).
bool ProcessEnds(int pid) {
  for (int i = 0; i < 6000; ++i) {
    if (kill(pid, 0) != 0) return true;
    const std::string stat = FileBytes("/proc/" + std::to_string(pid) + "/stat");
    if (stat.find(") Z") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

class PrintCommandTest : public PrintTest {
 protected:
  void SetUp() override {
    PrintTest::SetUp();
    InstallPrinterOutput(nullptr);
    Printer().timeoutMs = 60000;   // a loaded machine may be slow to end a command
  }
  void TearDown() override {
    unsetenv("TALWYN_PRINTER");
    PrintTest::TearDown();
  }
  // The first run of the command does what failure says, every later run prints.
  void FailFirstRun(const std::string& failure) {
    const std::string tried = dir + "tried", printed = dir + "printed";
    setenv("TALWYN_PRINTER",
           ("|if [ -e '" + tried + "' ]; then cat >> '" + printed + "'; else touch '" + tried +
            "'; " + failure + "; fi")
               .c_str(),
           1);
  }
  std::string Report() const {
    return Header("SMITH") + Block("Call Mr Brown", AnneTaken) + End("SMITH");
  }
};

TEST_F(PrintCommandTest, RetryAfterACommandThatFailedSendsTheWholeReportAgain) {
  struct Case {
    const char* what;
    const char* failure;
  };
  const Case cases[] = {
      {"exit status", "cat > /dev/null; exit 1"},
      {"killed midway", "head -c 100 > /dev/null; kill -KILL $$"},
      {"killed at once", "kill -KILL $$"},
  };
  AddMessage("SMITH", {"Call Mr Brown"}, "ANNE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir + "tried");
    fs::remove(dir + "printed");
    warnings.clear();
    FailFirstRun(c.failure);
    SetVirtualKeyHook(WatchWarning);
    Keys({' '});
    ASSERT_TRUE(Runs(PrintCurrentMail));
    SetVirtualKeyHook(nullptr);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "PRINTER  ERROR|Error occurred while printing.  Check");
    EXPECT_EQ(FileBytes(dir + "printed"), Report());
    EXPECT_FALSE(Exists(PrintPath()));
  }
}

TEST_F(PrintCommandTest, EscapeAtAFailedCommandKeepsTheFileAndEndsTheCommand) {
  AddMessage("SMITH", {"Call Mr Brown"}, "ANNE");
  // The command ends badly, and leaves a member of its group running.
  const std::string member = dir + "member.pid";
  setenv("TALWYN_PRINTER",
         ("|cat > /dev/null; sleep 600 & echo $! > '" + member + "'; exit 2").c_str(), 1);
  Keys({Esc});
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(PendingKeys(), 0u);
  EXPECT_EQ(FileBytes(PrintPath()), Report());
  EXPECT_TRUE(ProcessEnds(std::stoi(FileBytes(member)))) << "the group ends with the job";

  // The next F3 sends the kept report first.
  setenv("TALWYN_PRINTER", ("|cat >> '" + dir + "printed'").c_str(), 1);
  ASSERT_TRUE(Runs(PrintCurrentMail));
  EXPECT_EQ(FileBytes(dir + "printed"), Report() + Report());
  EXPECT_FALSE(Exists(PrintPath()));
}

}  // namespace
}  // namespace talwyn::commandtest
