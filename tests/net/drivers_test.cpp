// Network drivers: where each type takes its workstation number, what a failed start keeps,
// network stop, the critical-error handlers, and NetWare locks through the shell.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "net/net_fixture.h"
#include "platform/machine.h"

namespace talwyn::nettest {
namespace {

// Checks what a network start leaves in Engine() and Net() for the driver types, and how those
// drivers then treat errors and locks. A test sets its input, either the WORKSTATION variable or
// the fields of the global fakeShell, then calls Start, which requests a type and starts the
// network. Table tests call FreshEngine for each case, because a failed start leaves the earlier
// workstation number in place. FakeShell stands for the NetWare shell; it answers from fakeShell
// and records there what the driver asked of it, so answers go in before Start and records are
// read after it.
struct FakeShellState {
  bool answersConnection = true;
  int connection = 0;
  bool answersServer = true;
  int serverMax = 0;
  bool answersCbis = true;
  int cbisConnection = 0;
  // Starts at -1 so that the 0 expected after a start shows that the driver really set the mode.
  int errorMode = -1;
  std::vector<std::string> shareable;
  // Locks and unlocks share one list, in the order of the calls; lock tells them apart.
  struct Range { int handle; int64_t start, length; bool lock; };
  std::vector<Range> ranges;
};
FakeShellState fakeShell;

// Begins with NoShell() and replaces only the calls these tests need. The lambdas capture nothing
// and read the global fakeShell when called, so a test can change the answers after installing the
// shell. The number calls write n even when they return false: a driver that ignored the result
// would take the number, and the cases with a false answer catch that.
NetWareShell FakeShell() {
  NetWareShell s = NoShell();
  s.ConnectionNumber = [](int& n) { n = fakeShell.connection; return fakeShell.answersConnection; };
  s.ServerMaxConnections = [](int& n) { n = fakeShell.serverMax; return fakeShell.answersServer; };
  s.CbisConnectionNumber = [](int& n) { n = fakeShell.cbisConnection; return fakeShell.answersCbis; };
  s.SetErrorMode = [](int mode) { fakeShell.errorMode = mode; return true; };
  s.SetShareable = [](const std::string& path) { fakeShell.shareable.push_back(path); return true; };
  // Physical-record locks behave as the file layer's region locks do.
  s.LogPhysicalRecord = [](int h, int64_t start, int64_t length) {
    // Recorded before the lock is tried, so a refused lock is in the list too.
    fakeShell.ranges.push_back({h, start, length, true});
    return Files().LockRegion(h, start, length) == DosOk;
  };
  s.ClearPhysicalRecord = [](int h, int64_t start, int64_t length) {
    fakeShell.ranges.push_back({h, start, length, false});
    return Files().UnlockRegion(h, start, length) == DosOk;
  };
  return s;
}

class DriversTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // fakeShell is global and outlives a test; without this reset, recorded ranges and paths would
    // carry over into the next one.
    fakeShell = FakeShellState{};
  }
  // The request must come first, since StartNetwork takes only a yes or no and finds the type in
  // the request.
  void Start(uint8_t type) {
    SetRequestedNetworkType(type);
    StartNetwork(true);
  }
};

TEST_F(DriversTest, EngineStartIsSingleUser) {
  EXPECT_EQ(Net().WSNumber, 0);
  EXPECT_EQ(Net().MaxWSNumber, 0);
  EXPECT_EQ(Engine().NetworkType, 0);
  // Number 0 and type 0 do not imply this flag: it is still false here and is expected true only
  // after StopNetwork or StartNetwork(false).
  EXPECT_FALSE(Engine().SingleUserFlag);
  EXPECT_EQ(GetRequestedNetworkType(), 0);
}

TEST_F(DriversTest, MsNetTakesTheWorkstationVariable) {
  struct Case { std::optional<std::string> value; bool starts; int ws; };
  // The usable range is 1 to 25, with a leading plus sign accepted. An unset variable and an empty
  // one are separate cases with the same outcome.
  const Case cases[] = {
      {std::nullopt, false, 0}, {"", false, 0},  {"0", false, 0},  {"1", true, 1},
      {"7", true, 7},           {"+9", true, 9}, {"25", true, 25}, {"26", false, 0},
      {"-3", false, 0},         {"x7", false, 0}, {"123456", false, 0},
  };
  for (const Case& c : cases) {
    // Needed for the failing cases: they expect number 0, but a failed start would keep the number
    // of the case before.
    FreshEngine();
    if (c.value) setenv("WORKSTATION", c.value->c_str(), 1);
    else unsetenv("WORKSTATION");
    Start(NetMsNet);
    const std::string label = c.value ? *c.value : "<unset>";
    EXPECT_EQ(Engine().NetworkType, NetMsNet) << label;   // recorded either way
    if (c.starts) {
      EXPECT_TRUE(EngineOk()) << label;
      EXPECT_EQ(Net().WSNumber, c.ws) << label;
      EXPECT_EQ(Net().MaxWSNumber, 25) << label;
      EXPECT_FALSE(Engine().SingleUserFlag) << label;
    } else {
      EXPECT_FALSE(EngineOk()) << label;
      EXPECT_EQ(EngineError(), 10310) << label;
      EXPECT_EQ(EngineErrorClass(), 4) << label;
      EXPECT_EQ(Net().WSNumber, 0) << label;
      EXPECT_EQ(Net().MaxWSNumber, 0) << label;
    }
  }
}

TEST_F(DriversTest, MachineNameHash) {
  struct Case { std::string name; int16_t ws; };
  const Case cases[] = {
      {"PC", 25},                 // (2 + 80 + 67) mod 25 + 1
      {"CP", 25},                 // same letters, same number: nothing tells them apart
      {"PC      ", 25},           // trailing blanks do not count
      {"A", 17},                  // (1 + 65) mod 25 + 1
      {"               ", 0},     // blank throughout: the start fails
      {"", 0},
      {"ABCDEFGHIJKLMNOXYZ", 0},  // only the first 15 characters: computed below
  };
  for (const Case& c : cases) {
    int16_t expected = c.ws;
    // Works out the long name by the same rule: length 15 plus the codes of A to O (1080) is 1095,
    // mod 25 is 20, plus 1 gives 21. Counting all 18 characters would give 16, so the case shows
    // the cut.
    if (c.name.size() > 15) {
      unsigned sum = 15;
      for (char ch : c.name.substr(0, 15)) sum += static_cast<unsigned char>(ch);
      expected = static_cast<int16_t>(sum % 25 + 1);
    }
    EXPECT_EQ(MachineNameWSNumber(c.name), expected) << "\"" << c.name << "\"";
  }
}

// The equality holds only while WORKSTATION has no value from 1 to 25, because such a value
// replaces the hash.
TEST_F(DriversTest, MachineNameTypeHashesTheHostName) {
  Start(NetMsNetMachineName);
  ASSERT_TRUE(EngineOk());
  EXPECT_EQ(Net().WSNumber, MachineNameWSNumber(HostName()));
  EXPECT_GE(Net().WSNumber, 1);
  EXPECT_LE(Net().WSNumber, 25);
  EXPECT_EQ(Net().MaxWSNumber, 25);
}

// Under type 3 a WORKSTATION value of 1 to 25 gives the number instead of the hash, so
// two desks whose names hash alike can be told apart; any other value leaves the hash.
TEST_F(DriversTest, MachineNameTypeTakesAUsableWorkstationVariable) {
  const int16_t hashed = MachineNameWSNumber(HostName());
  struct Case { const char* value; int16_t ws; };
  const Case cases[] = {{"7", 7}, {"25", 25}, {"1", 1}, {"0", hashed}, {"26", hashed},
                        {"x", hashed}, {"", hashed}};
  for (const Case& c : cases) {
    FreshEngine();
    setenv("WORKSTATION", c.value, 1);
    Start(NetMsNetMachineName);
    ASSERT_TRUE(EngineOk()) << c.value;
    EXPECT_EQ(Net().WSNumber, c.ws) << c.value;
  }
}

TEST_F(DriversTest, NovellConnectionAndServerLimit) {
  struct Case {
    bool answersConnection; int connection; bool answersServer; int serverMax;
    bool starts; int ws; int maxWs;
  };
  // Two rules meet here: the own number must be 1 to 25 or the start fails, and the server's limit
  // only shapes MaxWSNumber. With connection 20 and limit 10 the limit is dropped and 25 used;
  // with 5 and 10 it stands. The last case has the fake write 5 but answer false, and the 5 must
  // not be used.
  const Case cases[] = {
      {true, 5, true, 10, true, 5, 10},
      {true, 1, true, 1, true, 1, 1},
      {true, 5, false, 0, true, 5, 25},     // server information fails
      {true, 5, true, 100, true, 5, 25},    // cut to 25
      {true, 25, true, 250, true, 25, 25},
      {true, 20, true, 10, true, 20, 25},   // a limit below the own number is not believed
      {true, 26, true, 100, false, 0, 0},
      {true, 0, true, 10, false, 0, 0},
      {false, 5, true, 10, false, 0, 0},    // no answer: connection 0
  };
  for (const Case& c : cases) {
    FreshEngine();
    // Also puts errorMode back to -1, so each successful case proves its own call.
    fakeShell = FakeShellState{};
    fakeShell.answersConnection = c.answersConnection;
    fakeShell.connection = c.connection;
    fakeShell.answersServer = c.answersServer;
    fakeShell.serverMax = c.serverMax;
    InstallShell(FakeShell());
    Start(NetNovell);
    const std::string label = std::to_string(c.connection) + "/" + std::to_string(c.serverMax);
    if (c.starts) {
      ASSERT_TRUE(EngineOk()) << label;
      EXPECT_EQ(Net().WSNumber, c.ws) << label;
      EXPECT_EQ(Net().MaxWSNumber, c.maxWs) << label;
      EXPECT_EQ(fakeShell.errorMode, 0) << label;
    } else {
      EXPECT_EQ(EngineError(), 10310) << label;
      EXPECT_EQ(Net().WSNumber, 0) << label;
    }
  }
}

TEST_F(DriversTest, CbisTakesTheShellsConnection) {
  struct Case { bool answers; int connection; bool starts; };
  // The last case supplies a valid 3 with a false answer, so the result of the call decides and
  // not the number.
  const Case cases[] = {{true, 3, true}, {true, 25, true}, {true, 26, false},
                        {true, 0, false}, {false, 3, false}};
  for (const Case& c : cases) {
    FreshEngine();
    fakeShell = FakeShellState{};
    fakeShell.answersCbis = c.answers;
    fakeShell.cbisConnection = c.connection;
    InstallShell(FakeShell());
    Start(NetCbis);
    if (c.starts) {
      ASSERT_TRUE(EngineOk()) << c.connection;
      EXPECT_EQ(Net().WSNumber, c.connection);
      EXPECT_EQ(Net().MaxWSNumber, 25);
    } else {
      EXPECT_EQ(EngineError(), 10310) << c.connection;
    }
  }
}

TEST_F(DriversTest, WithoutAShellTypesOneAndFourFail) {
  for (uint8_t type : {NetNovell, NetCbis}) {
    FreshEngine();
    Start(type);
    EXPECT_EQ(EngineError(), 10310) << int(type);
    EXPECT_EQ(Engine().NetworkType, type);
    EXPECT_EQ(Net().WSNumber, 0);
    // A failed start is not the same as single-user mode: the number is 0, yet the flag stays
    // false.
    EXPECT_FALSE(Engine().SingleUserFlag);
  }
}

// After the failure the engine's type and the workstation number come from different starts:
// NetworkType names the type just tried, while 7 and 25 are from the first. Code that runs after a
// failed start must not infer one from the other.
TEST_F(DriversTest, AFailedStartKeepsTheDriverBefore) {
  setenv("WORKSTATION", "7", 1);
  Start(NetMsNet);
  ASSERT_TRUE(EngineOk());
  Start(NetCbis);   // the stand-in has no shell
  EXPECT_EQ(EngineError(), 10310);
  EXPECT_EQ(Engine().NetworkType, NetCbis);
  EXPECT_EQ(Net().WSNumber, 7);
  EXPECT_EQ(Net().MaxWSNumber, 25);
  EXPECT_FALSE(Engine().SingleUserFlag);
}

TEST_F(DriversTest, StopNetworkReturnsToSingleUser) {
  setenv("WORKSTATION", "4", 1);
  Start(NetMsNet);
  ASSERT_TRUE(EngineOk());
  StopNetwork();
  EXPECT_TRUE(EngineOk());
  // The request is cleared along with the running state.
  EXPECT_EQ(GetRequestedNetworkType(), 0);
  EXPECT_EQ(Engine().NetworkType, 0);
  EXPECT_EQ(Net().WSNumber, 0);
  EXPECT_EQ(Net().MaxWSNumber, 0);
  EXPECT_TRUE(Engine().SingleUserFlag);
}

// Passing false is no error even with a type requested; the request is dropped, not kept for a
// later start.
TEST_F(DriversTest, StartWithoutNetworkForgetsTheRequest) {
  SetRequestedNetworkType(NetMsNet);
  StartNetwork(false);
  EXPECT_TRUE(EngineOk());
  EXPECT_EQ(GetRequestedNetworkType(), 0);
  EXPECT_TRUE(Engine().SingleUserFlag);
}

TEST_F(DriversTest, CriticalErrorHandlers) {
  // Single user: drive not ready reaches the engine's base handler; a lock conflict is
  // left to the call's own error.
  CriticalErrorHook hook = GetCriticalErrorHook();
  ASSERT_NE(hook, nullptr);
  hook(DosLockViolation);
  EXPECT_FALSE(Engine().LockViolationFlag);
  hook(DosDriveNotReady);
  EXPECT_TRUE(Engine().DriveNotReadyFlag);
  // Clears the flag just raised, so that it cannot colour the checks after the start.
  ClearEngineStatus();

  setenv("WORKSTATION", "3", 1);
  Start(NetMsNet);
  ASSERT_TRUE(EngineOk());
  // Fetched again because the handling depends on the running driver; the copy taken before the
  // start may be the single-user one.
  hook = GetCriticalErrorHook();
  // On a network even drive not ready counts as a lock violation, the opposite of the single-user
  // result above.
  for (int error : {DosLockViolation, DosSharingViolation, DosDriveNotReady}) {
    // Without this, the flag raised by the first error would satisfy the checks for the next two.
    ClearEngineStatus();
    hook(error);
    EXPECT_TRUE(Engine().LockViolationFlag) << error;
    EXPECT_FALSE(Engine().DriveNotReadyFlag) << error;
  }
  StopNetwork();
  ClearEngineStatus();
  GetCriticalErrorHook()(DosLockViolation);
  EXPECT_FALSE(Engine().LockViolationFlag);
}

TEST_F(DriversTest, AConflictMetByAReadIsALockViolation) {
  setenv("WORKSTATION", "3", 1);
  Start(NetMsNet);
  ASSERT_TRUE(EngineOk());
  const std::string path = dir + "LOCKED.DAT";
  DosFile a = DosAssign(path);
  DosCreate(a);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  DosWriteExact(a, bytes, 8);
  DosClose(a);
  // Two separate opens of one path give two handles, so the conflict can be met within a single
  // process.
  DosFile holder = DosAssign(path), reader = DosAssign(path);
  DosOpen(holder, true);
  DosOpen(reader, true);
  ASSERT_TRUE(EngineOk());
  // Locks bytes 2 and 3. The reader's try at byte 3 overlaps and is refused, and its read of bytes
  // 0 to 7 crosses the range and ends in 10140.
  ASSERT_TRUE(NetLockRegion(holder.handle, 2, 2));
  EXPECT_FALSE(NetLockRegion(reader.handle, 3, 1));
  uint8_t got[8];
  DosReadAt(reader, 0, 8, got);
  EXPECT_EQ(EngineError(), 10140);
  ClearEngineStatus();
  // Same offset and length as the lock; the identical read then succeeds, so the lock alone caused
  // the error.
  ASSERT_TRUE(NetUnlockRegion(holder.handle, 2, 2));
  DosReadAt(reader, 0, 8, got);
  EXPECT_TRUE(EngineOk());
  DosClose(holder);
  DosClose(reader);
}

TEST_F(DriversTest, NovellLocksAndSharesThroughTheShell) {
  fakeShell.connection = 2;
  fakeShell.serverMax = 25;
  InstallShell(FakeShell());
  Start(NetNovell);
  ASSERT_TRUE(EngineOk());
  BuildSmallPagestack();
  Fileblock* f = nullptr;
  CreateSharedFileblock(f, dir + "NW", 40, 1, MakeIndexSpecification({{10, 0}}));
  ASSERT_TRUE(EngineOk()) << EngineError();
  // The comparison is of whole vectors, so the order of the three files and the absence of repeats
  // are checked as well.
  const std::vector<std::string> expected = {dir + "NW.DIA", dir + "NW.DAT", dir + "NW.IDX"};
  EXPECT_EQ(fakeShell.shareable, expected);
  // Drops what creating the store recorded, so that index 0 is the first lock of
  // TakeFileblockLock.
  fakeShell.ranges.clear();
  TakeFileblockLock(f);
  ASSERT_TRUE(EngineOk()) << EngineError();
  // Stops the test before ranges[0] and ranges[1] are read from a list that is too short.
  ASSERT_GE(fakeShell.ranges.size(), 2u);
  EXPECT_EQ(fakeShell.ranges[0].start, 0);    // the gate
  EXPECT_EQ(fakeShell.ranges[0].length, 1);
  EXPECT_EQ(fakeShell.ranges[1].start, 3);    // the slot area: 26 slots of 1 byte
  // With one index a slot is 1 byte, so the area runs from byte 3 to byte 28, clear of the gate at
  // byte 0.
  EXPECT_EQ(fakeShell.ranges[1].length, 26);
  DropFileblockLock(f);
  EXPECT_TRUE(EngineOk());
  CloseSharedFileblock(f);
  EXPECT_TRUE(EngineOk());
}

}  // namespace
}  // namespace talwyn::nettest
