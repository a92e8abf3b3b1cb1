// The five network drivers, network start and stop, and the critical-error handlers.
#include "net/drivers.h"

#include <signal.h>

#include <string>

#include "net/locking.h"
#include "net/shared.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/netware.h"

namespace talwyn {

namespace {

NetState netState;

// Operations under way; read by the exit step, which an end signal may run at any point.
volatile sig_atomic_t operationDepth = 0;

// --- Region locks through the platform's file layer (types 0, 2, 3 and 4) -----------------
bool FileLockRegion(FileHandle handle, uint32_t offset, uint32_t length) {
  return Files().LockRegion(handle, offset, length) == DosOk;
}
bool FileUnlockRegion(FileHandle handle, uint32_t offset, uint32_t length) {
  return Files().UnlockRegion(handle, offset, length) == DosOk;
}
bool NothingToPrepare(const DosFile&) { return true; }
bool NothingToShutDown() { return true; }

// Types 2, 3 and 4 give the critical-error vector back when they shut down.
bool ShutDownMsNet() {
  if (netState.networkHandlerInstalled) {
    SetCriticalErrorHook(netState.hookBeforeNetwork);
    netState.networkHandlerInstalled = false;
    netState.hookBeforeNetwork = nullptr;
  }
  return true;
}

// --- NetWare physical-record locks (type 1) ------------------------------------------------
bool NovellLockRegion(FileHandle handle, uint32_t offset, uint32_t length) {
  return Shell().LogPhysicalRecord(handle, offset, length);
}
bool NovellUnlockRegion(FileHandle handle, uint32_t offset, uint32_t length) {
  return Shell().ClearPhysicalRecord(handle, offset, length);
}
bool NovellPrepareSharedFile(const DosFile& file) { return Shell().SetShareable(file.name); }

// Single-user operation keeps the same byte-range locks as a network: a program that goes
// on after a failed network start opens its files shared, and must still exclude others.
constexpr NetDriver kSingleUserDriver = {FileLockRegion, FileUnlockRegion, NothingToPrepare,
                                         NothingToShutDown};
constexpr NetDriver kNovellDriver = {NovellLockRegion, NovellUnlockRegion,
                                     NovellPrepareSharedFile, NothingToShutDown};
constexpr NetDriver kMsNetDriver = {FileLockRegion, FileUnlockRegion, NothingToPrepare,
                                    ShutDownMsNet};

void InstallNetworkHandler() {
  if (netState.networkHandlerInstalled) return;
  netState.hookBeforeNetwork = GetCriticalErrorHook();
  SetCriticalErrorHook(NetworkCriticalErrorHandler);
  netState.networkHandlerInstalled = true;
}

// A NetWare-style connection number: 0 when the shell does not answer.
int ConnectionNumber(bool (*call)(int&)) {
  int number = 0;
  if (!call(number)) return 0;
  return number;
}

// The WORKSTATION variable as a workstation number; 0 when it is not a whole number.
int16_t WorkstationVariable() {
  std::string text = GetEnvironment("WORKSTATION");
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty() || text.size() > 5) return 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n > 32767 ? 0 : static_cast<int16_t>(n);
}

bool ValidNetworkNumber(int n) { return n >= 1 && n <= MaxNetworkWorkstations; }

void SetWorkstation(int16_t number, int16_t maxNumber) {
  netState.WSNumber = number;
  netState.MaxWSNumber = maxNumber;
}

// Installs the driver of a type; false (nothing changed) when no valid WS number is found.
bool InstallDriver(uint8_t type) {
  switch (type) {
    case NetSingleUser:
      SetWorkstation(0, 0);
      if (netState.networkHandlerInstalled) ShutDownMsNet();
      netState.Driver = kSingleUserDriver;
      return true;
    case NetNovell: {
      const int number = ConnectionNumber(Shell().ConnectionNumber);
      if (!ValidNetworkNumber(number)) return false;
      int maxConnections = 0;
      int16_t maxNumber = MaxNetworkWorkstations;
      if (Shell().ServerMaxConnections(maxConnections) && maxConnections < maxNumber)
        maxNumber = static_cast<int16_t>(maxConnections);
      // A server claiming fewer connections than this workstation's own number is not
      // believed: the own slot would lie outside the slot area.
      if (maxNumber < number) maxNumber = MaxNetworkWorkstations;
      SetWorkstation(static_cast<int16_t>(number), maxNumber);
      Shell().SetErrorMode(0);
      if (netState.networkHandlerInstalled) ShutDownMsNet();
      netState.Driver = kNovellDriver;
      return true;
    }
    case NetMsNet:
    case NetMsNetMachineName:
    case NetCbis: {
      int number = 0;
      if (type == NetMsNet) {
        number = WorkstationVariable();
      } else if (type == NetMsNetMachineName) {
        // Two host names may hash alike (1 pair in 25), and a number is refused on a store
        // while another desk holds it: WORKSTATION, when it gives one, is the remedy.
        number = WorkstationVariable();
        if (!ValidNetworkNumber(number)) number = MachineNameWSNumber(HostName());
      } else {
        number = ConnectionNumber(Shell().CbisConnectionNumber);
      }
      if (!ValidNetworkNumber(number)) return false;
      SetWorkstation(static_cast<int16_t>(number), MaxNetworkWorkstations);
      InstallNetworkHandler();
      netState.Driver = kMsNetDriver;
      return true;
    }
    default:
      return false;
  }
}

void EngineExitProc() { EngineExitStep(); }

}  // namespace

NetState& Net() { return netState; }

void ResetNetState() {
  if (netState.networkHandlerInstalled) SetCriticalErrorHook(netState.hookBeforeNetwork);
  const bool linked = netState.exitProcLinked;
  netState = NetState{};
  netState.exitProcLinked = linked;
  netState.Driver = kSingleUserDriver;
  Engine().NetworkType = 0;
}

int16_t MachineNameWSNumber(const std::string& name) {
  // DOS gives the machine name as 15 characters padded with blanks.
  std::string trimmed = name.substr(0, 15);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  if (trimmed.find_first_not_of(' ') == std::string::npos) return 0;
  unsigned sum = static_cast<unsigned>(trimmed.size());
  for (unsigned char c : trimmed) sum += c;
  return static_cast<int16_t>(sum % 25 + 1);
}

void NetworkCriticalErrorHandler(int dosError) {
  // Drive not ready comes first here, so while this handler is installed it is reported
  // as a lock violation; sharing and lock conflicts are the "temporary situation" class.
  if (dosError == DosDriveNotReady || dosError == DosSharingViolation ||
      dosError == DosLockViolation) {
    Engine().LockViolationFlag = true;
    return;
  }
  if (netState.hookBeforeNetwork) netState.hookBeforeNetwork(dosError);
}

void StartEngine() {
  if (netState.engineStarted) return;
  netState.engineStarted = true;
  netState.hookBeforeEngine = GetCriticalErrorHook();
  EngineStart();
  netState.Driver = kSingleUserDriver;
  SetWorkstation(0, 0);
  Engine().NetworkType = 0;
  if (!netState.exitProcLinked) {
    netState.exitProcLinked = true;
    AddExitProc(EngineExitProc);
  }
}

NetOperation::NetOperation(Fileblock* f) : fileblock_(operationDepth == 0 ? f : nullptr) {
  if (operationDepth == 0) Engine().DamageMet = false;
  operationDepth = operationDepth + 1;
}
NetOperation::~NetOperation() {
  operationDepth = operationDepth - 1;
  if (fileblock_ && Engine().DamageMet && IsOpenFileblock(fileblock_))
    MarkFileblockDamaged(fileblock_);
}
bool NetOperationUnderWay() { return operationDepth > 0; }

void EngineExitStep() {
  if (!netState.engineStarted) return;
  // An end signal in the middle of an operation or of a change of several calls: notices
  // written now would overwrite the journal of a half-done change, and a close would drop
  // its half-written pages or make the half of it whole. The files are left as a writer
  // that died leaves them; the locks go with the process, and the next workstation to open
  // or lock the Fileblock replays the journal.
  if (!NetOperationUnderWay() && !AnyChangeUnderWay()) {
    DropLocksOfAllFileblocks();
    CloseAllFileblocks();
  }
  if (netState.networkHandlerInstalled) ShutDownMsNet();
  SetCriticalErrorHook(netState.hookBeforeEngine);
  netState.engineStarted = false;
}

void StartNetwork(bool networked) {
  ClearEngineStatus();
  if (!networked) netState.RequestedNetworkType = 0;
  const bool installed = InstallDriver(netState.RequestedNetworkType);
  Engine().NetworkType = netState.RequestedNetworkType;
  if (!installed) {
    SetEngineError(10310);
    return;
  }
  Engine().SingleUserFlag = !networked;
}

void StopNetwork() {
  ClearEngineStatus();
  if (!netState.Driver.ShutDownDriver()) {
    SetEngineError(10315);
    return;
  }
  netState.RequestedNetworkType = 0;
  StartNetwork(false);
}

uint8_t GetRequestedNetworkType() { return netState.RequestedNetworkType; }
void SetRequestedNetworkType(uint8_t type) { netState.RequestedNetworkType = type; }

bool NetLockRegion(FileHandle handle, uint32_t offset, uint32_t length) {
  if (!netState.Driver.LockRegion) netState.Driver = kSingleUserDriver;
  return netState.Driver.LockRegion(handle, offset, length);
}
bool NetUnlockRegion(FileHandle handle, uint32_t offset, uint32_t length) {
  if (!netState.Driver.UnlockRegion) netState.Driver = kSingleUserDriver;
  return netState.Driver.UnlockRegion(handle, offset, length);
}
bool NetPrepareSharedFile(const DosFile& file) {
  if (!netState.Driver.PrepareSharedFile) netState.Driver = kSingleUserDriver;
  return netState.Driver.PrepareSharedFile(file);
}

}  // namespace talwyn
