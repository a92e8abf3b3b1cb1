// The program-file patcher: the search from the end, the write through a copy that replaces
// the original, and the date stamps of the close.
#include "config/patchfile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/heap.h"
#include "platform/machine.h"

namespace talwyn {

namespace {

// The copy stays in the original's directory, because a rename can replace a file only within one
// file system. "bin/TALWYN.EXE" gives "bin/.TALWYN.EXE.patch", and a name without a slash gives
// ".TALWYN.EXE.patch".
std::string WorkingNameFor(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "." + name + ".patch";
}

// The copy gets every byte and the permission bits of the original.
int MakeWorkingCopy(const std::string& original, const std::string& copy, FileHandle& handle) {
  FileFacts facts;
  if (int error = Files().Facts(original, facts)) return error;
  if (facts.isDirectory) return DosAccessDenied;
  // A file nobody may write is refused as an open for writing would be, even though the
  // copy could be renamed over it.
  if ((facts.mode & 0222) == 0) return DosAccessDenied;
  std::string bytes;
  if (int error = ReadWholeFile(original, bytes)) return error;

  // Up to here a failure leaves nothing to undo. Once the copy exists, later errors go through the
  // cleanup at the end.
  if (int error = Files().Create(copy, false, handle)) return error;
  int error = Files().SetMode(copy, facts.mode);
  std::size_t written = 0;
  // Writes pieces of at most 1 MiB, so 2.5 MiB takes three rounds. A short write counts as a full
  // disk and ends the loop, which could otherwise spin on writes of 0 bytes. An empty original
  // skips the loop and gives an empty copy.
  while (error == DosOk && written < bytes.size()) {
    const uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(bytes.size() - written,
                                                                       1u << 20));
    uint32_t done = 0;
    error = Files().Write(handle, bytes.data() + written, count, done);
    if (error == DosOk && done < count) error = DosDiskFull;
    written += done;
  }
  if (error != DosOk) {
    Files().Close(handle);
    handle = NoHandle;
    Files().Delete(copy);
  }
  return error;
}

}  // namespace

// Years are clamped to 1980 to 2107, the range of the 7-bit field; the other parts are masked to
// their width, not checked. The time 15:30:45 packs as 15 * 2048 + 30 * 32 + 22 = 31702, and
// unpacks as 15:30:44 because seconds are halved.
uint32_t PackDosDateTime(int year, int month, int day, int hour, int minute, int second) {
  const uint32_t date = (static_cast<uint32_t>(std::clamp(year - 1980, 0, 127)) << 9) |
                        (static_cast<uint32_t>(month & 15) << 5) |
                        static_cast<uint32_t>(day & 31);
  const uint32_t time = (static_cast<uint32_t>(hour & 31) << 11) |
                        (static_cast<uint32_t>(minute & 63) << 5) |
                        static_cast<uint32_t>((second / 2) & 31);
  return (date << 16) | time;
}

void UnpackDosDateTime(uint32_t packed, int& year, int& month, int& day, int& hour,
                       int& minute, int& second) {
  const uint32_t date = packed >> 16, time = packed & 0xFFFF;
  year = 1980 + static_cast<int>(date >> 9);
  month = static_cast<int>((date >> 5) & 15);
  day = static_cast<int>(date & 31);
  hour = static_cast<int>(time >> 11);
  minute = static_cast<int>((time >> 5) & 63);
  second = static_cast<int>(time & 31) * 2;
}

uint32_t FileDosDateTime(const std::string& path) {
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(path, ec);
  if (ec) return 0;
  // The file clock may count from another epoch and in finer steps than the system clock, so the
  // stamp is converted and then cut to the system clock's duration.
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(stamp)));
  const std::tm* local = std::localtime(&t);
  if (local == nullptr) return 0;
  return PackDosDateTime(local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
                         local->tm_hour, local->tm_min, local->tm_sec);
}

bool SetFileDosDateTime(const std::string& path, uint32_t packed) {
  std::tm local{};
  // Fills the tm fields with the full year and a month from 1, which the next lines shift to what
  // mktime expects: years since 1900 and months from 0.
  UnpackDosDateTime(packed, local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec);
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // A negative value lets mktime work out whether daylight saving time applies at that local time.
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return false;
  std::error_code ec;
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)), ec);
  return !ec;
}

PatchFile* PatchFile::Open(const std::string& fileName, uint8_t stampMode, uint16_t bufferSize,
                           int& error) {
  // Set in advance for both early returns, the buffer size that is too small and the failed
  // allocation. MakeWorkingCopy then overwrites it, with DosOk on success.
  error = PatchNoMemory;
  if (bufferSize < PatchMinBufferSize) return nullptr;
  auto* buffer = static_cast<uint8_t*>(HeapAllocate(bufferSize));
  if (buffer == nullptr) return nullptr;

  const std::string working = WorkingNameFor(fileName);
  FileHandle handle = NoHandle;
  error = MakeWorkingCopy(fileName, working, handle);
  if (error != DosOk) {
    HeapFree(buffer, bufferSize);
    return nullptr;
  }
  auto* patch = new PatchFile;
  patch->File = handle;
  // Read from the original, before any write can replace it; the copy has a modification time of
  // its own.
  patch->OpenedStamp = FileDosDateTime(fileName);
  patch->BufferSize = bufferSize;
  patch->StampMode = stampMode;
  patch->Buffer = buffer;
  patch->FileName = fileName;
  patch->WorkingName = working;
  return patch;
}

bool PatchFile::FindFromEnd(const uint8_t* pattern, uint16_t patternLength) {
  // A pattern as long as the buffer would make step 0, and the windows would stop moving towards
  // the beginning.
  if (patternLength == 0 || patternLength >= BufferSize) return false;
  int64_t size = 0;
  if (int error = Files().Seek(File, 0, 2, size)) {
    Status = static_cast<uint16_t>(PatchIoErrorBase + error);
    return false;
  }
  // With a buffer of 4096, a pattern of 7 and a file of 10000 bytes, step is 4089. The windows
  // start at 5904, 1815 and 0, and the last one holds 1822 bytes: 1815 fresh ones and 7 carried
  // over.
  const int64_t step = BufferSize - patternLength;
  int64_t start = std::max<int64_t>(0, size - BufferSize);
  int64_t length = size - start;
  int64_t fresh = length;   // bytes of the window still to be read, at its beginning
  for (;;) {
    int64_t position = 0;
    uint32_t done = 0;
    int error = Files().Seek(File, start, 0, position);
    if (error == DosOk) error = Files().Read(File, Buffer, static_cast<uint32_t>(fresh), done);
    if (error == DosOk && done < fresh) error = DosGeneralFailure;   // the file shrank
    if (error != DosOk) {
      Status = static_cast<uint16_t>(PatchIoErrorBase + error);
      return false;
    }
    // A window shorter than the pattern runs no round, so a file that is too small ends as not
    // found.
    for (int64_t at = 0; at + patternLength <= length; ++at) {
      if (std::memcmp(Buffer + at, pattern, patternLength) == 0) {
        FoundAt = static_cast<int32_t>(start + at);
        return true;
      }
    }
    // Not found leaves Status as it was; a failed seek or read sets it. That is how a caller can
    // tell the two false results apart.
    if (start == 0) return false;
    // The next window ends patternLength bytes into this one: those bytes move to its end.
    const int64_t next = std::max<int64_t>(0, start - step);
    fresh = start - next;
    // Must come before the next read, which overwrites the front of the buffer. Near the beginning
    // of the file fresh can be smaller than the pattern, so the two ranges may overlap and memmove
    // is needed.
    std::memmove(Buffer + fresh, Buffer, patternLength);
    length = fresh + patternLength;
    start = next;
  }
}

int32_t PatchFile::FoundPosition() const { return Status == 0 ? FoundAt : 0; }

// Each step runs only if the one before succeeded. The commit precedes the rename, so the copy
// takes the original's name only after its bytes were committed. Later calls skip the rename and
// write through the same handle.
void PatchFile::WriteAt(int32_t position, const uint8_t* data, uint16_t count) {
  int64_t at = 0;
  uint32_t done = 0;
  int error = Files().Seek(File, position, 0, at);
  if (error == DosOk) error = Files().Write(File, data, count, done);
  if (error == DosOk && done < count) error = DosDiskFull;
  if (error == DosOk) error = Files().Commit(File);
  if (error == DosOk && !Replaced) {
    error = Files().ReplaceFile(WorkingName, FileName);
    if (error == DosOk) Replaced = true;
  }
  // A success does not clear an earlier error; that stays until TakeStatus, and FoundPosition
  // gives 0 meanwhile.
  if (error != DosOk) Status = static_cast<uint16_t>(PatchIoErrorBase + error);
}

uint16_t PatchFile::TakeStatus() {
  const uint16_t status = Status;
  Status = 0;
  return status;
}

PatchFile::~PatchFile() {
  HeapFree(Buffer, BufferSize);
  Buffer = nullptr;
  Status = static_cast<uint16_t>(Files().Close(File));
  File = NoHandle;
  // Without a successful first write the original was not touched, so the copy goes and no stamp
  // is applied.
  if (!Replaced) {
    Files().Delete(WorkingName);
    return;
  }
  if (StampMode == StampRestore) {
    // Runs after the close, so the handle's own writes cannot change the time again. The restored
    // time has even seconds, as the packed form keeps 2-second steps.
    SetFileDosDateTime(FileName, OpenedStamp);
  } else if (StampMode == StampToday) {
    const DosDate today = GetDate();
    // The high word is today's date and the low word the time of day from opening. The zeros
    // passed as time are masked away.
    SetFileDosDateTime(FileName, (PackDosDateTime(today.year, today.month, today.day, 0, 0, 0) &
                                  0xFFFF0000u) |
                                     (OpenedStamp & 0xFFFFu));
  }
}

}  // namespace talwyn
