// The printer LPT1: where TALWYN_PRINTER sends the output (file, piped command, device) and
// what it is when unset; that a printer that is absent, gone or stuck gives a printer error
// instead of hanging or ending the program; and that a piped command's end is part of the
// job, its process group ended when the job is given up or the program ends.
#include "platform/printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace talwyn {
namespace {

class PrinterTest : public ::testing::Test {
 protected:
  std::string dir;
  std::string path;   // PATH as the test found it

  void SetUp() override {
    char name[] = "/tmp/talwyn-printer-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    const char* p = getenv("PATH");
    path = p ? p : "";
    ResetPrinter();
    // A command's end is waited for as long as a loaded machine may need.
    Printer().timeoutMs = 60000;
  }
  void TearDown() override {
    ResetPrinter();
    unsetenv("TALWYN_PRINTER");
    setenv("PATH", path.c_str(), 1);
    std::filesystem::remove_all(dir);
  }

  static void Target(const std::string& target) { setenv("TALWYN_PRINTER", target.c_str(), 1); }
  static std::string Get(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool Send(std::string_view text) {
    for (char c : text)
      if (!PrinterWrite(static_cast<uint8_t>(c))) return false;
    return true;
  }
  // A command line that notes its shell's process id, and that of a sleep it starts and
  // waits for (a member of its group that would outlive it), before it reads nothing.
  std::string GroupCommand() const {
    return "|echo $$ > '" + dir + "/leader.pid'; sleep 600 & echo $! > '" + dir +
           "/member.pid'; wait";
  }
  // The process id a command wrote into a file of the test directory, once it is there.
  int PidFrom(const std::string& name) const {
    for (int i = 0; i < 6000; ++i) {
      const std::string text = Get(dir + "/" + name);
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // True once the process has ended (a zombie that nobody has taken away counts).
  static bool Ends(int pid) {
    for (int i = 0; i < 6000; ++i) {
      if (kill(pid, 0) != 0) return true;
      const std::string stat = Get("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(PrinterTest, TargetComesFromTheEnvironmentOrTheDefaultChoice) {
  const std::string device = dir + "/lp0";
  Printer().defaultDevice = device;
  const std::string bin = dir + "/bin";
  std::filesystem::create_directory(bin);
  setenv("PATH", (dir + "/nothing:" + bin).c_str(), 1);
  unsetenv("TALWYN_PRINTER");

  // No device and no spooler: the device, which gives the printer error.
  EXPECT_EQ(PrinterTarget(), device);
  EXPECT_FALSE(PrinterWrite('A'));
  EXPECT_FALSE(std::filesystem::exists(device)) << "a missing device is never created";
  // A file named lp that cannot be run is no spooler.
  std::ofstream(bin + "/lp") << "#!/bin/sh\n";
  chmod((bin + "/lp").c_str(), 0644);
  EXPECT_EQ(PrinterTarget(), device);
  // The spooler on the PATH.
  chmod((bin + "/lp").c_str(), 0755);
  EXPECT_EQ(PrinterTarget(), "|'" + bin + "/lp'");
  // The device, where it exists, comes first.
  std::ofstream(device) << "";
  EXPECT_EQ(PrinterTarget(), device);
  // TALWYN_PRINTER, when set and not empty, names it.
  Target("");
  EXPECT_EQ(PrinterTarget(), device);
  Target("|lp -d office");
  EXPECT_EQ(PrinterTarget(), "|lp -d office");

  ResetPrinter();
  EXPECT_EQ(Printer().defaultDevice, "/dev/lp0");
}

TEST_F(PrinterTest, JobGoesToTheSpoolerWhenThereIsNoDevice) {
  Printer().defaultDevice = dir + "/no-lp0";
  const std::string lp = dir + "/lp";
  std::ofstream(lp) << "#!/bin/sh\ncat > '" << dir << "/spooled'\n";
  chmod(lp.c_str(), 0755);
  setenv("PATH", (dir + ":" + path).c_str(), 1);
  unsetenv("TALWYN_PRINTER");
  ASSERT_TRUE(Send("to the spooler\x0c"));
  EXPECT_TRUE(EndPrintJob());
  EXPECT_EQ(Get(dir + "/spooled"), "to the spooler\x0c");
}

TEST_F(PrinterTest, FileTargetIsCreatedAndEveryJobAppended) {
  const std::string file = dir + "/PRINTER.OUT";
  Target(file);
  ASSERT_TRUE(Send("first\r\n\x0c"));
  EXPECT_TRUE(EndPrintJob());
  ASSERT_TRUE(Send(std::string_view("\x1a", 1)));
  EXPECT_TRUE(EndPrintJob());
  EXPECT_EQ(Get(file), "first\r\n\x0c\x1a");
}

TEST_F(PrinterTest, PipedCommandReceivesTheJobWhenItEnds) {
  const std::string file = dir + "/piped.out";
  Target("|cat > '" + file + "'");
  ASSERT_TRUE(Send("through the pipe\x0c"));
  EXPECT_TRUE(EndPrintJob());
  EXPECT_FALSE(PrinterJobLost());
  EXPECT_EQ(Get(file), "through the pipe\x0c");
}

TEST_F(PrinterTest, CommandThatEndsBadlyLosesTheJob) {
  struct Case {
    const char* what;
    const char* command;
  };
  const Case cases[] = {
      {"exit status", "|cat > /dev/null; exit 3"},
      {"killed after reading", "|cat > /dev/null; kill -KILL $$"},
      {"killed before reading", "|kill -TERM $$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Target(c.command);
    // A command that ends before reading may already refuse the characters.
    const bool written = Send("report\x0c");
    if (written) {
      EXPECT_FALSE(EndPrintJob());
    }
    EXPECT_TRUE(PrinterJobLost());
    EXPECT_FALSE(PrinterWrite('x')) << "nothing more goes to a lost job";
    AbandonPrintJob();
    EXPECT_FALSE(PrinterJobLost());
  }
  // The next job starts a new command.
  const std::string file = dir + "/after.out";
  Target("|cat > '" + file + "'");
  ASSERT_TRUE(Send("again"));
  EXPECT_TRUE(EndPrintJob());
  EXPECT_EQ(Get(file), "again");
}

TEST_F(PrinterTest, CommandKilledMidwayLosesTheJobAtTheNextCharacter) {
  Target("|echo $$ > '" + dir + "/cat.pid'; exec cat > /dev/null");
  ASSERT_TRUE(Send("first half"));
  const int pid = PidFrom("cat.pid");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  bool failed = false;
  for (int i = 0; i < 200000 && !failed; ++i) failed = !PrinterWrite('x');
  EXPECT_TRUE(failed);
  EXPECT_TRUE(PrinterJobLost());
  AbandonPrintJob();
  EXPECT_TRUE(Ends(pid));
}

TEST_F(PrinterTest, CommandStillRunningAtTheEndIsAnErrorAndItsGroupIsEnded) {
  Printer().timeoutMs = 50;   // the printer's own patience, not a wait of the test
  Target(GroupCommand());
  ASSERT_TRUE(Send("report\x0c"));
  const int leader = PidFrom("leader.pid"), member = PidFrom("member.pid");
  ASSERT_GT(leader, 0);
  ASSERT_GT(member, 0);
  EXPECT_FALSE(EndPrintJob());
  EXPECT_TRUE(PrinterJobLost());
  EXPECT_EQ(kill(member, 0), 0) << "the group runs until the job is given up";
  AbandonPrintJob();
  EXPECT_TRUE(Ends(leader));
  EXPECT_TRUE(Ends(member));
}

TEST_F(PrinterTest, ProgramEndEndsARunningCommandsGroup) {
  Target(GroupCommand());
  ASSERT_TRUE(Send("half a rep"));
  const int leader = PidFrom("leader.pid"), member = PidFrom("member.pid");
  ASSERT_GT(leader, 0);
  ASSERT_GT(member, 0);
  ClosePrinter();
  EXPECT_TRUE(Ends(leader));
  EXPECT_TRUE(Ends(member));
}

TEST_F(PrinterTest, AbsentOrGonePrintersAreErrorsAndTheNextTryOpensAgain) {
  Target(dir + "/no/such/dir/lp");
  EXPECT_FALSE(PrinterWrite('A'));
  EXPECT_FALSE(PrinterWrite('A'));

  // A device node that does not exist is never created.
  Target("/dev/talwyn-no-such-printer");
  EXPECT_FALSE(PrinterWrite('A'));
  EXPECT_FALSE(std::filesystem::exists("/dev/talwyn-no-such-printer"));

  // A fifo nobody reads: opening without blocking fails at once.
  const std::string fifo = dir + "/lp.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Target(fifo);
  EXPECT_FALSE(PrinterWrite('A'));

  // A command that ends without reading: the write meets a closed pipe, and the program
  // survives it.
  Target("|exit 0");
  bool failed = false;
  for (int i = 0; i < 200000 && !failed; ++i) failed = !PrinterWrite('x');
  EXPECT_TRUE(failed);
  EXPECT_TRUE(PrinterJobLost());
  AbandonPrintJob();

  // The printer comes back: the same character goes out.
  const std::string file = dir + "/back.out";
  Target(file);
  EXPECT_TRUE(PrinterWrite('A'));
  EXPECT_TRUE(EndPrintJob());
  EXPECT_EQ(Get(file), "A");
}

TEST_F(PrinterTest, PrinterThatStopsTakingCharactersTimesOut) {
  const std::string fifo = dir + "/stuck.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // never reads
  ASSERT_GE(reader, 0);
  Target(fifo);
  Printer().timeoutMs = 20;   // the printer's own patience, not a wait of the test
  int sent = 0;
  while (sent < 1 << 20 && PrinterWrite('x')) ++sent;
  EXPECT_LT(sent, 1 << 20);
  EXPECT_GT(sent, 0);
  EXPECT_FALSE(PrinterJobLost()) << "a busy device keeps what it took";
  // Once the printer takes characters again, the refused one goes through.
  char drain[4096];
  while (read(reader, drain, sizeof drain) > 0) {
  }
  EXPECT_TRUE(PrinterWrite('x'));
  EXPECT_TRUE(EndPrintJob());
  close(reader);
}

int calls = 0;
bool FailThird(uint8_t) { return ++calls != 3; }

TEST_F(PrinterTest, ReplacementProcedureTakesTheCharacters) {
  InstallPrinterOutput(FailThird);
  EXPECT_TRUE(PrinterWrite('a'));
  EXPECT_TRUE(PrinterWrite('b'));
  EXPECT_FALSE(PrinterWrite('c'));
  EXPECT_TRUE(PrinterWrite('c'));
  EXPECT_TRUE(EndPrintJob());
  InstallPrinterOutput(nullptr);
  Target(dir + "/no/such/dir/lp");
  EXPECT_FALSE(PrinterWrite('d'));
}

}  // namespace
}  // namespace talwyn
