// Network drivers and workstation numbers: the network type, this workstation's number, the
// installed driver's four operations (region lock and unlock, preparing a file for shared
// use, shutting down), network start and stop, the engine's start and exit steps, and the
// critical-error handlers that turn drive-not-ready and lock conflicts into engine flags.
#pragma once
#include <cstdint>

#include <string>

#include "isam/dosfile.h"
#include "platform/files.h"

namespace talwyn {

struct Fileblock;

enum NetworkTypeNumber : uint8_t {
  NetSingleUser = 0, NetNovell = 1, NetMsNet = 2, NetMsNetMachineName = 3, NetCbis = 4,
};

constexpr int16_t MaxNetworkWorkstations = 25;

// The installed driver. Each operation answers true on success. Ranges are locked
// exclusively and never waited for; they may lie beyond the end of the file.
struct NetDriver {
  bool (*LockRegion)(FileHandle handle, uint32_t offset, uint32_t length);
  bool (*UnlockRegion)(FileHandle handle, uint32_t offset, uint32_t length);
  bool (*PrepareSharedFile)(const DosFile& file);
  bool (*ShutDownDriver)();
};

// Network state of the program (NetworkType and SingleUserFlag live in the engine's state,
// which the file layer consults).
struct NetState {
  uint8_t RequestedNetworkType = 0;   // setting: the type the application asks for
  int16_t WSNumber = 0;               // 0 single user, 1..25 on a network
  int16_t MaxWSNumber = 0;            // every dialog file has MaxWSNumber + 1 slots
  NetDriver Driver{};                 // the installed driver
  // Lock settings: attempts to lock the slot area, and turns of an empty loop after each
  // failed attempt. The mail program sets 1 and 0.
  uint16_t MaxLockTries = 20;
  uint32_t LockPause = 0;
  bool engineStarted = false;
  bool exitProcLinked = false;        // the exit step is linked once per program
  CriticalErrorHook hookBeforeEngine = nullptr;   // restored by the exit step
  CriticalErrorHook hookBeforeNetwork = nullptr;  // restored by the network driver's shut-down
  bool networkHandlerInstalled = false;
};
NetState& Net();
// Tests: back to the state before engine start (settings at their defaults, the network
// handler removed); StartEngine may then run again.
void ResetNetState();

// Engine start: the engine's own start (base critical-error handler, InitEngine), the
// single-user driver, and the exit step linked into the program's exit procedures. Runs
// once; later calls do nothing.
void StartEngine();
// Engine exit step: drops every lock, closes every Fileblock, gives back the critical-error
// hook that was current before engine start. Registered by StartEngine with AddExitProc.
// Run by an end signal in the middle of a network-layer operation it leaves the files as
// they are (see NetOperation).
void EngineExitStep();

// Marks a network-layer operation under way, for as long as the object lives. Every public
// lock, open, close and Shared... operation holds one. An operation on an open Fileblock
// names it: when the outermost such operation met damage (10010 or 10430, also where a
// rollback then reported another code), the Fileblock is marked for the rebuild
// (MarkFileblockDamaged) before the operation returns.
struct NetOperation {
  explicit NetOperation(Fileblock* f = nullptr);
  ~NetOperation();
  NetOperation(const NetOperation&) = delete;
  NetOperation& operator=(const NetOperation&) = delete;

 private:
  Fileblock* fileblock_;
};
bool NetOperationUnderWay();

// Network start and stop (status in EngineOk / EngineError: 10310, 10315).
void StartNetwork(bool networked);
void StopNetwork();
uint8_t GetRequestedNetworkType();
void SetRequestedNetworkType(uint8_t type);

// The driver operations of the installed driver (what the lock protocol calls).
bool NetLockRegion(FileHandle handle, uint32_t offset, uint32_t length);
bool NetUnlockRegion(FileHandle handle, uint32_t offset, uint32_t length);
bool NetPrepareSharedFile(const DosFile& file);

// The WS number type 3 derives from a machine name: (n + sum of codes) mod 25 + 1 of the
// name without trailing blanks; 0 when the name is blank throughout.
int16_t MachineNameWSNumber(const std::string& name);

// The network critical-error handler of types 2, 3 and 4 (installed through
// SetCriticalErrorHook in front of the engine's base handler): drive not ready and lock or
// sharing conflicts set LockViolationFlag; anything else is passed on.
void NetworkCriticalErrorHandler(int dosError);

}  // namespace talwyn
