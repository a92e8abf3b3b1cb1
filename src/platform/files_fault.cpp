// The fault-injecting file table: counts the calls that go through to the POSIX table and
// fails the chosen ones. With holdUncommitted it also plays a machine that stops: a file's
// writes since its last Commit live only in memory (a copy of the whole file, which reads
// see) until Commit puts them on the disk or DropUncommitted forgets them. A power loss
// keeps, for every such file, both images: the disk's (its last commit) and the memory's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace talwyn {
namespace {

using FileKey = std::pair<uint64_t, uint64_t>;   // device, inode

struct HeldFile {
  std::string bytes;   // what the file holds as far as its readers know
  std::string path;    // where to put it when the plan is removed
};

struct FaultState {
  bool installed = false;
  FaultPlan plan;
  int writes = 0, reads = 0, transfers = 0, commits = 0, locks = 0;
  bool injected = false;
  std::map<FileKey, HeldFile> held;
  bool powerLost = false;
  std::vector<PowerLossFile> lost;   // the files' two images at the power loss
};
FaultState fault;

const FileServices& Posix() { return PosixFiles(); }

bool KeyOfHandle(FileHandle handle, FileKey& key) {
  struct stat st {};
  if (!FindOpenFile(handle) || fstat(handle, &st) != 0) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

bool KeyOfPath(const std::string& path, FileKey& key) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

HeldFile* HeldForHandle(FileHandle handle) {
  FileKey key;
  if (fault.held.empty() || !KeyOfHandle(handle, key)) return nullptr;
  auto found = fault.held.find(key);
  return found == fault.held.end() ? nullptr : &found->second;
}

// Puts the held bytes into the file behind fd: the whole image, then its length.
int WriteHeld(int fd, const HeldFile& file) {
  size_t done = 0;
  while (done < file.bytes.size()) {
    ssize_t put = pwrite(fd, file.bytes.data() + done, file.bytes.size() - done,
                         static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return ReportFileError(put < 0 ? DosErrorForErrno(errno) : DosDiskFull, true);
    done += static_cast<size_t>(put);
  }
  if (ftruncate(fd, static_cast<off_t>(file.bytes.size())) != 0)
    return ReportFileError(DosErrorForErrno(errno), true);
  ForgetViewLengths();   // the file changed behind its handles
  return DosOk;
}

// Writes every held file back through its path (the plan goes, the machine kept running).
void ReleaseAllHeld() {
  for (auto& [key, file] : fault.held) {
    int fd = open(file.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && FileKey{st.st_dev, st.st_ino} == key) WriteHeld(fd, file);
    close(fd);   // another descriptor of the file: its open's locks stay
  }
  fault.held.clear();
}

int Inject(int dosError, bool readOrWrite) {
  fault.injected = true;
  return ReportFileError(dosError, readOrWrite);
}

// The bytes the disk holds for a path (the file's last commit while its writes are held).
std::string DiskBytes(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return bytes;
  char chunk[65536];
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
    at += got;
  }
  close(fd);
  return bytes;
}

// The machine stops: the images are kept, the held writes never reach the disk.
void StopMachine() {
  fault.injected = true;
  fault.powerLost = true;
  fault.lost.clear();
  for (auto& [key, file] : fault.held) {
    PowerLossFile image{file.path, DiskBytes(file.path), file.bytes};
    if (image.committed != image.current) fault.lost.push_back(std::move(image));
  }
  fault.held.clear();
}

// After a power loss nothing reaches the disk.
int Dead() { return DosDiskFull; }

// The held image read or written at a position; the file position is not moved here.
int HeldReadFrom(FileHandle handle, HeldFile& file, int64_t position, void* buffer,
                 uint32_t count, uint32_t& done) {
  if (int result = CheckRegionFree(handle, position, count)) return result;
  size_t size = file.bytes.size();
  size_t at = static_cast<size_t>(position);
  uint32_t available = at >= size ? 0 : static_cast<uint32_t>(std::min<size_t>(count, size - at));
  if (available > 0) std::memcpy(buffer, file.bytes.data() + at, available);
  done = available;
  return DosOk;
}

int HeldWriteTo(FileHandle handle, int64_t position, const void* buffer, uint32_t count,
                uint32_t& done) {
  FileKey key;
  if (!KeyOfHandle(handle, key)) return DosInvalidHandle;
  if (int result = CheckRegionFree(handle, position, count)) return result;
  auto found = fault.held.find(key);
  if (found == fault.held.end()) {
    HeldFile file;
    file.path = FindOpenFile(handle)->path;
    char chunk[65536];
    for (off_t at = 0;;) {
      ssize_t got = pread(handle, chunk, sizeof chunk, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ReportFileError(DosErrorForErrno(errno), true);
      if (got == 0) break;
      file.bytes.append(chunk, static_cast<size_t>(got));
      at += got;
    }
    found = fault.held.emplace(key, std::move(file)).first;
  }
  std::string& bytes = found->second.bytes;
  size_t at = static_cast<size_t>(position);
  if (count == 0) {
    bytes.resize(at);
  } else {
    if (at + count > bytes.size()) bytes.resize(at + count);
    std::memcpy(bytes.data() + at, buffer, count);
  }
  done = count;
  return DosOk;
}

int HeldRead(FileHandle handle, HeldFile& file, void* buffer, uint32_t count, uint32_t& done) {
  off_t position = lseek(handle, 0, SEEK_CUR);
  if (position < 0) return ReportFileError(DosErrorForErrno(errno), false);
  if (int result = HeldReadFrom(handle, file, position, buffer, count, done)) return result;
  lseek(handle, position + done, SEEK_SET);
  return DosOk;
}

int HeldWrite(FileHandle handle, const void* buffer, uint32_t count, uint32_t& done) {
  off_t position = lseek(handle, 0, SEEK_CUR);
  if (position < 0) return ReportFileError(DosErrorForErrno(errno), false);
  if (int result = HeldWriteTo(handle, position, buffer, count, done)) return result;
  lseek(handle, position + count, SEEK_SET);
  return DosOk;
}

int FaultCreate(const std::string& path, bool shared, FileHandle& handle) {
  if (fault.powerLost) {
    handle = NoHandle;
    return Dead();
  }
  int result = Posix().Create(path, shared, handle);
  FileKey key;
  if (result == DosOk && KeyOfHandle(handle, key)) fault.held.erase(key);   // truncated on disk
  return result;
}

// Reads and writes, at the file position or at a position given, are counted and failed
// alike: a positioned transfer is one read or write of the plan.
int ReadFault() {
  ++fault.reads;
  ++fault.transfers;
  if (fault.transfers == fault.plan.driveNotReadyNumber) return Inject(DosDriveNotReady, true);
  if (fault.reads == fault.plan.failReadNumber) return Inject(fault.plan.readError, true);
  return DosOk;
}

// A write's fault, or -1 to go on moving `moved` bytes (half of them for a short write).
int WriteFault(uint32_t count, uint32_t& moved) {
  ++fault.writes;
  ++fault.transfers;
  if (fault.transfers == fault.plan.driveNotReadyNumber) return Inject(DosDriveNotReady, true);
  if (!fault.powerLost && fault.writes == fault.plan.powerLossWriteNumber &&
      fault.plan.holdUncommitted)
    StopMachine();
  if (fault.powerLost) return Dead();
  bool failing = fault.writes == fault.plan.failWriteNumber ||
                 (fault.plan.failAllAfterFirst && fault.injected);
  if (failing)
    return Inject(fault.plan.writeError, true);
  moved = count;
  if (fault.writes == fault.plan.shortWriteNumber) {
    fault.injected = true;
    moved = count / 2;
    if (moved == 0) return DosOk;   // half of one byte: nothing, and no truncation
  }
  return -1;
}

int FaultRead(FileHandle handle, void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  if (int result = ReadFault()) return result;
  if (HeldFile* file = HeldForHandle(handle)) return HeldRead(handle, *file, buffer, count, done);
  return Posix().Read(handle, buffer, count, done);
}

int FaultReadAt(FileHandle handle, int64_t position, void* buffer, uint32_t count,
                uint32_t& done) {
  done = 0;
  if (int result = ReadFault()) return result;
  if (HeldFile* file = HeldForHandle(handle))
    return HeldReadFrom(handle, *file, position, buffer, count, done);
  return Posix().ReadAt(handle, position, buffer, count, done);
}

int FaultWrite(FileHandle handle, const void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  uint32_t moved = 0;
  if (int result = WriteFault(count, moved); result >= 0) return result;
  if (fault.plan.holdUncommitted && FindOpenFile(handle))
    return HeldWrite(handle, buffer, moved, done);
  return Posix().Write(handle, buffer, moved, done);
}

int FaultWriteAt(FileHandle handle, int64_t position, const void* buffer, uint32_t count,
                 uint32_t& done) {
  done = 0;
  uint32_t moved = 0;
  if (int result = WriteFault(count, moved); result >= 0) return result;
  if (fault.plan.holdUncommitted && FindOpenFile(handle))
    return HeldWriteTo(handle, position, buffer, moved, done);
  return Posix().WriteAt(handle, position, buffer, moved, done);
}

int FaultSeek(FileHandle handle, int64_t offset, int whence, int64_t& position) {
  if (whence == 2) {
    if (HeldFile* file = HeldForHandle(handle))
      return Posix().Seek(handle, static_cast<int64_t>(file->bytes.size()) + offset, 0, position);
  }
  return Posix().Seek(handle, offset, whence, position);
}

int FaultCommit(FileHandle handle) {
  ++fault.commits;
  if (fault.powerLost) return Dead();
  if (fault.commits == fault.plan.failCommitNumber) return Inject(fault.plan.commitError, false);
  FileKey key;
  if (!fault.held.empty() && KeyOfHandle(handle, key)) {
    auto found = fault.held.find(key);
    if (found != fault.held.end()) {
      if (int result = WriteHeld(handle, found->second)) return result;
      fault.held.erase(found);
    }
  }
  return Posix().Commit(handle);
}

int FaultDelete(const std::string& path) {
  if (fault.powerLost) return Dead();
  FileKey key;
  bool known = KeyOfPath(path, key);
  int result = Posix().Delete(path);
  if (result == DosOk && known) fault.held.erase(key);
  return result;
}

int FaultRename(const std::string& from, const std::string& to) {
  if (fault.powerLost) return Dead();
  FileKey key;
  bool known = KeyOfPath(from, key);
  int result = Posix().Rename(from, to);
  if (result == DosOk && known) {
    auto found = fault.held.find(key);
    if (found != fault.held.end()) found->second.path = to;
  }
  return result;
}

int FaultReplaceFile(const std::string& from, const std::string& to) {
  if (fault.powerLost) return Dead();
  FileKey fromKey, toKey;
  bool fromKnown = KeyOfPath(from, fromKey);
  bool toKnown = KeyOfPath(to, toKey);
  int result = Posix().ReplaceFile(from, to);
  if (result == DosOk) {
    if (toKnown && !(fromKnown && fromKey == toKey)) fault.held.erase(toKey);
    if (fromKnown) {
      auto found = fault.held.find(fromKey);
      if (found != fault.held.end()) found->second.path = to;
    }
  }
  return result;
}

int FaultLockRegion(FileHandle handle, int64_t start, int64_t length) {
  ++fault.locks;
  if (fault.locks == fault.plan.failLockNumber) {
    fault.injected = true;
    return DosLockViolation;
  }
  return Posix().LockRegion(handle, start, length);
}

int FaultFacts(const std::string& path, FileFacts& facts) {
  int result = Posix().Facts(path, facts);
  auto found = fault.held.find({facts.device, facts.inode});
  if (result == DosOk && found != fault.held.end())
    facts.size = static_cast<int64_t>(found->second.bytes.size());
  return result;
}

int FaultHandleFacts(FileHandle handle, FileFacts& facts) {
  int result = Posix().HandleFacts(handle, facts);
  auto found = fault.held.find({facts.device, facts.inode});
  if (result == DosOk && found != fault.held.end())
    facts.size = static_cast<int64_t>(found->second.bytes.size());
  return result;
}

FileServices FaultTable() {
  FileServices table = PosixFiles();
  table.Create = FaultCreate;
  table.Read = FaultRead;
  table.Write = FaultWrite;
  table.ReadAt = FaultReadAt;
  table.WriteAt = FaultWriteAt;
  table.Seek = FaultSeek;
  table.Commit = FaultCommit;
  table.Delete = FaultDelete;
  table.Rename = FaultRename;
  table.ReplaceFile = FaultReplaceFile;
  table.LockRegion = FaultLockRegion;
  table.Facts = FaultFacts;
  table.HandleFacts = FaultHandleFacts;
  return table;
}

}  // namespace

void InstallFaultFiles(const FaultPlan& plan) {
  ReleaseAllHeld();
  fault = FaultState{};
  fault.installed = true;
  fault.plan = plan;
  InstallFileServices(FaultTable());
}

void RemoveFaultFiles() {
  ReleaseAllHeld();
  bool wasInstalled = fault.installed;
  fault = FaultState{};
  if (wasInstalled) InstallFileServices(PosixFiles());
}

int FaultWritesSeen() { return fault.writes; }
int FaultReadsSeen() { return fault.reads; }
bool FaultInjected() { return fault.injected; }
void DropUncommitted() { fault.held.clear(); }

void PowerLossNow() {
  if (!fault.powerLost) StopMachine();
}
bool PowerLost() { return fault.powerLost; }
const std::vector<PowerLossFile>& PowerLossFiles() { return fault.lost; }

}  // namespace talwyn
