// The printer LPT1: where TALWYN_PRINTER sends the output (file, piped command, device),
// and that a printer that is absent, gone or stuck gives a printer error instead of hanging
// or ending the program.
#include "platform/printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace talwyn {
namespace {

class PrinterTest : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    char name[] = "/tmp/talwyn-printer-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    ResetPrinter();
  }
  void TearDown() override {
    ResetPrinter();
    unsetenv("TALWYN_PRINTER");
    std::filesystem::remove_all(dir);
  }

  static void Target(const std::string& target) { setenv("TALWYN_PRINTER", target.c_str(), 1); }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool Send(std::string_view text) {
    for (char c : text)
      if (!PrinterWrite(static_cast<uint8_t>(c))) return false;
    return true;
  }
};

TEST_F(PrinterTest, TargetComesFromTheEnvironmentWithTheParallelPortAsDefault) {
  unsetenv("TALWYN_PRINTER");
  EXPECT_EQ(PrinterTarget(), "/dev/lp0");
  Target("");
  EXPECT_EQ(PrinterTarget(), "/dev/lp0");
  Target("|lp -d office");
  EXPECT_EQ(PrinterTarget(), "|lp -d office");
}

TEST_F(PrinterTest, FileTargetIsCreatedAndEveryJobAppended) {
  const std::string path = dir + "/PRINTER.OUT";
  Target(path);
  ASSERT_TRUE(Send("first\r\n\x0c"));
  EndPrintJob();
  ASSERT_TRUE(Send(std::string_view("\x1a", 1)));
  EndPrintJob();
  EXPECT_EQ(Get(path), "first\r\n\x0c\x1a");
}

TEST_F(PrinterTest, PipedCommandReceivesTheJobWhenItEnds) {
  const std::string path = dir + "/piped.out";
  Target("|cat > '" + path + "'");
  ASSERT_TRUE(Send("through the pipe\x0c"));
  EndPrintJob();
  EXPECT_EQ(Get(path), "through the pipe\x0c");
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
  EndPrintJob();

  // The printer comes back: the same character goes out.
  const std::string path = dir + "/back.out";
  Target(path);
  EXPECT_TRUE(PrinterWrite('A'));
  EndPrintJob();
  EXPECT_EQ(Get(path), "A");
}

TEST_F(PrinterTest, PrinterThatStopsTakingCharactersTimesOut) {
  const std::string fifo = dir + "/stuck.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // never reads
  ASSERT_GE(reader, 0);
  Target(fifo);
  Printer().timeoutMs = 20;
  int sent = 0;
  while (sent < 1 << 20 && PrinterWrite('x')) ++sent;
  EXPECT_LT(sent, 1 << 20);
  EXPECT_GT(sent, 0);
  // Once the printer takes characters again, the refused one goes through.
  char drain[4096];
  while (read(reader, drain, sizeof drain) > 0) {
  }
  EXPECT_TRUE(PrinterWrite('x'));
  EndPrintJob();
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
  InstallPrinterOutput(nullptr);
  Target(dir + "/no/such/dir/lp");
  EXPECT_FALSE(PrinterWrite('d'));
}

}  // namespace
}  // namespace talwyn
