// The installed table, error numbers, the critical-error hook, the per-handle table and the
// directory and disk facts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace talwyn {

// Holds the state behind the file services in one record, built on first use: the installed table,
// the critical-error hook, the drive-not-ready flag and a table of open files indexed by
// descriptor. Errno values become DOS numbers in DosErrorForErrno, and ReportFileError then raises
// the flag and calls the hook where the number asks for it. A descriptor must go through
// RememberOpenFile before FindOpenFile can give its entry. The lock ranges noted in that entry let
// CheckRegionFree answer some calls without asking the kernel.
FileLayerState& FileLayer() {
  static FileLayerState state = [] {
    FileLayerState s;
    s.installed = PosixFiles();
    return s;
  }();
  return state;
}

FileServices& Files() { return FileLayer().installed; }

void InstallFileServices(const FileServices& services) { FileLayer().installed = services; }

void ResetFileLayer() {
  // Runs first because writes still held in memory by a fault plan reach their files here. The
  // handle table and the directory sync count are left as they are.
  RemoveFaultFiles();
  FileLayerState& s = FileLayer();
  s.installed = PosixFiles();
  s.hook = nullptr;
  s.pendingDriveNotReady = false;
}

void SetCriticalErrorHook(CriticalErrorHook hook) { FileLayer().hook = hook; }
CriticalErrorHook GetCriticalErrorHook() { return FileLayer().hook; }

bool TakePendingDriveNotReady() {
  bool pending = FileLayer().pendingDriveNotReady;
  FileLayer().pendingDriveNotReady = false;
  return pending;
}

int DosErrorForErrno(int error, bool opening) {
  switch (error) {
    case 0: return DosOk;
    case ENOENT: return DosFileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return DosPathNotFound;
    case EMFILE: case ENFILE: return DosTooManyOpen;
    case EACCES: case EPERM: case EROFS: case EISDIR: case ETXTBSY: return DosAccessDenied;
    case EBADF: return DosInvalidHandle;
    case EINVAL: return opening ? DosInvalidAccess : DosGeneralFailure;
    case EXDEV: return DosNotSameDevice;
    case EIO: return DosDriveNotReady;
    case ENOSPC: case EDQUOT: return DosDiskFull;
    case EEXIST: return DosAlreadyExists;
    default: return DosGeneralFailure;
  }
}

int ReportFileError(int dosError, bool readOrWrite) {
  FileLayerState& s = FileLayer();
  bool toHook = dosError == DosDriveNotReady ||
                (readOrWrite && (dosError == DosSharingViolation || dosError == DosLockViolation));
  // Set before the hook is called, so a hook that calls TakePendingDriveNotReady finds the
  // condition and clears it.
  if (dosError == DosDriveNotReady) s.pendingDriveNotReady = true;
  if (toHook && s.hook) s.hook(dosError);
  return dosError;
}

// Purely textual: "data/x" gives "data", "/x" gives "/", and a bare "x" gives ".", so the result
// can always be opened or examined as a path.
std::string DirectoryOfPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int SyncFileData(FileHandle handle) {
  while (fdatasync(handle) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS) break;   // nothing here can be forced
    return ReportFileError(DosErrorForErrno(errno), false);
  }
  return DosOk;
}

void SyncDirectoryOf(const std::string& path) {
  int fd = open(DirectoryOfPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (fsync(fd) != 0 && errno == EINTR) {
  }
  close(fd);
  ++FileLayer().directorySyncs;
}

int DirectorySyncsSeen() { return FileLayer().directorySyncs; }

int PathError(int error, const std::string& path, bool opening) {
  int dos = DosErrorForErrno(error, opening);
  // ENOENT alone does not tell which part is missing, so the directory is looked up: for "data/x"
  // the result is 3 when "data" is absent and 2 when only "x" is.
  if (error == ENOENT && !path.empty() && !DirectoryExists(DirectoryOfPath(path)))
    dos = DosPathNotFound;
  return ReportFileError(dos, false);
}

// The pointer goes into the table's vector, so it must not be kept across a RememberOpenFile,
// which may grow the vector and move the entries.
OpenFileEntry* FindOpenFile(FileHandle handle) {
  std::vector<OpenFileEntry>& table = FileLayer().handles;
  if (handle < 0 || static_cast<size_t>(handle) >= table.size()) return nullptr;
  return table[handle].open ? &table[handle] : nullptr;
}

// The handle must be a descriptor just opened, not negative. A fresh entry replaces whatever the
// slot held, so no lock range of an earlier file under the same number survives.
void RememberOpenFile(FileHandle handle, bool shared, const std::string& path) {
  std::vector<OpenFileEntry>& table = FileLayer().handles;
  if (static_cast<size_t>(handle) >= table.size()) table.resize(handle + 1);
  DropView(table[handle]);   // a descriptor closed behind the layer's back
  table[handle] = OpenFileEntry{};
  table[handle].open = true;
  table[handle].shared = shared;
  table[handle].path = path;
}

void ForgetOpenFile(FileHandle handle) {
  if (OpenFileEntry* entry = FindOpenFile(handle)) {
    DropView(*entry);
    *entry = OpenFileEntry{};
  }
}

namespace {
// More ranges than an open of the engine ever holds: past it nothing is tracked.
constexpr std::size_t TrackedLocks = 8;
}  // namespace

// Ranges are half-open, end excluded. The same range locked twice is noted twice, which does no
// harm since an unlock trims every entry it touches.
void NoteRegionLocked(OpenFileEntry& entry, int64_t start, int64_t end) {
  if (entry.locksUntracked) return;
  if (entry.locked.size() == TrackedLocks) return StopTrackingLocks(entry);
  entry.locked.emplace_back(start, end);
}

// Keeps what lies outside the freed bytes: with 100 to 200 held, freeing 120 to 150 leaves 100 to
// 120 and 150 to 200. Such a split can take a full list of 8 to 9, hence the check at the end.
void NoteRegionUnlocked(OpenFileEntry& entry, int64_t start, int64_t end) {
  std::vector<std::pair<int64_t, int64_t>> kept;
  for (const auto& [from, to] : entry.locked) {
    if (to <= start || from >= end) {
      kept.emplace_back(from, to);
      continue;
    }
    if (from < start) kept.emplace_back(from, start);
    if (to > end) kept.emplace_back(end, to);
  }
  entry.locked = std::move(kept);
  if (entry.locked.size() > TrackedLocks) StopTrackingLocks(entry);
}

// Final for this entry until it is reset. With an empty list CheckRegionFree asks the kernel each
// time, which is slower but gives the same answer, as a probe does not report the open's own
// locks.
void StopTrackingLocks(OpenFileEntry& entry) {
  entry.locksUntracked = true;
  entry.locked.clear();
}

int CheckRegionFree(FileHandle handle, int64_t start, int64_t length) {
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry || !entry->shared || length <= 0) return DosOk;
  // A range inside one noted lock is ours, so nobody else can hold it. With 100 to 200 noted, 50
  // bytes at 150 pass here and 51 go to the probe. Subtracting avoids an overflow of start +
  // length.
  for (const auto& [from, to] : entry->locked)
    if (from <= start && length <= to - start) return DosOk;
  struct flock probe {};
  probe.l_type = F_WRLCK;   // reports a read or a write lock of any other open
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  // The open-file-description lock commands require a zero pid and fail with EINVAL otherwise.
  probe.l_pid = 0;
  if (fcntl(handle, F_OFD_GETLK, &probe) != 0) return DosOk;   // no lock service: nothing held
  if (probe.l_type == F_UNLCK) return DosOk;
  return ReportFileError(DosLockViolation, true);
}

std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the unused tail of the buffer; the trimming after it stops at one character, so the root
  // stays "/".
  buffer.resize(buffer.find('\0'));
  while (buffer.size() > 1 && buffer.back() == '/') buffer.pop_back();
  return buffer;
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DiskSpace(const std::string& path, int64_t& total, int64_t& free) {
  struct statvfs vfs {};
  total = free = 0;
  if (statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return false;
  // Block counts are in units of f_frsize; both factors are widened first so the product is
  // computed in 64 bits.
  total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
  free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return true;
}

}  // namespace talwyn
