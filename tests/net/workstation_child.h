// A workstation in a child process that carries out orders from the parent, one line each,
// on one store, and answers each with the engine's code (0 when it worked):
//   open, create, lock, unlock, close   the shared open, create, exclusive lock and close
//   readlock                            a Readlock (unlock gives it up)
//   add KEY                             a record with KEY in index 1 (under the lock)
//   end                                 SharedEndChange: the change so far made whole
//   abandon                             SharedAbandonChange: the change so far rolled back
//   count                               "code n": the entries of index 1
//   find KEY                            "code r": the record of KEY in index 1
// The child ends when its order pipe closes, as a program that stops: its locks go with it.
#pragma once
#include <stdlib.h>

#include <string>
#include <vector>

#include "net/net_fixture.h"

namespace talwyn::nettest {

struct WorkstationStart {
  uint8_t type = NetMsNet;
  std::string variable;   // WORKSTATION; unset when empty
  bool goesOnAfterFailure = false;   // a failed network start (10310) goes on
};

// Type 2 with WORKSTATION = ws.
inline WorkstationStart AsNumber(int ws) { return {NetMsNet, std::to_string(ws)}; }
// Type 2 without a number: the start fails, and the desk goes on with number 0.
inline WorkstationStart AfterFailedStart() { return {NetMsNet, "", true}; }

inline int CarryOutOrders(ChildIo& io, const WorkstationStart& start, const std::string& store) {
  if (!start.variable.empty()) setenv("WORKSTATION", start.variable.c_str(), 1);
  else unsetenv("WORKSTATION");
  FreshEngine();
  SetRequestedNetworkType(start.type);
  StartNetwork(start.type != 0);
  if (start.goesOnAfterFailure && EngineError() == 10310) ClearEngineStatus();
  if (!EngineOk()) return 1;
  BuildSmallPagestack();
  SendLine(io.report, std::to_string(Net().WSNumber));
  Fileblock* f = nullptr;
  for (;;) {
    const std::string order = ReadLine(io.control);
    if (order.empty()) return 0;
    std::string answer;
    if (order == "open") {
      OpenSharedFileblock(f, store);
    } else if (order == "create") {
      CreateSharedFileblock(f, store, TestRecordLength, 2, TestKeys());
    } else if (order == "lock") {
      TakeFileblockLock(f);
    } else if (order == "readlock") {
      TakeFileblockReadlock(f);
    } else if (order == "end") {
      SharedEndChange(f);
    } else if (order == "abandon") {
      SharedAbandonChange(f);
    } else if (order == "unlock") {
      DropFileblockLock(f);
    } else if (order == "close") {
      CloseSharedFileblock(f);
    } else if (order.rfind("add ", 0) == 0) {
      int32_t r = 0;
      SharedInsertRecord(f, r, TestRecord(order.substr(4)).data());
      if (EngineOk()) SharedKeyInsert(f, 1, r, order.substr(4));
    } else if (order == "count") {
      const int32_t n = SharedKeyCount(f, 1);
      answer = " " + std::to_string(n);
    } else if (order.rfind("find ", 0) == 0) {
      int32_t r = 0;
      SharedKeyFindExact(f, 1, r, order.substr(5));
      answer = " " + std::to_string(r);
    } else {
      return 2;
    }
    SendLine(io.report, std::to_string(EngineError()) + answer);
  }
}

struct Workstation {
  Child child;
  int number = -1;   // the WS number it started with; -1 when the start failed
};

// The parent's ends of the pipes of workstations still running: a new child closes its
// copies, so that closing them in the parent reaches the workstation they belong to.
inline std::vector<int>& ParentPipeEnds() {
  static std::vector<int> ends;
  return ends;
}

inline Workstation StartWorkstation(const WorkstationStart& start, const std::string& store) {
  Workstation w;
  w.child = StartChild([=](ChildIo& io) {
    for (int fd : ParentPipeEnds()) close(fd);
    return CarryOutOrders(io, start, store);
  });
  ParentPipeEnds().push_back(w.child.reportFd);
  ParentPipeEnds().push_back(w.child.controlFd);
  const std::string first = ReadLine(w.child.reportFd);
  if (!first.empty()) w.number = std::stoi(first);
  return w;
}

// Sends the order and returns the answer.
inline std::string Order(Workstation& w, const std::string& order) {
  SendLine(w.child.controlFd, order);
  return ReadLine(w.child.reportFd);
}

inline int Stop(Workstation& w) {
  std::erase(ParentPipeEnds(), w.child.reportFd);
  std::erase(ParentPipeEnds(), w.child.controlFd);
  return WaitChild(w.child);
}

// A store made by a workstation of its own: records with keys K<first> to
// K<first + records - 1> in index 1 under one lock, then closed; the workstation ends.
inline void MakeStoreByWorkstation(const WorkstationStart& start, const std::string& store,
                                   int records, int first) {
  Workstation maker = StartWorkstation(start, store);
  ASSERT_EQ(Order(maker, "create"), "0");
  ASSERT_EQ(Order(maker, "lock"), "0");
  for (int i = 0; i < records; ++i)
    ASSERT_EQ(Order(maker, "add K" + std::to_string(first + i)), "0");
  ASSERT_EQ(Order(maker, "unlock"), "0");
  ASSERT_EQ(Order(maker, "close"), "0");
  ASSERT_EQ(Stop(maker), 0);
}

}  // namespace talwyn::nettest
