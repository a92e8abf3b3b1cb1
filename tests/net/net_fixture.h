// Common set-up of the network tests: a fresh engine and network layer in this process, the
// NetWare stand-in, no WORKSTATION variable, and a scratch directory.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "net/net.h"
#include "net/net_process.h"
#include "platform/heap.h"
#include "platform/netware.h"
#include "support_lib/shared_directory.h"

namespace talwyn::nettest {

// Back to a just-started engine in this process (also used first thing in every child).
inline void FreshEngine() {
  ResetNetState();
  ResetEngineForTests();
  InstallShell(NoShell());
  RemoveFaultFiles();
  SetHeapBudget(DefaultHeapBudget);
  StartEngine();
}

// Starts the given network type as this workstation (type 2 with WORKSTATION = ws).
inline bool StartAsWorkstation(uint8_t type, int ws) {
  if (type == NetMsNet) setenv("WORKSTATION", std::to_string(ws).c_str(), 1);
  SetRequestedNetworkType(type);
  StartNetwork(type != 0);
  return EngineOk();
}

inline void BuildSmallPagestack() { BuildPagestack(HeapFreeTotal() - 200000); }

// In a child: a fresh engine running as workstation ws of the type, with a page stack.
inline bool BeWorkstation(uint8_t type, int ws) {
  FreshEngine();
  if (!StartAsWorkstation(type, ws)) return false;
  BuildSmallPagestack();
  return EngineOk();
}

// In a child: a desk whose network start failed (type 2 without a WORKSTATION number) and
// that goes on, as the mail program does on any key but Escape in the error box: the
// single-user driver, number 0, and its files opened shared.
inline bool BeDeskAfterFailedStart() {
  FreshEngine();
  unsetenv("WORKSTATION");
  SetRequestedNetworkType(NetMsNet);
  StartNetwork(true);
  if (EngineError() != 10310) return false;
  ClearEngineStatus();
  BuildSmallPagestack();
  return EngineOk();
}

// Repeats op while it fails with a lock conflict (class 2), pausing 100 ms between
// attempts, up to a deadline. True when op succeeded; retries counts the pauses.
template <typename Op>
bool RetryConflicts(Op op, int& retries, int limitMs = 20000) {
  for (int waited = 0;; waited += 100) {
    op();
    if (EngineOk()) return true;
    if (EngineErrorClass() != 2 || waited >= limitMs) return false;
    ++retries;
    usleep(100 * 1000);
  }
}

// The test store: 40-byte records, index 1 unique keys of up to 10 characters, index 2
// keys of up to 8 characters with duplicates.
constexpr int32_t TestRecordLength = 40;
inline IndexSpecification TestKeys() { return MakeIndexSpecification({{10, 0}, {8, 1}}); }

inline std::string TestRecord(const std::string& text) {
  std::string r(TestRecordLength, '\0');
  r.replace(4, std::min<std::size_t>(text.size(), TestRecordLength - 4), text);
  return r;
}

// Cached pages of a Fileblock's index in the page stack.
inline int CachedPages(const Fileblock* f, int index) {
  int n = 0;
  PageBuffer* b = Pagestack().head;
  for (int i = 0; b && i < Pagestack().count; ++i, b = b->next)
    if (b->owner == f && b->index == index) ++n;
  return n;
}

inline uint16_t DialogMarkerOf(const std::vector<uint8_t>& bytes) {
  return bytes.size() < 3 ? 0 : static_cast<uint16_t>(bytes[1] | (bytes[2] << 8));
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("WORKSTATION");
    FreshEngine();
    dir = MakeTempDirectory();
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    StopEngine();
    RemoveDirectory(dir);
  }
  static void StopEngine() {
    CloseAllFileblocks();
    FreePagestack();
    ResetNetState();
    ResetEngineForTests();
    InstallShell(NoShell());
    unsetenv("WORKSTATION");
  }
  std::string dir;
};

// The same for tests of several workstations, run once on one disk and once across the two
// mounts of the test bed: workstation ws reaches the store through DirOf(ws), and the test
// reads what the files hold through Served(name). dir is the first view.
class WorkstationsTest : public NetTest, public ::testing::WithParamInterface<Sharing> {
 protected:
  void SetUp() override {
    unsetenv("WORKSTATION");
    FreshEngine();
    RenewDirectory();
  }
  void TearDown() override {
    StopEngine();
    RemoveSharedDirectory(shared);
  }
  // A fresh, empty directory in place of the one the test had.
  void RenewDirectory() {
    RemoveSharedDirectory(shared);
    TALWYN_MAKE_SHARED_DIRECTORY(GetParam(), "talwyn-net", shared);
    dir = shared.first;
  }
  const std::string& DirOf(int ws) const { return shared.ForWorkstation(ws); }
  std::string Served(const std::string& name) const { return shared.server + name; }
  bool OnTwoMounts() const { return GetParam() == Sharing::TwoMounts; }
  SharedDirectory shared;
};

}  // namespace talwyn::nettest
