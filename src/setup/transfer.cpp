// The move of the system files into the data directory: copy, then delete the source, but
// only once its copy is complete.
#include <algorithm>
#include <string>

#include "config/config.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/screen.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

namespace talwyn {

const std::array<std::string_view, 7> SystemFileNames = {
    "TALWYN.CFG", "TALWYN.EXE",   "TWSETUP.EXE", "MAIL.DAT",
    "MAIL.IDX",   "MAILUSER.DAT", "MAILUSER.IDX"};

namespace {

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A copy that did not happen: said in the transfer window, long enough to be read. The
// source stays where it is.
bool CopyFailed(std::string_view reason, const std::string& path) {
  std::string text = std::string(reason) + BaseName(path);
  text.resize(33, ' ');   // the window's inner row, up to its frame
  GotoXY(3, 2);
  WriteText(text);
  Beep();
  Delay(2500);
  return false;
}

// Where the bytes come from. A file this program may not write (a running program, the
// setup program itself) cannot be opened through the handle layer; it is read whole.
struct CopySource {
  FileHandle handle = NoHandle;
  std::string whole;
  std::size_t taken = 0;
  bool inMemory = false;
};

int OpenSource(const std::string& path, CopySource& source) {
  int error = Files().Open(path, true, source.handle);
  if (error != DosAccessDenied) return error;
  source.inMemory = true;
  return ReadWholeFile(path, source.whole);
}

int ReadSource(CopySource& source, uint8_t* buffer, uint32_t size, uint32_t& got) {
  if (!source.inMemory) return Files().Read(source.handle, buffer, size, got);
  got = static_cast<uint32_t>(std::min<std::size_t>(size, source.whole.size() - source.taken));
  std::copy_n(source.whole.data() + source.taken, got, buffer);
  source.taken += got;
  return DosOk;
}

void CloseSource(CopySource& source) {
  if (source.handle != NoHandle) Files().Close(source.handle);
  source.handle = NoHandle;
}

}  // namespace

bool FileExists(const std::string& name) {
  if (name.empty()) return false;
  FileFacts facts;
  return Files().Facts(name, facts) == DosOk && !facts.isDirectory;
}

bool SameFile(const std::string& a, const std::string& b, int& error) {
  error = 0;
  FileFacts factsA, factsB;
  if (Files().Facts(a, factsA) != DosOk) {
    error = 1;
    return false;
  }
  const int result = Files().Facts(b, factsB);
  if (result == DosFileNotFound) return false;
  if (result != DosOk) {
    error = 2;
    return false;
  }
  return factsA.device == factsB.device && factsA.inode == factsB.inode;
}

bool CopyFileData(const std::string& source, const std::string& destination) {
  const int64_t size = std::min<int64_t>(CopyBufferSize, HeapLargestBlock());
  auto* buffer = size > 0 ? static_cast<uint8_t*>(HeapAllocate(static_cast<std::size_t>(size)))
                          : nullptr;
  if (buffer == nullptr) return CopyFailed("No memory to copy ", source);
  const uint32_t bufferSize = static_cast<uint32_t>(size);
  auto release = [&] { HeapFree(buffer, bufferSize); };

  FileFacts facts;
  CopySource from;
  if (Files().Facts(source, facts) != DosOk || OpenSource(source, from) != DosOk) {
    CloseSource(from);
    release();
    return CopyFailed("Cannot read ", source);
  }
  FileHandle to = NoHandle;
  if (Files().Create(destination, false, to) != DosOk) {
    CloseSource(from);
    release();
    return CopyFailed("Cannot create ", destination);
  }
  Files().SetMode(destination, facts.mode);   // a moved program stays executable

  bool readFailed = false, writeFailed = false;
  for (;;) {
    uint32_t got = 0, put = 0;
    if (ReadSource(from, buffer, bufferSize, got) != DosOk) {
      readFailed = true;
      break;
    }
    const int error = got == 0 ? DosOk : Files().Write(to, buffer, got, put);
    if (put < got && (error == DosOk || error == DosDiskFull)) {
      CloseSource(from);
      Files().Close(to);
      release();
      AbortProgram("Disk full trying to copying from " + source + " to " + destination);
    }
    if (error != DosOk) {
      writeFailed = true;
      break;
    }
    if (got < bufferSize) break;
  }
  // The source goes only when its copy is safely on the disk.
  if (!readFailed && !writeFailed && Files().Commit(to) != DosOk) writeFailed = true;
  CloseSource(from);
  if (Files().Close(to) != DosOk) writeFailed = true;
  release();
  if (readFailed) return CopyFailed("Cannot read ", source);
  if (writeFailed) return CopyFailed("Cannot write ", destination);
  return true;
}

void MoveFile(const std::string& source, const std::string& destination) {
  if (!CopyFileData(source, destination)) return;
  Files().Delete(source);   // a source that stays is no loss: its copy is complete
}

void TransferFile(int& error, std::string_view name) {
  const std::string source = Setup().SourceDirectory + std::string(name);
  const std::string destination = Config().DataDirectory + std::string(name);
  if (!FileExists(source)) return;
  if (SameFile(source, destination, error) || error != 0) return;
  OpenBox(true, 23, 10, 58, 12, 0x4F, 0x4F, "");
  GotoXY(3, 2);
  WriteText("Transferring File: " + std::string(name));
  MoveFile(source, destination);
}

void TransferFiles() {
  int error = 0;
  for (std::string_view name : SystemFileNames) TransferFile(error, name);
}

}  // namespace talwyn
