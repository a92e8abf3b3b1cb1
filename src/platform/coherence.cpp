// Coherence on file systems whose clients cache on their own.
//
// On a local disk every workstation reads through one page cache: what another workstation
// wrote is what the next read returns. On FUSE (GlusterFS), NFS, SMB/CIFS, Ceph and 9p each
// machine keeps its own cache of a file's pages and of its length, and the byte-range locks,
// which do reach the server, do not reach those caches: a file kept open goes on returning
// what this machine read before another one rewrote it, and reads stop at the length it saw
// last. There a lock is also a cache boundary:
//
//   1. After a lock or Readlock is taken, nothing a workstation reads of the Fileblock's
//      files comes from a cache older than the lock. The dialog file's pages are forgotten
//      before every read of its marker and own slot under a new lock; its length too when
//      that read ends short or finds no marker (a length known from an earlier look can only
//      cut a read short, never give old bytes), and after the gate is taken at the open. The
//      data and index files (pages and length) are forgotten when they are opened, when the
//      own slot carries notices, and when the slot area is not valid (a writer stopped
//      half-way; its journal is replayed).
//   2. Before an exclusive lock is given up, and before the gate or the slot area held for
//      setting up or repairing a dialog file is, what the workstation wrote to the three
//      files is flushed to the server (fdatasync).
//
// Why the data and index files need nothing more: they change only under some
// workstation's exclusive lock, and a writer that finishes leaves notices in every other
// slot before its locks go; one that stops half-way leaves its journal, and so no valid
// marker. What a workstation has cached of them since it last forgot them was read after
// that moment, under its own locks (no writer in) or past any lock. So when the own slot,
// read past the cache under the new lock, is empty and the marker valid, no writer has
// finished or stopped since, and the cached pages and length are what the server holds.
// A search step thus costs one forget of the dialog file's pages (one round trip for its
// first page); the cached pages of the data and index files live until someone changes the
// store, so a search over a network stays linear.
//
// Records read without any lock (ReadRecordPastLock) see the store as of the workstation's
// last lock or later, never older: what a local disk gives a read made just after that
// lock. Nothing is changed on the strength of such a read alone; a change runs under the
// exclusive lock, whose taking forgets what a writer has changed since.
//
// Which file system a file lives on is decided once, when it is opened (statfs), and kept
// with its handle; on any other file system the entries below return at once, without a
// system call.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace talwyn {
namespace {

// By statfs f_type: FUSE, NFS, the SMB clients (smbfs, and cifs.ko for SMB1 and for
// SMB2/SMB3), Ceph and 9p.
bool CachesOnItsOwn(uint32_t type) {
  switch (type) {
    case FUSE_SUPER_MAGIC: case NFS_SUPER_MAGIC: case SMB_SUPER_MAGIC: case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC: case CEPH_SUPER_MAGIC: case V9FS_MAGIC:
      return true;
    default:
      return false;
  }
}

CoherenceCounts counts;

int ForgetCachedFile(int fd, bool withLength) {
  // Pages first (dirty ones are our own, started towards the server, and stay), then the
  // length, which a forced statx fetches from the server into this client's inode.
  if (int error = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED))
    return ReportFileError(DosErrorForErrno(error), false);
  ++counts.forgets;
  if (!withLength) return DosOk;
  struct statx facts {};
  while (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &facts) != 0) {
    if (errno != EINTR) return ReportFileError(DosErrorForErrno(errno), false);
  }
  ++counts.lengths;
  return DosOk;
}

}  // namespace

int StartCoherence(FileHandle handle, bool opened) {
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  struct statfs facts {};
  entry->clientCached =
      fstatfs(handle, &facts) == 0 && CachesOnItsOwn(static_cast<uint32_t>(facts.f_type));
  entry->unflushed = false;
  // A file just created is empty here as on the server; one opened may be cached from an
  // earlier open on this machine.
  if (entry->clientCached && opened) return ForgetCachedFile(handle, true);
  return DosOk;
}

void NoteWritten(OpenFileEntry& entry) {
  if (entry.clientCached) entry.unflushed = true;
}

void NoteCommitted(OpenFileEntry& entry) { entry.unflushed = false; }

int PosixForgetCached(FileHandle handle, bool withLength) {
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  if (!entry->clientCached) return DosOk;
  return ForgetCachedFile(handle, withLength);
}

int PosixFlushWritten(FileHandle handle) {
  OpenFileEntry* entry = FindOpenFile(handle);
  if (!entry) return DosInvalidHandle;
  if (!entry->unflushed) return DosOk;
  if (const int error = SyncFileData(handle); error != DosOk) return error;
  entry->unflushed = false;
  ++counts.flushes;
  return DosOk;
}

bool IsClientCached(FileHandle handle) {
  const OpenFileEntry* entry = FindOpenFile(handle);
  return entry && entry->clientCached;
}

CoherenceCounts CoherenceWork() { return counts; }

}  // namespace talwyn
