// The mail program's rebuild progress display on the virtual screen.
#include <gtest/gtest.h>

#include "platform/screen.h"
#include "rebuild/rebuild.h"
#include "support_lib/virtual_screen.h"

namespace talwyn {
namespace {

class ProgressDisplayTest : public VirtualScreenTest {};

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

}  // namespace
}  // namespace talwyn
