// The NetWare-style shell seam. This platform has no shell, so the installed table starts as
// the stand-in, whose every call answers "no shell".
#include "platform/netware.h"

namespace talwyn {

namespace {

bool NoConnectionNumber(int& number) { number = 0; return false; }
bool NoServerMaxConnections(int& maxConnections) { maxConnections = 0; return false; }
bool NoBinderyAccessLevel(int& level, uint32_t& objectId) { level = 0; objectId = 0; return false; }
bool NoNodeAddress(uint16_t& cx, uint16_t& bx, uint16_t& ax) { cx = bx = ax = 0; return false; }
bool NoSetErrorMode(int) { return false; }
bool NoLogPhysicalRecord(int, int64_t, int64_t) { return false; }
bool NoClearPhysicalRecord(int, int64_t, int64_t) { return false; }
bool NoSetShareable(const std::string&) { return false; }
bool NoCbisConnectionNumber(int& number) { number = 0; return false; }

const NetWareShell kNoShell = {
    NoConnectionNumber,  NoServerMaxConnections, NoBinderyAccessLevel,
    NoNodeAddress,       NoSetErrorMode,         NoLogPhysicalRecord,
    NoClearPhysicalRecord, NoSetShareable,       NoCbisConnectionNumber,
};

struct ShellState {
  NetWareShell installed = kNoShell;
};
ShellState shellState;

}  // namespace

NetWareShell& Shell() { return shellState.installed; }

const NetWareShell& NoShell() { return kNoShell; }

// Entries a fake leaves empty answer as the stand-in does, so a partial fake is safe.
void InstallShell(const NetWareShell& shell) {
  NetWareShell s = shell;
  if (!s.ConnectionNumber) s.ConnectionNumber = kNoShell.ConnectionNumber;
  if (!s.ServerMaxConnections) s.ServerMaxConnections = kNoShell.ServerMaxConnections;
  if (!s.BinderyAccessLevel) s.BinderyAccessLevel = kNoShell.BinderyAccessLevel;
  if (!s.NodeAddress) s.NodeAddress = kNoShell.NodeAddress;
  if (!s.SetErrorMode) s.SetErrorMode = kNoShell.SetErrorMode;
  if (!s.LogPhysicalRecord) s.LogPhysicalRecord = kNoShell.LogPhysicalRecord;
  if (!s.ClearPhysicalRecord) s.ClearPhysicalRecord = kNoShell.ClearPhysicalRecord;
  if (!s.SetShareable) s.SetShareable = kNoShell.SetShareable;
  if (!s.CbisConnectionNumber) s.CbisConnectionNumber = kNoShell.CbisConnectionNumber;
  shellState.installed = s;
}

}  // namespace talwyn
