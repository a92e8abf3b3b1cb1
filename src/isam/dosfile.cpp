// The DOS file layer of the engine over the platform file services.
#include "isam/dosfile.h"

#include <algorithm>
#include <cstring>

#include "isam/fileblock.h"
#include "platform/heap.h"

namespace talwyn {

// Wraps the platform file services so that a failing call ends as one code in the single engine
// status. A wrapper makes its platform call and hands the result to CallFailed, which takes the
// critical-error flags first and then translates the DOS error by function, with 10140 for what
// has no code of its own. Success leaves the status as it was, so a caller that reads EngineOk
// after a chain of calls must have cleared it before the first. The file copy is built from these
// wrappers and reads the status after each step. The name helpers and the code tables at the end
// touch no file.
constinit EngineState TheEngineState;

void ResetEngineState() { Engine() = EngineState{}; }

// A later failure replaces the code of an earlier one, so code that must clean up after an error
// saves the status first. DosErrorCode and DosFunction keep the values of the last 10140 and mean
// nothing beside another code. DamageMet is only ever raised here, so it outlasts a later,
// harmless error.
void SetEngineError(int code) {
  Engine().EngineOk = false;
  Engine().EngineError = static_cast<int16_t>(code);
  if (code == 10010 || code == 10430) Engine().DamageMet = true;
}

// The handler only leaves a mark; the failure itself is raised when the next wrapper reaches
// TakeCriticalError. Other DOS errors pass without a trace here and are reported through the
// return value of the platform call.
void EngineCriticalErrorHandler(int dosError) {
  if (dosError == DosDriveNotReady) Engine().DriveNotReadyFlag = true;
}

void EngineStart() {
  SetCriticalErrorHook(EngineCriticalErrorHandler);
  InitEngine();
}

// The pending state is asked for before the test, not inside it, so it is taken even when the flag
// is already set. Drive not ready wins over a lock violation and clears both flags, so one event
// does not fail the following call as well.
bool TakeCriticalError() {
  EngineState& e = Engine();
  bool pending = TakePendingDriveNotReady();
  if (e.DriveNotReadyFlag || pending) {
    e.DriveNotReadyFlag = false;
    e.LockViolationFlag = false;
    SetEngineError(10110);
    return true;
  }
  if (e.LockViolationFlag) {
    e.LockViolationFlag = false;
    SetEngineError(10140);
    return true;
  }
  return false;
}

namespace {

// A DOS error outside the call's own list: 10140 with the error and the function.
void FailUnexpected(int dosError, uint8_t function) {
  SetEngineError(10140);
  Engine().DosErrorCode = static_cast<uint16_t>(dosError);
  Engine().DosFunction = function;
}

// After a platform call: the critical-error flags first, then the call's own error.
// Returns true when the call failed (and the status says how).
bool CallFailed(int dosError, uint8_t function) {
  // A set flag fails even a call that returned DosOk. That is why the functions that obtain a
  // handle must be ready to close it again after a failure.
  if (TakeCriticalError()) return true;
  if (dosError == DosOk) return false;
  // The same DOS error can give different codes: DosPathNotFound is 9900 when creating but 9903
  // when opening, deleting or renaming. An error not listed under its function leaves the switch
  // and becomes 10140. Close, read, write, seek and the coherence calls share the default branch,
  // where only an invalid handle has its own code, 9904.
  switch (function) {
    case DosFnCreate:
      if (dosError == DosPathNotFound) return SetEngineError(9900), true;
      if (dosError == DosTooManyOpen) return SetEngineError(9901), true;
      break;
    case DosFnOpen:
      if (dosError == DosFileNotFound || dosError == DosPathNotFound)
        return SetEngineError(9903), true;
      if (dosError == DosTooManyOpen) return SetEngineError(9901), true;
      if (dosError == DosInvalidAccess) return SetEngineError(9908), true;
      break;
    case DosFnDelete:
      if (dosError == DosFileNotFound || dosError == DosPathNotFound)
        return SetEngineError(9903), true;
      break;
    case DosFnRename:
      if (dosError == DosFileNotFound || dosError == DosPathNotFound)
        return SetEngineError(9903), true;
      if (dosError == DosNotSameDevice) return SetEngineError(9900), true;
      break;
    default:
      if (dosError == DosInvalidHandle) return SetEngineError(9904), true;
      break;
  }
  FailUnexpected(dosError, function);
  return true;
}

}  // namespace

DosFile DosAssign(const std::string& path) {
  DosFile file;
  file.name = path;
  file.handle = NoHandle;
  return file;
}

// A missing file is an ordinary answer here: the result is false and the status stays untouched.
// Only a critical error both returns false and sets a code, so a caller that must tell the two
// apart looks at EngineOk.
bool DosProbe(DosFile& file) {
  FileFacts facts;
  int error = Files().Facts(file.name, facts);
  if (TakeCriticalError()) return false;
  return error == DosOk;
}

bool DosFileExists(const std::string& path) {
  DosFile file = DosAssign(path);
  return DosProbe(file);
}

void DosCreate(DosFile& file) {
  FileHandle handle = NoHandle;
  int error = Files().Create(file.name, false, handle);
  if (CallFailed(error, DosFnCreate)) {
    // The platform did create the file, but a critical-error flag failed the call. The handle is
    // not yet in the descriptor and would be lost, so it is closed here, directly through the
    // platform, which keeps the code already set.
    if (error == DosOk && handle != NoHandle) Files().Close(handle);
    return;
  }
  file.handle = handle;
}

void DosCreateNew(DosFile& file, bool shared, bool& existed) {
  FileHandle handle = NoHandle;
  int error = Files().CreateNew(file.name, shared, handle);
  // Tested before CallFailed, because DosAlreadyExists is not in its create list and would become
  // 10140. On this way out the critical-error flags are not looked at either and stay set for the
  // next call.
  existed = error == DosAlreadyExists;
  if (existed) return;
  if (CallFailed(error, DosFnCreate)) {
    if (error == DosOk && handle != NoHandle) Files().Close(handle);
    return;
  }
  file.handle = handle;
}

void DosOpen(DosFile& file, bool shared) {
  FileHandle handle = NoHandle;
  int error = Files().Open(file.name, shared, handle);
  if (CallFailed(error, DosFnOpen)) {
    if (error == DosOk && handle != NoHandle) Files().Close(handle);
    return;
  }
  file.handle = handle;
}

// The handle is forgotten only when the close succeeded; after a failure the descriptor still
// holds it.
void DosClose(DosFile& file) {
  int error = Files().Close(file.handle);
  if (CallFailed(error, DosFnClose)) return;
  file.handle = NoHandle;
}

void DosErase(DosFile& file) {
  int error = Files().Delete(file.name);
  CallFailed(error, DosFnDelete);
}

// The descriptor keeps the old path even after success, so a later open or erase through it needs
// the new name assigned first.
void DosRename(DosFile& file, const std::string& newPath) {
  int error = Files().Rename(file.name, newPath);
  CallFailed(error, DosFnRename);
}

namespace {
// The steps of the composite transfers report their own outcome, so a status left false
// by an earlier call does not stop them.
bool SeekTo(DosFile& file, int64_t position) {
  int64_t at = 0;
  // A negative position never reaches the platform; it is recorded as 10140 with the seek
  // function, as if DOS had refused it.
  if (position < 0) {
    FailUnexpected(DosInvalidFunction, DosFnSeek);
    return false;
  }
  int error = Files().Seek(file.handle, position, 0, at);
  return !CallFailed(error, DosFnSeek);
}

// A count above 65535 is refused whole with 9905, whereas DosRead cuts it to 65535. After a short
// read the buffer already holds the bytes that were there, though the call fails with 10070.
bool ReadExact(DosFile& file, void* buffer, uint32_t count) {
  if (count > 65535) {
    SetEngineError(9905);
    return false;
  }
  uint32_t done = 0;
  int error = Files().Read(file.handle, buffer, count, done);
  if (CallFailed(error, DosFnRead)) return false;
  if (done < count) {
    SetEngineError(10070);
    return false;
  }
  return true;
}

bool WriteExact(DosFile& file, const void* buffer, uint32_t count) {
  if (count > 65535) {
    SetEngineError(9906);
    return false;
  }
  uint32_t done = 0;
  int error = Files().Write(file.handle, buffer, count, done);
  if (CallFailed(error, DosFnWrite)) return false;
  if (done < count) {
    SetEngineError(10075);
    return false;
  }
  return true;
}
}  // namespace

void DosSeek(DosFile& file, int64_t position) { SeekTo(file, position); }

void DosSeekEnd(DosFile& file) {
  int64_t at = 0;
  int error = Files().Seek(file.handle, 0, 2, at);
  CallFailed(error, DosFnSeek);
}

// A result of 0 means either the end of the file or a failure; only EngineOk tells which.
uint32_t DosRead(DosFile& file, void* buffer, uint32_t count) {
  if (count > 65535) count = 65535;
  uint32_t done = 0;
  int error = Files().Read(file.handle, buffer, count, done);
  if (CallFailed(error, DosFnRead)) return 0;
  return done;
}

void DosReadExact(DosFile& file, void* buffer, uint32_t count) { ReadExact(file, buffer, count); }

void DosWriteExact(DosFile& file, const void* buffer, uint32_t count) {
  WriteExact(file, buffer, count);
}

// Positioned transfers: one call of the file layer moves the whole count (the 65520-byte
// steps of DOS are a limit of its 16-bit calls), and the file position stays where it was.
namespace {

// Small enough that a step fits the 32-bit count of the file layer. A transfer of 2.5 GiB goes as
// steps of 1, 1 and 0.5 GiB.
constexpr int64_t LargestTransfer = int64_t(1) << 30;   // per call of the file layer

bool PositionValid(int64_t position) {
  if (position >= 0) return true;
  FailUnexpected(DosInvalidFunction, DosFnSeek);
  return false;
}

}  // namespace

void DosReadAt(DosFile& file, int64_t position, int64_t count, void* buffer) {
  if (!PositionValid(position)) return;
  if (count < 0) return SetEngineError(9905);
  auto* at = static_cast<uint8_t*>(buffer);
  // The steps are not undone: when a later one fails, the buffer already holds the data of the
  // earlier ones.
  do {
    const auto step = static_cast<uint32_t>(std::min(count, LargestTransfer));
    uint32_t done = 0;
    const int error = Files().ReadAt(file.handle, position, at, step, done);
    if (CallFailed(error, DosFnRead)) return;
    if (done < step) return SetEngineError(10070);
    at += step;
    position += step;
    count -= step;
  } while (count > 0);
}

// A count of 0 sets the file's length to the position.
void DosWriteAt(DosFile& file, int64_t position, int64_t count, const void* buffer) {
  if (!PositionValid(position)) return;
  if (count < 0) return SetEngineError(9906);
  auto* at = static_cast<const uint8_t*>(buffer);
  // The test stands at the end so that a count of 0 still makes one call, the one that sets the
  // length. A count that is an exact multiple of the step ends at 0 without a further call, so a
  // normal write never cuts the file.
  do {
    const auto step = static_cast<uint32_t>(std::min(count, LargestTransfer));
    uint32_t done = 0;
    const int error = Files().WriteAt(file.handle, position, at, step, done);
    if (CallFailed(error, DosFnWrite)) return;
    if (done < step) return SetEngineError(10075);
    at += step;
    position += step;
    count -= step;
  } while (count > 0);
}

// Writes in steps of at most 65536 bytes: 150000 bytes go as 65536, 65536 and 18928. A count of 0
// passes through to DosWriteAt and sets the file's length to the position.
void DosZeroFill(DosFile& file, int64_t position, int64_t count) {
  static const uint8_t zeros[65536] = {0};
  do {
    const int64_t step = std::min<int64_t>(count, sizeof zeros);
    DosWriteAt(file, position, step, zeros);
    // DosWriteAt reports only through the status, so it must be clear on entry; an old failure
    // would end the fill after its first step.
    if (!Engine().EngineOk) return;
    position += step;
    count -= step;
  } while (count > 0);
}

bool DosFlushWritten(DosFile& file, uint8_t function) {
  return !CallFailed(Files().FlushWritten(file.handle), function);
}

bool DosForgetCached(DosFile& file, bool withLength, uint8_t function) {
  return !CallFailed(Files().ForgetCached(file.handle, withLength), function);
}

// The platform forces the descriptor's data to disk in place; only a lack of handles takes
// the fallback paths that the duplicate-and-close of DOS had.
void DosCommit(DosFile& file, bool& committed, bool shared) {
  committed = false;
  int error = Files().Commit(file.handle);
  if (error == DosOk) {
    committed = true;
    return;
  }
  if (error == DosTooManyOpen) {
    if (shared) {
      SetEngineError(10150);
      return;
    }
    // The file is closed and opened again by name, which gives a new handle at position 0, and
    // committed stays false. The reopening depends on the status, so it must be clear before the
    // call, or the file stays closed.
    DosClose(file);
    if (Engine().EngineOk) DosOpen(file, false);
    return;
  }
  if (error == DosInvalidHandle) {
    SetEngineError(9904);
    return;
  }
  FailUnexpected(error, DosFnDuplicate);
}

int64_t DosFileLength(DosFile& file) {
  FileFacts facts;
  int error = Files().HandleFacts(file.handle, facts);
  if (CallFailed(error, DosFnSeek)) return -1;
  return facts.size;
}

// Only a dot after the last slash counts. For "a.b/c" the result is false although dotPosition is
// 2, so the position may be used only when the result is true. A name that ends in a dot has an
// extension, an empty one.
bool NameHasExtension(const std::string& path, int& dotPosition) {
  size_t dot = path.find_last_of('.');
  dotPosition = dot == std::string::npos ? 0 : static_cast<int>(dot) + 1;
  if (dotPosition == 0) return false;
  return path.find('/', dot) == std::string::npos;
}

std::string WithExtension(const std::string& path, const std::string& extension) {
  int dot = 0;
  // The 1-based position of the dot is also the length of the part up to and including it:
  // "a/b.dat" gives 4, so "a/b." is kept and the new extension follows. "a.b/c" has no extension
  // and gets a dot and the new one appended.
  if (NameHasExtension(path, dot)) return path.substr(0, dot) + extension;
  return path + "." + extension;
}

std::string StripBlanks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// Blanks go first, inside the names too. "A;B;C" gives "A" and "B"; "A" alone gives "A" for both;
// "A;" leaves the second name empty.
void SplitFileblockName(const std::string& name, std::string& first, std::string& second) {
  std::string whole = StripBlanks(name);
  size_t semicolon = whole.find(';');
  if (semicolon == std::string::npos) {
    first = second = whole;
    return;
  }
  first = whole.substr(0, semicolon);
  second = whole.substr(semicolon + 1);
  size_t further = second.find(';');   // a third part is not the index's
  if (further != std::string::npos) second.resize(further);
}

// The source is erased as the very last step, after the copy is written, committed and both files
// are closed, so an earlier failure leaves it in place. A failure during the copying leaves the
// unfinished target on the disk.
void DosCopyFile(const std::string& source, const std::string& target, bool eraseSource) {
  ClearEngineStatus();
  DosFile from = DosAssign(source);
  DosFile to = DosAssign(target);
  DosOpen(from, false);
  if (!Engine().EngineOk) return;
  DosCreate(to);
  if (!Engine().EngineOk) {
    // The close could replace the error that matters to the caller, so the whole state is put back
    // after it. closeBoth does the same, which also means that a failure of those closes is not
    // reported.
    EngineState saved = Engine();
    DosClose(from);
    Engine() = saved;
    return;
  }
  int64_t largest = HeapLargestBlock();
  int64_t size = 0;
  // The buffer is a multiple of 2048: a largest block of 10000 bytes gives 8192, and less than
  // 2048 gives 0 and error 10420. The upper bound, 63488, stays under the 65535 that one DosRead
  // or DosWriteExact accepts, so a full buffer is neither cut nor refused.
  if (largest >= 63488) size = 63488;
  else if (largest >= 2048) size = largest / 2048 * 2048;
  auto closeBoth = [&] {
    EngineState saved = Engine();
    DosClose(from);
    DosClose(to);
    Engine() = saved;
  };
  if (size == 0) {
    closeBoth();
    SetEngineError(10420);
    return;
  }
  auto* buffer = static_cast<uint8_t*>(HeapAllocate(static_cast<size_t>(size)));
  if (!buffer) {
    closeBoth();
    SetEngineError(10420);
    return;
  }
  for (;;) {
    uint32_t got = DosRead(from, buffer, static_cast<uint32_t>(size));
    // The status is tested before the count, because a failed read also returns 0 and would pass
    // for the end of the file. A short read does not end the loop, and a count of 0 never reaches
    // DosWriteExact, where it would truncate.
    if (!Engine().EngineOk) break;
    if (got == 0) break;
    DosWriteExact(to, buffer, got);
    if (!Engine().EngineOk) break;
  }
  HeapFree(buffer, static_cast<size_t>(size));
  if (!Engine().EngineOk) {
    closeBoth();
    return;
  }
  // The copy is on the disk before anything may take the source away.
  bool committed = false;
  DosCommit(to, committed, false);
  if (!Engine().EngineOk) {
    closeBoth();
    return;
  }
  DosClose(from);
  if (!Engine().EngineOk) {
    EngineState saved = Engine();
    DosClose(to);
    Engine() = saved;
    return;
  }
  DosClose(to);
  if (!Engine().EngineOk) return;
  if (eraseSource) DosErase(from);
}

// Asks for one block of that size, not for the total of free memory.
bool HeapHas(int64_t bytes) { return HeapLargestBlock() >= bytes; }

namespace {

struct ErrorTextEntry {
  int low, high;
  const char* text;
};

// Searched from the top, and the first row that contains the code gives the text. Rows are grouped
// by message, not sorted by code, so a new range must not overlap an existing one. Both ends of a
// range belong to it.
const ErrorTextEntry ErrorTexts[] = {
    {9900, 9900, "Invalid path name"},
    {9901, 9901, "Too many open files"},
    {9902, 9902, "Current directory is full"},
    {9903, 9903, "File not found"},
    {9904, 9904, "Invalid file descriptor"},
    {9905, 9905, "Read request exceeds 64K bytes"},
    {9906, 9906, "Write request exceeds 64K bytes"},
    {9907, 9907, "Error returning file size"},
    {9908, 9908, "Invalid file access mode"},
    {10000, 10000, "Pagestack is smaller than MaxHeight"},
    {10001, 10005, "Serious I/O error occurred in save mode"},
    {10010, 10010, "Index file probably corrupt"},
    {10011, 10011, "Specified FileBlock already opened"},
    {10020, 10020, "Record length out of range"},
    {10030, 10030, "Insufficient memory for Fileblock descriptor"},
    {10040, 10040, "Insufficient memory for Fileblock descriptor"},
    {10050, 10050, "Invalid number of keys specified"},
    {10055, 10055, "Key length too long"},
    {10125, 10125, "Key length too long"},
    {10060, 10060, "Too many keys, or file read error"},
    {10070, 10070, "File read error"},
    {10075, 10075, "File write error"},
    {10080, 10080, "Fileblock not open"},
    {10090, 10090, "Insufficient memory to allocate Fileblock"},
    {10100, 10100, "Insufficient memory to allocate Fileblock"},
    {10356, 10356, "Insufficient memory to allocate Fileblock"},
    {10110, 10110, "Drive not ready"},
    {10120, 10120, "KeyLen or PageSize incompatible with Fileblock"},
    {10130, 10130, "Attempt to write to record number 0"},
    {10135, 10135, "Attempt to delete record 0"},
    {10140, 10140, "Unexpected DOS error, probably a lock violation"},
    {10150, 10150, "Out of handles on flush of Net-FileBlock"},
    {10160, 10160, "Fileblock not correctly closed"},
    {10165, 10179, "Invalid key number"},
    {10390, 10396, "Invalid key number"},
    {10180, 10180, "Attempt to repair Fileblock failed"},
    {10190, 10190, "Extend handle function requires DOS 3.3 or later"},
    {10191, 10191, "Insufficient memory for new file handle table"},
    {10192, 10192, "Unable to initialize new file handle table"},
    {10200, 10200, "No matching key found"},
    {10205, 10205, "Data record is locked"},
    {10210, 10210, "No key found and no larger keys available"},
    {10220, 10220, "Key to delete was not found"},
    {10230, 10230, "Cannot add duplicate key"},
    {10240, 10240, "No larger key found"},
    {10250, 10250, "No larger key found"},
    {10245, 10245, "No smaller key found"},
    {10260, 10260, "No smaller key found"},
    {10255, 10255, "Sequential access not allowed"},
    {10265, 10265, "Sequential access not allowed"},
    {10270, 10270, "No matching key and record number found"},
    {10280, 10285, "Index empty"},
    {10301, 10301, "Unable to lock workstation log file"},
    {10302, 10302, "Unable to unlock log file"},
    {10303, 10303, "Out of workstation numbers"},
    {10304, 10304, "Invalid WS number"},
    {10305, 10305, "Workstation number already in use"},
    {10306, 10306, "Fileblock file deleted or replaced"},
    {10310, 10310, "Network initialization error"},
    {10315, 10315, "Network exit error"},
    {10320, 10320, "Error creating Fileblock"},
    {10321, 10321, "Cannot close Fileblock while it is locked"},
    {10322, 10322, "Readlock unlock attempt failed"},
    {10341, 10341, "Readlock unlock attempt failed"},
    {10330, 10330, "Fileblock lock attempt failed"},
    {10332, 10332, "Fileblock readlock attempt failed"},
    {10335, 10335, "Record lock attempt failed"},
    {10340, 10340, "Fileblock unlock attempt failed"},
    {10342, 10342, "Fileblock unlock attempt failed"},
    {10345, 10345, "Record unlock attempt failed"},
    {10355, 10355, "A lock prevents the operation"},
    {10359, 10374, "A lock prevents the operation"},
    {10380, 10389, "A lock prevents the operation"},
    {10357, 10357, "Unable to open dialog file"},
    {10375, 10379, "Fileblock must be locked"},
    {10397, 10397, "Fileblock must be locked"},
    {10398, 10398, "Insufficient memory for linked lock list"},
    {10410, 10410, "Data file not found"},
    {10411, 10411, "Insufficient heap space for work buffers"},
    {10412, 10412, "Record section length exceeds 64K"},
    {10413, 10413, "User aborted fileblock reconstruction"},
    {10420, 10425, "Relative position or scale invalid"},
    {10430, 10430, "Data file or header corrupt"},
};

bool InRange(int code, int low, int high) { return code >= low && code <= high; }

}  // namespace

// A code without a row, 0 among them, gives an empty text.
std::string EngineErrorText(int code) {
  for (const ErrorTextEntry& entry : ErrorTexts)
    if (InRange(code, entry.low, entry.high)) return entry.text;
  return "";
}

// Class 1 gathers mostly searches without a result and files not found, 2 locks and a drive that
// is not ready, 3 the save-mode errors and 4 the remaining listed failures. A code in no list
// gives 99, even when it has a text: 10391 is such a one.
int EngineErrorClassOf(int c) {
  if (c == 0) return 0;
  if (c == 9900 || c == 9903 || InRange(c, 10200, 10299) || c == 10410 || c == 10413) return 1;
  // Must come before the test for class 4, whose range 10010 to 10199 also contains 10110; in the
  // other order a drive that is not ready would be class 4.
  if (c == 10110 || c == 10330 || c == 10332 || c == 10335 || c == 10355 ||
      InRange(c, 10359, 10374) || InRange(c, 10380, 10389) || c == 10397)
    return 2;
  if (InRange(c, 10001, 10009)) return 3;
  if (c == 9901 || c == 9902 || InRange(c, 9904, 9910) || c == 10000 ||
      InRange(c, 10010, 10199) || InRange(c, 10300, 10310) || c == 10315 ||
      InRange(c, 10320, 10322) || InRange(c, 10340, 10342) || c == 10345 || c == 10356 ||
      c == 10357 || InRange(c, 10375, 10379) || c == 10390 || c == 10393 || c == 10396 ||
      c == 10398 || c == 10411 || c == 10412 || c == 10420 || c == 10425 || c == 10430)
    return 4;
  return 99;
}

int EngineErrorClass() { return EngineErrorClassOf(Engine().EngineError); }

}  // namespace talwyn
