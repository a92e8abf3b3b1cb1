// The POSIX file table: DOS handle services over descriptors, sharing modes and region
// locks over open-file-description locks.
//
// Names and their files: a delete, rename or re-create first locks the file's name-change
// byte (just past the sentinel), then makes sure that no open holds the sentinel, and keeps
// the name-change byte until the name is changed; so an open that took its sharing lock
// first makes it refuse. An open that takes its sharing lock later waits for a name-change
// byte it finds locked, and then tests that the path still names what its descriptor holds;
// if not, it opens the path again. So no open ever holds a file its path no longer names,
// and a name change never makes an open fail. Each directory entry made, renamed or removed
// is synced before the call returns, so that a new file is on the disk under its name
// before its predecessor goes.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace talwyn {
namespace {

// One F_OFD_SETLK/F_OFD_GETLK request; l_pid must be 0 for open-file-description locks.
struct flock LockRequest(short type, int64_t start, int64_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = length;
  request.l_pid = 0;
  return request;
}

bool IsConflict(int error) { return error == EAGAIN || error == EACCES; }

// Sets a lock on the sentinel byte: 0, 32 on a conflict, or the mapped error.
int LockSentinel(int fd, short type) {
  struct flock request = LockRequest(type, SharingSentinelOffset, 1);
  if (fcntl(fd, F_OFD_SETLK, &request) == 0) return DosOk;
  int error = errno;
  if (IsConflict(error)) return DosSharingViolation;
  return ReportFileError(DosErrorForErrno(error), false);
}

// Whether another open file description holds any lock on the byte.
bool HeldByOther(int fd, int64_t offset) {
  struct flock probe = LockRequest(F_WRLCK, offset, 1);
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool NotWritableByUs(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

// Before a delete, rename or re-create: mark the name as changing and make sure no other
// open holds the file. fd receives the descriptor to close once the change is made, or -1
// when the name could not be opened for the test (a directory, say) and the change should
// simply be tried.
int HoldForNameChange(const std::string& path, int& fd) {
  bool writable = true;
  fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && NotWritableByUs(errno)) {
    // Not writable by us: a read-only descriptor can still mark the name and ask who holds
    // the sentinel.
    writable = false;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP)
      return PathError(error, path);
    return DosOk;
  }
  // Exclusive where it can be, so that two changes of one name do not meet either.
  struct flock mark = LockRequest(writable ? F_WRLCK : F_RDLCK, NameChangeOffset, 1);
  const bool marked = fcntl(fd, F_OFD_SETLK, &mark) == 0;
  if ((!marked && IsConflict(errno)) || HeldByOther(fd, SharingSentinelOffset)) {
    close(fd);
    fd = -1;
    return DosAccessDenied;
  }
  return DosOk;
}

void ReleaseHold(int fd) {
  if (fd >= 0) close(fd);
}

// A name that keeps changing under an open gives up after this many attempts: the file is
// busy (32), and the caller retries later as for any sharing conflict.
constexpr int NameChangeAttempts = 16;

// The facts of a file as its server has them now: a network client may hold attributes
// (a link count, a length) that another machine has changed since; a local file system
// has nothing to refresh. fd alone when path is null.
int FreshStat(int fd, const char* path, struct statx& st) {
  const int flags = AT_STATX_FORCE_SYNC | (path ? 0 : AT_EMPTY_PATH);
  return statx(path ? AT_FDCWD : fd, path ? path : "", flags, STATX_BASIC_STATS, &st);
}

bool SameFile(const struct statx& a, const struct statx& b) {
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor &&
         a.stx_ino == b.stx_ino;
}

// Whether path names, with a link count above 0, the file fd holds.
bool StillNamedBy(int fd, const std::string& path) {
  struct statx held {}, named {};
  if (FreshStat(fd, nullptr, held) != 0 || held.stx_nlink == 0) return false;
  if (FreshStat(-1, path.c_str(), named) != 0) return false;
  return SameFile(held, named);
}

// How long an open waits for a change of its file's name to be made (on a network file
// system that takes a few round trips): up to about two seconds, then the file is busy.
constexpr int NameChangeWaits = 2000;

// Once the sharing lock is held: whether the descriptor still holds the file its path
// names, after any change of the name under way is made. False: open the path again.
bool HoldsTheNamedFile(int fd, const std::string& path) {
  for (int wait = 0; HeldByOther(fd, NameChangeOffset); ++wait) {
    if (wait == NameChangeWaits) return false;
    if (wait < 8) sched_yield();
    else usleep(1000);
  }
  return StillNamedBy(fd, path);
}

// The sharing lock of a new handle, then the test that path still names its file. 0 with
// the handle remembered; -1 when the name changed meanwhile (fd closed, try again); else
// the error (fd closed).
int LockAndKeep(int fd, const std::string& path, bool shared) {
  int result = LockSentinel(fd, shared ? F_RDLCK : F_WRLCK);
  if (result != DosOk) {
    close(fd);
    return result;
  }
  if (!HoldsTheNamedFile(fd, path)) {
    close(fd);
    return -1;
  }
  RememberOpenFile(fd, shared, path);
  return DosOk;
}

bool ValidRange(int64_t start, int64_t length) {
  return start >= 0 && length > 0 && length <= SharingSentinelOffset - start;
}

int PosixCreate(const std::string& path, bool shared, FileHandle& handle) {
  handle = NoHandle;
  for (int attempt = 0; attempt < NameChangeAttempts; ++attempt) {
    bool fresh = true;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno == EEXIST) {
      fresh = false;
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
      if (fd < 0 && errno == ENOENT) continue;   // deleted in between: create it after all
    }
    if (fd < 0) return PathError(errno, path, true);
    // Exclusive first, so that truncating cannot hurt another open; then the asked mode.
    int result = LockSentinel(fd, F_WRLCK);
    if (result == DosOk && !HoldsTheNamedFile(fd, path)) {
      close(fd);
      continue;   // renamed or deleted before the lock: never truncate what it became
    }
    if (result == DosOk && !fresh && ftruncate(fd, 0) != 0)
      result = ReportFileError(DosErrorForErrno(errno), false);
    if (result == DosOk && shared) result = LockSentinel(fd, F_RDLCK);
    if (result != DosOk) {
      close(fd);
      return result == DosSharingViolation ? DosAccessDenied : result;
    }
    if (fresh) SyncDirectoryOf(path);
    RememberOpenFile(fd, shared, path);
    StartCoherence(fd, false);
    handle = fd;
    return DosOk;
  }
  return DosAccessDenied;
}

int PosixCreateNew(const std::string& path, bool shared, FileHandle& handle) {
  handle = NoHandle;
  for (int attempt = 0; attempt < NameChangeAttempts; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno == EEXIST) return DosAlreadyExists;
    if (fd < 0) return PathError(errno, path, true);
    SyncDirectoryOf(path);
    int result = LockAndKeep(fd, path, shared);
    if (result < 0) continue;
    // Another open that came in before the lock holds it already: it is not new to us.
    if (result == DosSharingViolation) return DosAlreadyExists;
    if (result != DosOk) return result;
    StartCoherence(fd, false);
    handle = fd;
    return DosOk;
  }
  return DosAlreadyExists;
}

int PosixOpen(const std::string& path, bool shared, FileHandle& handle) {
  handle = NoHandle;
  for (int attempt = 0; attempt < NameChangeAttempts; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return PathError(errno, path, true);
    int result = LockAndKeep(fd, path, shared);
    if (result < 0) continue;
    if (result != DosOk) return result;
    if (int coherence = StartCoherence(fd, true)) {
      ForgetOpenFile(fd);
      close(fd);
      return coherence;
    }
    handle = fd;
    return DosOk;
  }
  return DosSharingViolation;
}

int PosixClose(FileHandle handle) {
  if (!FindOpenFile(handle)) return DosInvalidHandle;
  ForgetOpenFile(handle);
  // Never retried: the descriptor is gone whatever close reports.
  if (close(handle) != 0 && errno == EIO) return ReportFileError(DosDriveNotReady, false);
  return DosOk;
}

int CurrentPosition(FileHandle handle, int64_t& position) {
  off_t at = lseek(handle, 0, SEEK_CUR);
  if (at < 0) return ReportFileError(DosErrorForErrno(errno), false);
  position = at;
  return DosOk;
}

// At the file position. Only a file opened shared needs the position before the transfer
// (the test of the range for others' locks) or a write of 0 bytes (the length it sets).
int PosixRead(FileHandle handle, void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  if (entry->shared) {
    int64_t position = 0;
    if (int result = CurrentPosition(handle, position)) return result;
    if (int result = CheckRegionFree(handle, position, count)) return result;
  }
  char* bytes = static_cast<char*>(buffer);
  while (done < count) {
    size_t chunk = std::min<uint32_t>(count - done, 1u << 30);
    ssize_t got = read(handle, bytes + done, chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReportFileError(DosErrorForErrno(errno), true);
    }
    if (got == 0) break;   // end of file
    done += static_cast<uint32_t>(got);
  }
  return DosOk;
}

int PosixWrite(FileHandle handle, const void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  NoteWritten(*entry);
  NoteLengthUnknown(*entry);
  int64_t position = 0;
  if (count == 0 || entry->shared) {
    if (int result = CurrentPosition(handle, position)) return result;
  }
  if (count == 0) {
    while (ftruncate(handle, position) != 0) {
      if (errno != EINTR) return ReportFileError(DosErrorForErrno(errno), true);
    }
    return DosOk;
  }
  if (int result = CheckRegionFree(handle, position, count)) return result;
  const char* bytes = static_cast<const char*>(buffer);
  while (done < count) {
    size_t chunk = std::min<uint32_t>(count - done, 1u << 30);
    ssize_t put = write(handle, bytes + done, chunk);
    if (put < 0) {
      if (errno == EINTR) continue;
      return ReportFileError(DosErrorForErrno(errno), true);
    }
    if (put == 0) return ReportFileError(DosDiskFull, true);
    done += static_cast<uint32_t>(put);
  }
  return DosOk;
}

int PosixReadAt(FileHandle handle, int64_t position, void* buffer, uint32_t count,
                uint32_t& done) {
  done = 0;
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  if (count == 0) return DosOk;
  if (MayMap(*entry)) {
    const int result = MappedRead(handle, *entry, position, buffer, count, done);
    if (result >= 0) return result;
  }
  if (int result = CheckRegionFree(handle, position, count)) return result;
  char* bytes = static_cast<char*>(buffer);
  while (done < count) {
    size_t chunk = std::min<uint32_t>(count - done, 1u << 30);
    ssize_t got = pread(handle, bytes + done, chunk, static_cast<off_t>(position + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReportFileError(DosErrorForErrno(errno), true);
    }
    if (got == 0) break;   // end of file
    done += static_cast<uint32_t>(got);
  }
  return DosOk;
}

int PosixWriteAt(FileHandle handle, int64_t position, const void* buffer, uint32_t count,
                 uint32_t& done) {
  done = 0;
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  NoteWritten(*entry);
  if (count == 0) {
    while (ftruncate(handle, static_cast<off_t>(position)) != 0) {
      if (errno != EINTR) return ReportFileError(DosErrorForErrno(errno), true);
    }
    NoteLengthSet(*entry, position);
    return DosOk;
  }
  if (int result = CheckRegionFree(handle, position, count)) return result;
  const char* bytes = static_cast<const char*>(buffer);
  int result = DosOk;
  while (done < count) {
    size_t chunk = std::min<uint32_t>(count - done, 1u << 30);
    ssize_t put = pwrite(handle, bytes + done, chunk, static_cast<off_t>(position + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      result = ReportFileError(put < 0 ? DosErrorForErrno(errno) : DosDiskFull, true);
      break;
    }
    done += static_cast<uint32_t>(put);
  }
  NoteWrittenUpTo(*entry, position + done);
  return result;
}

int PosixSeek(FileHandle handle, int64_t offset, int whence, int64_t& position) {
  if (!FindOpenFile(handle)) return DosInvalidHandle;
  static const int methods[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (whence < 0 || whence > 2) return DosInvalidFunction;
  off_t at = lseek(handle, offset, methods[whence]);
  if (at < 0) return ReportFileError(DosErrorForErrno(errno), false);
  position = at;
  return DosOk;
}

int PosixDuplicate(FileHandle handle, FileHandle& copy) {
  copy = NoHandle;
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  int fd = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ReportFileError(DosErrorForErrno(errno), false);
  // Writes through one handle would not move the other's view: neither is mapped. Either
  // may unlock what the other locked: neither keeps its ranges.
  DropView(*entry);
  entry->mapRefused = true;
  StopTrackingLocks(*entry);
  OpenFileEntry original = *entry;   // the table may grow below
  RememberOpenFile(fd, original.shared, original.path);
  OpenFileEntry& copied = *FindOpenFile(fd);
  copied.clientCached = original.clientCached;
  copied.mapRefused = true;
  StopTrackingLocks(copied);
  copy = fd;
  return DosOk;
}

int PosixCommit(FileHandle handle) {
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  if (const int error = SyncFileData(handle); error != DosOk) return error;
  NoteCommitted(*entry);
  return DosOk;
}

int PosixDelete(const std::string& path) {
  int hold = -1;
  if (int result = HoldForNameChange(path, hold)) return result;
  int result = unlink(path.c_str()) == 0 ? DosOk : PathError(errno, path);
  ReleaseHold(hold);
  if (result == DosOk) SyncDirectoryOf(path);
  return result;
}

// Rename without replacing, where the file system lacks RENAME_NOREPLACE.
int RenameByLink(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) {
    if (unlink(from.c_str()) == 0) return DosOk;
    int error = errno;
    unlink(to.c_str());
    return PathError(error, from);
  }
  int error = errno;
  if (error == EEXIST) return DosAccessDenied;
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK) return PathError(error, to);
  // No hard links here (or a directory): test for the target, then rename.
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) return DosAccessDenied;
  if (rename(from.c_str(), to.c_str()) != 0) return PathError(errno, to);
  return DosOk;
}

int PosixRename(const std::string& from, const std::string& to) {
  int hold = -1;
  if (int result = HoldForNameChange(from, hold)) return result;
  int result = DosOk;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int error = errno;
    if (error == EEXIST || error == ENOTEMPTY) result = DosAccessDenied;
    else if (error == EINVAL || error == ENOSYS) result = RenameByLink(from, to);
    else if (error == ENOENT && access(from.c_str(), F_OK) != 0) result = PathError(error, from);
    else result = PathError(error, to);
  }
  ReleaseHold(hold);
  if (result == DosOk) {
    SyncDirectoryOf(to);
    if (DirectoryOfPath(from) != DirectoryOfPath(to)) SyncDirectoryOf(from);
  }
  return result;
}

int PosixReplaceFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return DosOk;
  int error = errno;
  if (error == ENOENT && access(from.c_str(), F_OK) != 0) return PathError(error, from);
  return PathError(error, to);
}

int PosixLockRegion(FileHandle handle, int64_t start, int64_t length) {
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  if (!ValidRange(start, length)) return DosInvalidParameter;
  struct flock request = LockRequest(F_WRLCK, start, length);
  if (fcntl(handle, F_OFD_SETLK, &request) == 0) {
    NoteRegionLocked(*entry, start, start + length);
    return DosOk;
  }
  int error = errno;
  if (IsConflict(error)) return DosLockViolation;
  return ReportFileError(DosErrorForErrno(error), false);
}

int PosixUnlockRegion(FileHandle handle, int64_t start, int64_t length) {
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  if (!ValidRange(start, length)) return DosInvalidParameter;
  // Not held from here on, whatever the unlock answers.
  NoteRegionUnlocked(*entry, start, start + length);
  struct flock request = LockRequest(F_UNLCK, start, length);
  if (fcntl(handle, F_OFD_SETLK, &request) == 0) return DosOk;
  return ReportFileError(DosErrorForErrno(errno), false);
}

void FillFacts(const struct statx& st, FileFacts& facts) {
  facts.size = static_cast<int64_t>(st.stx_size);
  facts.mode = st.stx_mode & 07777;
  facts.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  facts.inode = st.stx_ino;
  facts.links = st.stx_nlink;
  facts.isDirectory = S_ISDIR(st.stx_mode);
}

int PosixFacts(const std::string& path, FileFacts& facts) {
  facts = FileFacts{};
  struct statx st {};
  if (FreshStat(-1, path.c_str(), st) != 0) return PathError(errno, path);
  FillFacts(st, facts);
  return DosOk;
}

int PosixHandleFacts(FileHandle handle, FileFacts& facts) {
  facts = FileFacts{};
  if (!FindOpenFile(handle)) return DosInvalidHandle;
  struct statx st {};
  if (FreshStat(handle, nullptr, st) != 0) return ReportFileError(DosErrorForErrno(errno), false);
  FillFacts(st, facts);
  return DosOk;
}

int PosixSetMode(const std::string& path, uint32_t mode) {
  if (chmod(path.c_str(), mode & 07777) != 0) return PathError(errno, path);
  return DosOk;
}

constexpr FileServices PosixTable = {
    PosixCreate, PosixOpen, PosixClose, PosixRead, PosixWrite, PosixReadAt, PosixWriteAt,
    PosixSeek, PosixDuplicate,
    PosixCommit, PosixDelete, PosixRename, PosixReplaceFile, PosixLockRegion,
    PosixUnlockRegion, PosixFacts, PosixHandleFacts, PosixSetMode, PosixCreateNew,
    PosixForgetCached, PosixFlushWritten,
};

}  // namespace

const FileServices& PosixFiles() { return PosixTable; }

}  // namespace talwyn
