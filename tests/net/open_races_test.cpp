// Two first opens of a store that both find no dialog file, with real processes: one of
// them makes the dialog file and the other opens it, or finds the store busy for a moment
// (which the program retries); neither gets another code.
#include <gtest/gtest.h>
#include <unistd.h>

#include "net/workstation_child.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

class OpenRacesTest : public NetTest {
 protected:
  std::string Store() const { return dir + "MAIL"; }
  std::string PathOf(const char* extension) const { return dir + "MAIL." + extension; }

  void MakeStore(int records) {
    MakeStoreByWorkstation(AsNumber(25), Store(), records, 1000);
  }
};

// Both workstations are told to open at the same moment, each time with the dialog file
// gone: each gets the open or the busy store (which the program retries), never another
// code, and a retry opens.
TEST_F(OpenRacesTest, TwoFirstOpensNeverCollide) {
  MakeStore(3);
  Workstation one = StartWorkstation(AsNumber(1), Store());
  Workstation two = StartWorkstation(AsNumber(2), Store());
  int busy = 0;
  for (int round = 0; round < 150; ++round) {
    ASSERT_EQ(::unlink(PathOf("DIA").c_str()), 0) << round;
    SendLine(one.child.controlFd, "open");
    SendLine(two.child.controlFd, "open");
    for (Workstation* w : {&one, &two}) {
      std::string answer = ReadLine(w->child.reportFd);
      // The other open holds the store while it sets up or repairs the dialog file, which
      // it forces to disk: tried again until it is done, within a generous limit.
      for (int waited = 0; answer == "10355" && waited < 20000; ++waited) {
        ++busy;
        ::usleep(1000);
        answer = Order(*w, "open");
      }
      ASSERT_EQ(answer, "0") << "round " << round << " workstation " << w->number;
    }
    ASSERT_EQ(Order(one, "count"), "0 3");
    ASSERT_EQ(Order(two, "count"), "0 3");
    ASSERT_EQ(Order(one, "close"), "0");
    ASSERT_EQ(Order(two, "close"), "0");
    ASSERT_TRUE(VerifyDialogFile(PathOf("DIA")).empty()) << round;
  }
  RecordProperty("busy", busy);
  EXPECT_EQ(Stop(one), 0);
  EXPECT_EQ(Stop(two), 0);
}

}  // namespace
}  // namespace talwyn::nettest
