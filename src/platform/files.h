// The platform file layer: DOS-style file services over POSIX descriptors. Every entry of
// the installed table returns a DOS error number, 0 on success:
//   1 invalid function (a seek method other than 0, 1, 2),
//   2 file not found, 3 path not found (ENOTDIR, ENAMETOOLONG, ELOOP, or ENOENT where the
//   directory part is missing), 4 too many open files,
//   5 access denied (EACCES, EPERM, EROFS, an existing rename target, a file another open
//   holds for delete, rename or create, EISDIR, ETXTBSY), 6 invalid handle, 12 invalid
//   access (EINVAL on open), 17 not same device (EXDEV), 21 drive not ready (EIO),
//   32 sharing violation, 33 lock violation, 39 disk full (ENOSPC, EDQUOT), 80 file exists,
//   87 invalid parameter (a lock range that is empty, negative or reaches the sentinel);
//   any other errno is 31 (general failure).
// Drive not ready (21) and lock or sharing violations met by a read or write (32, 33) are
// also passed to the critical-error hook, as DOS passes them to interrupt 24h.
//
// Sharing: a shared open (deny none) takes a read lock on a sentinel byte far beyond any
// data, an unshared one (compatibility mode) a write lock; a conflict is 32. Region locks are
// open-file-description locks that never wait and are mandatory for files opened shared: a
// read or write of a range another open file description holds locked fails with 33.
//
// Names: an open or create holds the file its path names once its sharing lock is taken (a
// rename or delete that comes in between makes it open the path again; it never fails the
// open). Every directory entry made, renamed or removed here is synced to the disk before
// the call returns.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talwyn {

using FileHandle = int;           // -1 when closed
constexpr FileHandle NoHandle = -1;

enum DosErrorNumber : int {
  DosOk = 0, DosInvalidFunction = 1, DosFileNotFound = 2, DosPathNotFound = 3,
  DosTooManyOpen = 4,
  DosAccessDenied = 5, DosInvalidHandle = 6, DosInvalidAccess = 12, DosNotSameDevice = 17,
  DosDriveNotReady = 21, DosGeneralFailure = 31, DosSharingViolation = 32,
  DosLockViolation = 33, DosDiskFull = 39, DosAlreadyExists = 80, DosInvalidParameter = 87,
};

// The byte whose lock carries an open's sharing mode; region locks must end before it.
constexpr int64_t SharingSentinelOffset = int64_t(1) << 62;
// The byte a delete, rename or re-create locks while it changes a file's name; an open that
// finds it locked opens the name again once the change is made.
constexpr int64_t NameChangeOffset = SharingSentinelOffset + 1;

struct FileFacts {
  int64_t size = 0;
  uint32_t mode = 0;        // permission bits
  uint64_t device = 0, inode = 0;
  uint64_t links = 0;       // 0: the file has been deleted (an open handle's facts)
  bool isDirectory = false;
};

// The table of file services. Installed by default: the POSIX layer.
struct FileServices {
  // Create or truncate, open read/write. Refused (5) when another open holds the file
  // (also one of this program). handle is NoHandle after any failure.
  int (*Create)(const std::string& path, bool shared, FileHandle& handle);
  // Open read/write with a sharing mode: 32 when it conflicts with another open; the
  // refused open leaves nothing open. A read-only file or a directory is 5.
  int (*Open)(const std::string& path, bool shared, FileHandle& handle);
  int (*Close)(FileHandle handle);   // never retried: the handle is gone even on failure
  // Reads or writes at the file position; done receives the count moved, also when the
  // call fails part way. A read stops early only at the end of the file. A write of 0
  // bytes sets the file's length to the current position. On a file opened shared, bytes
  // of the range locked by another open fail the call with 33 before anything moves.
  int (*Read)(FileHandle handle, void* buffer, uint32_t count, uint32_t& done);
  int (*Write)(FileHandle handle, const void* buffer, uint32_t count, uint32_t& done);
  // The same at a position given (pread/pwrite): the file position does not move. A write
  // of 0 bytes sets the file's length to the position, cutting or extending it. A file
  // opened unshared on a local file system is read through a read-only map of it (see
  // files_map.cpp); what a read there meets (a file cut from outside, a bad sector) is
  // answered as the plain read answers it: a short count or the error, never a crash.
  int (*ReadAt)(FileHandle handle, int64_t position, void* buffer, uint32_t count,
                uint32_t& done);
  int (*WriteAt)(FileHandle handle, int64_t position, const void* buffer, uint32_t count,
                 uint32_t& done);
  // whence: 0 from start, 1 from current, 2 from end; any other method is 1. Positions past
  // the end are allowed.
  int (*Seek)(FileHandle handle, int64_t offset, int whence, int64_t& position);
  // A second handle of the same open: same position, same locks; closing either one
  // drops no lock. Neither is read through a map from then on.
  int (*Duplicate)(FileHandle handle, FileHandle& copy);
  int (*Commit)(FileHandle handle);   // fdatasync; the file stays open at its position
  int (*Delete)(const std::string& path);   // refused (5) while another open holds it
  // Never replaces: an existing target is 5 and both files stay; refused (5) while another
  // open holds the source; a target directory that is missing is 3.
  int (*Rename)(const std::string& from, const std::string& to);
  // Whole-file replace: renames over an existing file (only for temporary-file rewrites).
  int (*ReplaceFile)(const std::string& from, const std::string& to);
  // Exclusive, never waiting; 33 when another open file description holds a byte of it.
  // Locks belong to the open (shared by duplicates). Locking bytes the same open already
  // holds succeeds; unlocking frees the bytes whatever lock took them, and unlocking bytes
  // not locked succeeds.
  int (*LockRegion)(FileHandle handle, int64_t start, int64_t length);
  int (*UnlockRegion)(FileHandle handle, int64_t start, int64_t length);
  int (*Facts)(const std::string& path, FileFacts& facts);   // 2/3 when missing
  int (*HandleFacts)(FileHandle handle, FileFacts& facts);
  int (*SetMode)(const std::string& path, uint32_t mode);
  // Create only when new: 80 (not passed to the hook) when the name exists already, else as
  // Create, opened with the given sharing mode.
  int (*CreateNew)(const std::string& path, bool shared, FileHandle& handle);
  // The cache boundary of a lock, on file systems whose clients cache on their own (FUSE,
  // NFS, SMB/CIFS, Ceph, 9p; the rule is in coherence.cpp). Elsewhere both return 0 at once.
  // ForgetCached: this machine's cached pages of the file are dropped, so that the next
  // reads come from the server; withLength also fetches the file's length from the server (a
  // round trip): without it, reads stop at the length this machine knew. FlushWritten: what
  // was written through the handle since its last commit or flush is forced to the server.
  // Both: 6 for a handle not open, 21 when the server cannot be reached (EIO), else the
  // mapped error.
  int (*ForgetCached)(FileHandle handle, bool withLength);
  int (*FlushWritten)(FileHandle handle);
};

// The installed table; swap it (or single entries) in tests.
FileServices& Files();
const FileServices& PosixFiles();
void InstallFileServices(const FileServices& services);

// Whether the open file lives on a file system whose clients cache on their own (decided
// at the open). What the coherence entries have done so far (tests and benchmarks).
bool IsClientCached(FileHandle handle);
struct CoherenceCounts {
  int64_t forgets = 0;   // files whose cached pages were dropped
  int64_t lengths = 0;   // of these, files whose length was fetched from the server
  int64_t flushes = 0;
};
CoherenceCounts CoherenceWork();

// The read-only maps of files opened unshared on a local file system (tests and
// benchmarks): whether the handle's reads go through one now, and what the maps have done
// so far: maps made (again after growth or a fault), reads served, faults met in a copy.
bool IsMapped(FileHandle handle);
struct FileMapCounts {
  int64_t maps = 0;
  int64_t mappedReads = 0;
  int64_t faults = 0;
};
FileMapCounts FileMapWork();

// The DOS error number for an errno value (opening: EINVAL means a bad access mode).
int DosErrorForErrno(int error, bool opening = false);

// Back to the POSIX layer, no critical-error hook, no pending condition (for tests).
void ResetFileLayer();

// Called with the DOS error for drive not ready and for lock or sharing violations.
using CriticalErrorHook = void (*)(int dosError);
void SetCriticalErrorHook(CriticalErrorHook hook);
CriticalErrorHook GetCriticalErrorHook();

// A pending drive-not-ready condition from an earlier file operation (run-time I/O 152):
// read and cleared by the engine.
bool TakePendingDriveNotReady();

// Directory syncs made since the layer started (for tests).
int DirectorySyncsSeen();

// Directory and disk facts.
std::string CurrentDirectory();                        // absolute, no trailing '/'
bool DirectoryExists(const std::string& path);
bool DiskSpace(const std::string& path, int64_t& total, int64_t& free);

// Convenience for small whole files outside the engine (configuration, module data):
// reads all bytes (opened shared; a file we may not write is read directly); writes
// through a temporary file ".NAME.<pid>.<n>.tmp" in the same directory, given the mode,
// committed and renamed over the old one. A failure leaves the old file whole and no
// temporary behind. A short write counts as a full disk (39). Both return a DOS error
// number.
int ReadWholeFile(const std::string& path, std::string& bytes);
int WriteWholeFileSafely(const std::string& path, const std::string& bytes, uint32_t mode = 0644);

// --- Fault injection for tests ----------------------------------------------------------
// Counts calls through the installed POSIX layer and fails the chosen one. Counting starts
// when the plan is installed; 0 means never.
struct FaultPlan {
  int failWriteNumber = 0;      // the n-th Write fails with writeError
  int writeError = DosDiskFull;
  int shortWriteNumber = 0;     // the n-th Write writes only half its bytes, reports success
  int failReadNumber = 0;
  int readError = DosGeneralFailure;
  int failCommitNumber = 0;    // the n-th Commit fails with commitError
  int commitError = DosDiskFull;
  int failLockNumber = 0;       // the n-th LockRegion reports 33
  int driveNotReadyNumber = 0;  // the n-th Read or Write reports drive not ready (21)
  bool failAllAfterFirst = false;  // after the first injected fault every Write fails too
  // Crash simulation: writes since the last Commit of each file are kept in memory only and
  // are lost by DropUncommitted (as if the machine stopped). Reads, Seek from the end and
  // the facts see them; a Commit through any handle of the file puts them on the disk.
  // Create, Delete, Rename and ReplaceFile reach the disk at once. Files changed by
  // other processes, or deleted behind the layer's back, are not followed.
  bool holdUncommitted = false;
  // Power loss (with holdUncommitted): the machine stops at the n-th Write, which is not
  // done. Each file written since its last Commit then has two images, its bytes at that
  // commit (what the disk keeps) and its current bytes (PowerLossFiles); after a power loss
  // either may be what the disk holds. Nothing more reaches the disk: every later Write,
  // Commit, Create, Delete, Rename and ReplaceFile fails with a full disk (39).
  int powerLossWriteNumber = 0;
};
void InstallFaultFiles(const FaultPlan& plan);
void RemoveFaultFiles();   // back to the POSIX layer; writes still held reach the files
int FaultWritesSeen();
int FaultReadsSeen();
bool FaultInjected();
void DropUncommitted();

struct PowerLossFile {
  std::string path;
  std::string committed;   // the bytes at the file's last commit: what the disk holds
  std::string current;     // the bytes its readers saw when the machine stopped
};
// The machine stops now (a plan whose write number was never reached), as powerLossWriteNumber.
void PowerLossNow();
bool PowerLost();
// Since the stop: the files whose two images differ.
const std::vector<PowerLossFile>& PowerLossFiles();

}  // namespace talwyn
