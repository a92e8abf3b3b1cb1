// One number per workstation on a store: a second workstation that carries the number of
// one that has the store open is refused at its open, changes nothing, and the first goes
// on; the number is free again once the first closes. Real processes, one per workstation.
#include <gtest/gtest.h>

#include "net/workstation_child.h"
#include "platform/machine.h"
#include "verify/verify.h"

namespace talwyn::nettest {
namespace {

class WorkstationNumberTest : public NetTest {
 protected:
  std::string Store() const { return dir + "MAIL"; }

  void MakeStore() {
    Workstation maker = StartWorkstation(AsNumber(25), Store());
    ASSERT_EQ(Order(maker, "create"), "0");
    ASSERT_EQ(Order(maker, "close"), "0");
    ASSERT_EQ(Stop(maker), 0);
  }

  struct StoreBytes {
    std::vector<uint8_t> data, index, dialog;
    bool operator==(const StoreBytes&) const = default;
  };
  StoreBytes Bytes() const {
    return {FileBytes(dir + "MAIL.DAT"), FileBytes(dir + "MAIL.IDX"), FileBytes(dir + "MAIL.DIA")};
  }
};

TEST_F(WorkstationNumberTest, ASecondWorkstationWithTheSameNumberIsRefusedAtTheOpen) {
  const std::string hashed = std::to_string(MachineNameWSNumber(HostName()));
  const std::string other = std::to_string(MachineNameWSNumber(HostName()) % 25 + 1);
  struct Case {
    const char* what;
    WorkstationStart first, second;
    bool refused;
  };
  const Case cases[] = {
      {"WORKSTATION alike", AsNumber(5), AsNumber(5), true},
      {"WORKSTATION different", AsNumber(5), AsNumber(6), false},
      {"host names that hash alike", {NetMsNetMachineName, ""}, {NetMsNetMachineName, ""}, true},
      {"a hashed number met by WORKSTATION", {NetMsNetMachineName, ""}, AsNumber(std::stoi(hashed)),
       true},
      {"WORKSTATION as the remedy under type 3", {NetMsNetMachineName, ""},
       {NetMsNetMachineName, other}, false},
      // Both go on with number 0, so they would share slot 0: the second is refused too.
      {"two failed network starts", AfterFailedStart(), AfterFailedStart(), true},
      {"a failed start beside a started desk", AfterFailedStart(), AsNumber(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeStore();
    Workstation first = StartWorkstation(c.first, Store());
    ASSERT_EQ(Order(first, "open"), "0");
    ASSERT_EQ(Order(first, "lock"), "0");
    ASSERT_EQ(Order(first, "add FIRST1"), "0");
    ASSERT_EQ(Order(first, "unlock"), "0");
    const StoreBytes before = Bytes();

    Workstation second = StartWorkstation(c.second, Store());
    ASSERT_GE(second.number, 0);
    EXPECT_EQ(second.number == first.number, c.refused);
    if (c.refused) {
      // Refused each time it tries, with a code the error box shows; nothing changed.
      for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(Order(second, "open"), "10305");
      EXPECT_EQ(EngineErrorClassOf(10305), 4);
      EXPECT_TRUE(Bytes() == before);
    } else {
      EXPECT_EQ(Order(second, "open"), "0");
      EXPECT_EQ(Order(second, "count"), "0 1");
    }

    // The first goes on as if nothing had happened.
    ASSERT_EQ(Order(first, "lock"), "0");
    ASSERT_EQ(Order(first, "add FIRST2"), "0");
    ASSERT_EQ(Order(first, "unlock"), "0");
    EXPECT_EQ(Order(first, "count"), "0 2");
    ASSERT_EQ(Order(first, "close"), "0");

    // Its close frees the number.
    if (c.refused) {
      EXPECT_EQ(Order(second, "open"), "0");
    }
    EXPECT_EQ(Order(second, "count"), "0 2");
    EXPECT_EQ(Order(second, "close"), "0");
    EXPECT_EQ(Stop(first), 0);
    EXPECT_EQ(Stop(second), 0);

    FileblockContents contents;
    EXPECT_TRUE(VerifyFileblockNamed(Store(), &contents).empty());
    ASSERT_EQ(contents.indexes.size(), 2u);
    EXPECT_EQ(contents.indexes[0].entries.size(), 2u);
    // Nothing is ever written at the number's byte: the dialog file keeps its size.
    EXPECT_EQ(FileBytes(dir + "MAIL.DIA").size(), 3u + 26u);
    RemoveDirectory(dir);
    dir = MakeTempDirectory();
  }
}

// The byte that marks number n in use is 7FFFFF00h + n of the dialog file, in every copy of
// the program: a program that holds it keeps workstation n out and no other.
TEST_F(WorkstationNumberTest, TheNumberByteLiesAtItsFixedPlace) {
  MakeStore();
  Child holder = StartChild([&](ChildIo& io) {
    ClearEngineStatus();
    DosFile dialog = DosAssign(dir + "MAIL.DIA");
    DosOpen(dialog, true);
    if (!EngineOk()) return 10;
    if (Files().LockRegion(dialog.handle, 0x7FFFFF00 + 9, 1) != DosOk) return 11;
    SendLine(io.report, "held");
    ReadLine(io.control);
    return 0;
  });
  ASSERT_EQ(ReadLine(holder.reportFd), "held");
  for (int ws : {8, 9, 10}) {
    Workstation w = StartWorkstation(AsNumber(ws), Store());
    EXPECT_EQ(Order(w, "open"), ws == 9 ? "10305" : "0") << ws;
    Stop(w);
  }
  SendLine(holder.controlFd, "done");
  EXPECT_EQ(WaitChild(holder), 0);
}

}  // namespace
}  // namespace talwyn::nettest
