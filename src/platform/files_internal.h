// Shared inside the file layer only: the per-handle table, error reporting to the
// critical-error hook, and the range test behind the mandatory region locks. The POSIX
// table and the fault-injecting table both build on these.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace talwyn {

// A read-only view of a file (files_map.cpp): `reach` bytes of address space from `base`,
// of which the first `length` (the file's length as this handle knows it) may be read.
struct FileView {
  const char* base = nullptr;
  size_t reach = 0;
  int64_t length = -1;   // -1: not known, looked up before the next mapped read
};

struct OpenFileEntry {
  bool open = false;
  bool shared = false;      // opened deny-none: region locks of others are enforced
  std::string path;
  bool clientCached = false;  // on a file system whose clients cache on their own
  bool unflushed = false;     // such a file, written since its last commit or flush
  bool mapRefused = false;    // never read through a map (a duplicate, a map that failed)
  FileView view;
  // Ranges [first, second) this open holds locked through LockRegion; none kept once the
  // handle was duplicated (the other handle may unlock them).
  std::vector<std::pair<int64_t, int64_t>> locked;
  bool locksUntracked = false;
};

struct FileLayerState {
  FileServices installed{};
  CriticalErrorHook hook = nullptr;
  bool pendingDriveNotReady = false;
  std::vector<OpenFileEntry> handles;   // indexed by descriptor
  int directorySyncs = 0;
};
FileLayerState& FileLayer();

// The entry of an open handle of this layer, or nullptr (the caller answers 6).
OpenFileEntry* FindOpenFile(FileHandle handle);
void RememberOpenFile(FileHandle handle, bool shared, const std::string& path);
void ForgetOpenFile(FileHandle handle);

// Passes 21 (always) and 32/33 met by a read or write to the hook; 21 also becomes the
// pending drive-not-ready condition. Returns the error.
int ReportFileError(int dosError, bool readOrWrite);
// errno after a failed call on a path, with ENOENT told apart: 3 when the directory part
// is missing. Reported like ReportFileError (not as a read or write).
int PathError(int error, const std::string& path, bool opening = false);

// Makes the directory entries of the directory holding path last (fsync of the directory).
// Best effort: the change is made either way, and a file system that cannot sync a directory
// has nothing to force.
void SyncDirectoryOf(const std::string& path);
// The directory a path names its file in ("." for a bare name).
std::string DirectoryOfPath(const std::string& path);
// fdatasync, where the file system can force anything; a DOS error code otherwise.
int SyncFileData(FileHandle handle);

// 0 when no other open file description holds a byte of [start, start + length), else 33
// (reported). Only handles opened shared are tested; length 0 is always free. A range
// inside one this open holds locked needs no test: a lock of another open on any of its
// bytes would have refused this open's own.
int CheckRegionFree(FileHandle handle, int64_t start, int64_t length);
// What LockRegion and UnlockRegion did, for that shortcut.
void NoteRegionLocked(OpenFileEntry& entry, int64_t start, int64_t end);
void NoteRegionUnlocked(OpenFileEntry& entry, int64_t start, int64_t end);
void StopTrackingLocks(OpenFileEntry& entry);

// Maps (files_map.cpp; the rules are there). A handle opened unshared on a local file
// system is read through a view of its file made at its first positioned read. MappedRead
// answers from the view, or returns -1 when the view cannot serve the read (the caller
// reads the plain way). Every write, cut or extension made through the handle is noted, so
// the view never reads past the file's end; a file rewritten behind the handles (the fault
// layer's held images) has the lengths of every view looked up again. DropView unmaps.
bool MayMap(const OpenFileEntry& entry);
int MappedRead(FileHandle handle, OpenFileEntry& entry, int64_t position, void* buffer,
               uint32_t count, uint32_t& done);
void NoteWrittenUpTo(OpenFileEntry& entry, int64_t end);   // a positioned write's end
void NoteLengthSet(OpenFileEntry& entry, int64_t length);  // a cut or an extension
void NoteLengthUnknown(OpenFileEntry& entry);              // a write at the file position
void ForgetViewLengths();
void DropView(OpenFileEntry& entry);

// Coherence (coherence.cpp). After an open or create has remembered the handle: decides
// whether the file lives on a file system whose clients cache on their own and, for an open
// file there, forgets what this machine cached of it. Writes and commits are noted, so that
// a flush forces only files written since.
int StartCoherence(FileHandle handle, bool opened);
void NoteWritten(OpenFileEntry& entry);
void NoteCommitted(OpenFileEntry& entry);
int PosixForgetCached(FileHandle handle, bool withLength);
int PosixFlushWritten(FileHandle handle);

}  // namespace talwyn
