// Machine facts: the fixed date and time moving with the virtual clock, the command line,
// the environment, host name, kernel version and the program's path.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/console.h"
#include "platform/machine.h"

namespace talwyn {
namespace {

// Checks what the program learns about its machine, with a virtual console installed before each
// test so that time can be moved by Delay. The fixed date, command line and program path are
// settings that outlast a test, so the teardown clears them. The tests either set a value and read
// it back, or compare the answer with the system's own or with a plausible range.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallVirtualConsole(); }
  void TearDown() override {
    ClearFixedDateTime();
    SetCommandLine(std::vector<std::string>{});
    SetProgramPath("");
  }
};

TEST_F(MachineTest, FixedDateAndTimeMoveWithTheVirtualClock) {
  struct Case {
    DosDate date; DosTime time; int delayMs;
    DosDate wantDate; DosTime wantTime;
  };
  // The weekday given as 0 is not used; the wanted one is worked out from the date, with 0 for
  // Sunday. A delay of 2345 ms shows as 2 seconds and 34 hundredths, the last 5 ms cut off. From
  // 23:59:59.50, 600 ms carry through day, month and year to 0:00:00.10.
  const Case cases[] = {
      {{1994, 3, 15, 0}, {9, 30, 0, 0}, 0, {1994, 3, 15, 2}, {9, 30, 0, 0}},
      {{1994, 3, 15, 0}, {9, 30, 0, 0}, 2345, {1994, 3, 15, 2}, {9, 30, 2, 34}},
      {{1999, 12, 31, 0}, {23, 59, 59, 50}, 600, {2000, 1, 1, 6}, {0, 0, 0, 10}},
      {{2000, 2, 28, 0}, {23, 0, 0, 0}, 3600000, {2000, 2, 29, 2}, {0, 0, 0, 0}},
      {{2078, 12, 31, 0}, {12, 0, 0, 0}, 0, {2078, 12, 31, 6}, {12, 0, 0, 0}},
      {{1900, 1, 1, 0}, {0, 0, 0, 0}, 0, {1900, 1, 1, 1}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A console is installed anew for each row, and the date is fixed before the delay so that the
    // delay counts from it.
    InstallVirtualConsole();
    SetFixedDateTime(c.date, c.time);
    Delay(c.delayMs);
    DosDate d = GetDate();
    DosTime t = GetTime();
    std::string where = std::to_string(c.date.year) + "+" + std::to_string(c.delayMs);
    EXPECT_EQ(d.year, c.wantDate.year) << where;
    EXPECT_EQ(d.month, c.wantDate.month) << where;
    EXPECT_EQ(d.day, c.wantDate.day) << where;
    EXPECT_EQ(d.weekDay, c.wantDate.weekDay) << where;
    EXPECT_EQ(t.hour, c.wantTime.hour) << where;
    EXPECT_EQ(t.minute, c.wantTime.minute) << where;
    EXPECT_EQ(t.second, c.wantTime.second) << where;
    EXPECT_EQ(t.hundredths, c.wantTime.hundredths) << where;
  }
}

TEST_F(MachineTest, RealDateAndTimeAreInRange) {
  DosDate d = GetDate();
  DosTime t = GetTime();
  EXPECT_GE(d.year, 2020);
  EXPECT_TRUE(d.month >= 1 && d.month <= 12);
  EXPECT_TRUE(d.day >= 1 && d.day <= 31);
  EXPECT_TRUE(d.weekDay >= 0 && d.weekDay <= 6);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23 && t.minute <= 59 && t.second <= 59);
  EXPECT_TRUE(t.hundredths >= 0 && t.hundredths <= 99);
}

TEST_F(MachineTest, CommandLine) {
  // These are arrays because argv needs writable characters, which string literals are not.
  char a0[] = "TALWYN.EXE", a1[] = "/sfoff", a2[] = "x y";
  char* argv[] = {a0, a1, a2, nullptr};
  SetCommandLine(3, argv);
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamText(1), "/sfoff");
  EXPECT_EQ(ParamText(2), "x y");
  EXPECT_EQ(ParamText(3), "");
  EXPECT_EQ(ParamText(-1), "");
  EXPECT_EQ(ParamText(0), ProgramPath());
  // The list form holds arguments only, so its first entry is parameter 1; the argv form above
  // skips entry 0.
  SetCommandLine(std::vector<std::string>{"one"});
  EXPECT_EQ(ParamCount(), 1);
  EXPECT_EQ(ParamText(1), "one");
}

TEST_F(MachineTest, ProgramPathIsTheRunningProgramUnlessSet) {
  // Kept for the last check, which expects the same path once the override is gone.
  std::string path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(access(path.c_str(), X_OK), 0);
  SetProgramPath("/tmp/copy/TALWYN.EXE");
  EXPECT_EQ(ProgramPath(), "/tmp/copy/TALWYN.EXE");
  SetProgramPath("");
  EXPECT_EQ(ProgramPath(), path);
}

TEST_F(MachineTest, EnvironmentHostKernelMemory) {
  setenv("TALWYN_MACHINE_TEST", "42", 1);
  EXPECT_EQ(GetEnvironment("TALWYN_MACHINE_TEST"), "42");
  unsetenv("TALWYN_MACHINE_TEST");
  EXPECT_EQ(GetEnvironment("TALWYN_MACHINE_TEST"), "");
  // The zeroed buffer and the length one short keep the name terminated even if it is cut off.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(HostName(), host);
  // Starting at -1 makes the checks fail if the call leaves either number unset.
  int major = -1, minor = -1;
  KernelVersion(major, minor);
  EXPECT_GE(major, 3);
  EXPECT_GE(minor, 0);
  EXPECT_EQ(ConventionalMemoryKb(), 640);
}

}  // namespace
}  // namespace talwyn
