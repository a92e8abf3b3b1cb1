// The engine's DOS file layer and status: DosFile handles over the platform file services,
// the engine status (EngineOk, EngineError, DosErrorCode, DosFunction), the critical-error
// flags, the error texts and classes, Fileblock name helpers, file copy and HeapHas.
// Every failing call leaves EngineOk false with a code of the engine's table; successful
// low-level calls leave the status alone, so callers chain them after ClearEngineStatus.
#pragma once
#include <cstdint>
#include <string>

#include "platform/files.h"

namespace talwyn {

// DOS function numbers recorded in DosFunction with code 10140.
enum DosFunctionNumber : uint8_t {
  DosFnCreate = 0x3C, DosFnOpen = 0x3D, DosFnClose = 0x3E, DosFnRead = 0x3F,
  DosFnWrite = 0x40, DosFnDelete = 0x41, DosFnSeek = 0x42, DosFnDuplicate = 0x45,
  DosFnRename = 0x56,
};

// A DOS file: the handle (-1 while closed) and the whole path (never cut).
struct DosFile {
  FileHandle handle = NoHandle;
  std::string name;
};

// Engine-wide status and flags (one instance for the program).
struct EngineState {
  bool EngineOk = true;
  int16_t EngineError = 0;
  uint16_t DosErrorCode = 0;   // DOS error of the last 10140
  uint8_t DosFunction = 0;     // function of that call
  // Set by the critical-error handlers, read and cleared by the file layer.
  bool DriveNotReadyFlag = false;
  bool LockViolationFlag = false;
  // Set by the network layer's start: the type recorded by the last driver installation
  // and whether the last start asked for single-user operation.
  uint8_t NetworkType = 0;
  bool SingleUserFlag = false;
  // Set by every failure with 10010 or 10430 (the files break what a sound Fileblock
  // promises), never cleared by ClearEngineStatus: the network layer clears it before an
  // operation and marks the Fileblock when the operation met it.
  bool DamageMet = false;
  // Extensions the engine appends (string[3] settings).
  std::string DataExtension = "DAT";
  std::string IndexExtension = "IDX";
  std::string DialogExtension = "DIA";
  std::string SaveExtension = "SAV";
  std::string MessageExtension = "MSG";
};
// Read and cleared on every step and page fetch: inline, over one instance set up before
// any code runs (constant initialisation).
extern EngineState TheEngineState;
inline EngineState& Engine() { return TheEngineState; }
void ResetEngineState();   // tests: everything back to its initial value

inline bool EngineOk() { return Engine().EngineOk; }
inline int16_t EngineError() { return Engine().EngineError; }

// Fails the current call: EngineOk false with the code (DosErrorCode untouched).
void SetEngineError(int code);

// The base critical-error handler: drive not ready sets DriveNotReadyFlag.
void EngineCriticalErrorHandler(int dosError);
// Engine start: installs the base handler through SetCriticalErrorHook and runs InitEngine.
void EngineStart();

inline void ClearEngineStatus() {
  EngineState& e = Engine();
  e.EngineOk = true;
  e.EngineError = 0;
  e.LockViolationFlag = false;
  e.DriveNotReadyFlag = false;
}
bool TakeCriticalError();

DosFile DosAssign(const std::string& path);
bool DosProbe(DosFile& file);
bool DosFileExists(const std::string& path);
void DosCreate(DosFile& file);
// Creates the file only when its name is free, opened with the sharing mode; existed is
// true (status untouched, no handle) when the name was taken.
void DosCreateNew(DosFile& file, bool shared, bool& existed);
void DosOpen(DosFile& file, bool shared);
void DosClose(DosFile& file);
void DosErase(DosFile& file);
void DosRename(DosFile& file, const std::string& newPath);
void DosSeek(DosFile& file, int64_t position);
void DosSeekEnd(DosFile& file);
// One read of at most 65535 bytes; the count read (0 on failure).
uint32_t DosRead(DosFile& file, void* buffer, uint32_t count);
void DosReadExact(DosFile& file, void* buffer, uint32_t count);     // short: 10070
void DosWriteExact(DosFile& file, const void* buffer, uint32_t count);  // short: 10075; 0 truncates
// Transfers at a position, the whole count at once; the file position does not move (a
// caller that goes on at the file position seeks first). Short: 10070 / 10075. A count of
// 0 for DosWriteAt sets the file's length there. On a file opened shared a range another
// open holds locked fails (10140) before anything moves.
void DosReadAt(DosFile& file, int64_t position, int64_t count, void* buffer);
void DosWriteAt(DosFile& file, int64_t position, int64_t count, const void* buffer);
void DosZeroFill(DosFile& file, int64_t position, int64_t count);
// Forces the file to disk, staying open at its position. Without a spare handle: shared
// fails with 10150, unshared closes and reopens (position 0).
void DosCommit(DosFile& file, bool& committed, bool shared);
// The coherence steps of a file on a network file system (nothing on a local disk): what
// this workstation wrote handed to the server, or the client's cached pages (and length)
// forgotten. A failure is recorded as one of the DOS function given (9904, else 10140).
bool DosFlushWritten(DosFile& file, uint8_t function);
bool DosForgetCached(DosFile& file, bool withLength, uint8_t function);
// The length of an open file (-1 and 10140 on failure).
int64_t DosFileLength(DosFile& file);

bool NameHasExtension(const std::string& path, int& dotPosition);   // 1-based, 0 if none
std::string WithExtension(const std::string& path, const std::string& extension);
std::string StripBlanks(const std::string& text);
void SplitFileblockName(const std::string& name, std::string& first, std::string& second);
void DosCopyFile(const std::string& source, const std::string& target, bool eraseSource);

bool HeapHas(int64_t bytes);

std::string EngineErrorText(int code);
int EngineErrorClass();
int EngineErrorClassOf(int code);

}  // namespace talwyn
