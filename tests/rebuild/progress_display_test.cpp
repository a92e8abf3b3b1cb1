// The mail program's rebuild progress display on the virtual screen.
#include <gtest/gtest.h>

#include "platform/console_backend.h"
#include "platform/screen.h"
#include "rebuild/rebuild.h"
#include "support_lib/virtual_screen.h"

namespace talwyn {
namespace {

int flushes = 0;
void CountingFlush() { ++flushes; }

class ProgressDisplayTest : public VirtualScreenTest {
 protected:
  void SetUp() override {
    VirtualScreenTest::SetUp();
    ResetRebuildState();
  }
  void TearDown() override {
    InstallVirtualScreen();
    VirtualScreenTest::TearDown();
  }
};

TEST_F(ProgressDisplayTest, CountersInTheirFields) {
  SetTextAttr(0x1F);
  ShowRebuildProgress(0, 1234, 56, nullptr, 533);
  EXPECT_EQ(ScreenSlice(1, 8, 23), " Working on key -->  0 ");
  EXPECT_EQ(ScreenSlice(1, 10, 27), " Records read ---->   1234 ");
  EXPECT_EQ(ScreenSlice(1, 12, 27), " Records written ->     56 ");
  EXPECT_TRUE(AttrRunIs(2, 8, 21, 0x07));
  EXPECT_TRUE(AttrRunIs(2, 10, 25, 0x07));
  EXPECT_TRUE(AttrRunIs(2, 12, 25, 0x07));
  EXPECT_EQ(TextAttr(), 0x07);

  // A later call overwrites the fields in place; a wider count is not cut.
  ShowRebuildProgress(12, 1234567, 7, nullptr, 533);
  EXPECT_EQ(ScreenSlice(2, 8, 21), "Working on key --> 12");
  EXPECT_EQ(ScreenSlice(2, 10, 26), "Records read ----> 1234567");
  EXPECT_EQ(ScreenSlice(2, 12, 25), "Records written ->      7");
}

// A rebuild waits for no key, so without flushes of its own a terminal would show nothing
// until it ends.
TEST_F(ProgressDisplayTest, SentToTheTerminalAtEachKeyAndThenEvery50Ms) {
  ConsoleBackend counting = VirtualBackend();
  counting.Flush = CountingFlush;
  InstallBackend(counting);
  struct Step {
    int advanceMs;   // the clock moves on before the call
    int16_t key;
    bool flushed;
  };
  const Step steps[] = {
      {0, 0, true},   {10, 0, false}, {39, 0, false}, {1, 0, true},  {49, 0, false},
      {0, 1, true},   {0, 1, false},  {0, 2, true},   {60, 2, true}, {0, 0, true},
  };
  for (const Step& s : steps) {
    if (s.advanceMs > 0) Delay(s.advanceMs);
    flushes = 0;
    ShowRebuildProgress(s.key, 1, 1, nullptr, 35);
    EXPECT_EQ(flushes, s.flushed ? 1 : 0) << s.key << " after " << s.advanceMs;
  }
}

}  // namespace
}  // namespace talwyn
