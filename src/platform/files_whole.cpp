// Small whole files outside the engine: read in one go, rewritten through a committed
// temporary file so that a full disk or a stop halfway leaves the old file whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace talwyn {
namespace {

int ReadAll(FileHandle handle, std::string& bytes) {
  char chunk[65536];
  for (;;) {
    uint32_t done = 0;
    if (int result = Files().Read(handle, chunk, sizeof chunk, done)) return result;
    if (done == 0) return DosOk;
    bytes.append(chunk, done);
  }
}

// A file we may read but not write (a program file installed by another user): read it
// without taking part in the sharing modes.
int ReadOnlyFile(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return PathError(errno, path);
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      close(fd);
      return ReportFileError(DosErrorForErrno(error), true);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return DosOk;
}

std::string TemporaryNameFor(const std::string& path) {
  static unsigned counter = 0;
  size_t slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "." + name + "." + std::to_string(getpid()) + "." +
         std::to_string(++counter) + ".tmp";
}

}  // namespace

int ReadWholeFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  FileHandle handle = NoHandle;
  int result = Files().Open(path, true, handle);
  if (result == DosAccessDenied) return ReadOnlyFile(path, bytes);
  if (result != DosOk) return result;
  result = ReadAll(handle, bytes);
  Files().Close(handle);
  if (result != DosOk) bytes.clear();
  return result;
}

int WriteWholeFileSafely(const std::string& path, const std::string& bytes, uint32_t mode) {
  std::string temporary = TemporaryNameFor(path);
  FileHandle handle = NoHandle;
  int result = Files().Create(temporary, false, handle);
  if (result != DosOk) return result;
  result = Files().SetMode(temporary, mode);
  size_t written = 0;
  while (result == DosOk && written < bytes.size()) {
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(bytes.size() - written, 1u << 20));
    uint32_t done = 0;
    result = Files().Write(handle, bytes.data() + written, count, done);
    if (result == DosOk && done < count) result = DosDiskFull;   // a short write: disk full
    written += done;
  }
  if (result == DosOk) result = Files().Commit(handle);
  int closed = Files().Close(handle);
  if (result == DosOk) result = closed;
  if (result == DosOk) result = Files().ReplaceFile(temporary, path);
  if (result != DosOk) {
    Files().Delete(temporary);
    return result;
  }
  SyncDirectoryOf(path);
  return DosOk;
}

}  // namespace talwyn
