// Read-only maps of the files a workstation holds alone.
//
// A file opened unshared (compatibility mode) on a local file system belongs to this
// program while it stays open: its sharing lock keeps every other open out, and one page
// cache serves every reader, so a MAP_SHARED read-only view of it shows each write made
// through the handle at once. A positioned read of such a file is then a copy out of the
// view instead of a system call. The rules:
//   1. Never for a file opened shared, nor on a file system whose clients cache on their
//      own (coherence.cpp): there another workstation may change the file, and its reads go
//      through the lock checks and to the server.
//   2. The view is made at the handle's first positioned read, from the file's length then.
//      It reaches over twice the length it must cover, and at least 1 MiB, so a growing
//      file is remapped only each time it doubles. That is address space only: the bytes
//      are the page cache's, and nothing of the program's heap budget is spent on them.
//   3. A read is served from the view only inside the length the handle knows: the length
//      at the map, moved by every positioned write, cut and extension made through the
//      handle (a write at the file position makes it be looked up again). A read that
//      reaches past it, or finds it not known, is made the plain way.
//   4. A copy out of the view is guarded: a SIGBUS inside it (the file cut from outside, a
//      page the disk cannot give) ends the copy, the view goes, and the read is made the
//      plain way, so it gets exactly the short count or the error a plain read gets. The
//      handle is read the plain way from then on. The guard's handler is SIGBUS's action
//      only while a view exists, and hands every signal that is not such a fault to the
//      action it replaced, as if that had stayed in place.
// The program is single-threaded: one guard serves every copy.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace talwyn {
namespace {

constexpr size_t MinimumReach = size_t(1) << 20;

struct CopyGuard {
  sigjmp_buf jump;
  volatile sig_atomic_t active = 0;
  const char* volatile low = nullptr;
  const char* volatile high = nullptr;
};
CopyGuard guard;

struct MapState {
  int views = 0;               // views that exist now
  bool handlerInstalled = false;
  struct sigaction previous {};
  FileMapCounts counts;
};
MapState state;

// Set once a signal has been handed on: should the action it went to hand it back (it was
// installed over ours and keeps ours as its previous one), the default action ends the
// loop.
volatile sig_atomic_t handingOn = 0;

void OnBusError(int sig, siginfo_t* info, void*) {
  const char* at = info ? static_cast<const char*>(info->si_addr) : nullptr;
  if (guard.active && info && info->si_code > 0 && at >= guard.low && at < guard.high) {
    guard.active = 0;
    siglongjmp(guard.jump, 1);
  }
  if (handingOn) {
    signal(sig, SIG_DFL);
    return;
  }
  handingOn = 1;
  sigaction(sig, &state.previous, nullptr);
  state.handlerInstalled = false;
  // A fault happens again when the handler returns, now under the previous action; a
  // signal sent by someone is sent again.
  if (!info || info->si_code <= 0) raise(sig);
}

bool HandlerInPlace() {
  struct sigaction current {};
  return state.handlerInstalled && sigaction(SIGBUS, nullptr, &current) == 0 &&
         (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnBusError;
}

// SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked without saving and
// restoring the signal mask around every copy (a system call each).
void InstallHandler() {
  if (HandlerInPlace()) return;
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &state.previous) != 0) return;
  state.handlerInstalled = true;
  handingOn = 0;
}

void RestoreHandler() {
  if (HandlerInPlace()) sigaction(SIGBUS, &state.previous, nullptr);
  state.handlerInstalled = false;
}

// False when a fault ended the copy. Nothing the copy changes is kept across the jump.
__attribute__((noinline)) bool GuardedCopy(void* to, const char* from, size_t count) {
  if (sigsetjmp(guard.jump, 0) != 0) return false;
  guard.low = from;
  guard.high = from + count;
  guard.active = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard.active = 0;
  return true;
}

bool LookUpLength(FileHandle handle, FileView& view) {
  struct stat st {};
  if (fstat(handle, &st) != 0) return false;
  view.length = static_cast<int64_t>(st.st_size);
  return true;
}

size_t PageRounded(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// The view made, or grown, to reach at least `end` bytes (rule 2).
bool Reach(FileHandle handle, OpenFileEntry& entry, size_t end) {
  FileView& view = entry.view;
  const size_t cover = std::max(end, static_cast<size_t>(std::max<int64_t>(view.length, 0)));
  const size_t reach = PageRounded(std::max(MinimumReach, 2 * cover));
  void* at = view.base
                 ? mremap(const_cast<char*>(view.base), view.reach, reach, MREMAP_MAYMOVE)
                 : mmap(nullptr, reach, PROT_READ, MAP_SHARED, handle, 0);
  if (at == MAP_FAILED) {
    // No view for this handle, then: its reads go the plain way.
    DropView(entry);
    entry.mapRefused = true;
    return false;
  }
  if (!view.base) {
    ++state.views;
    InstallHandler();   // also when another action was put over it since the last view
  }
  view.base = static_cast<const char*>(at);
  view.reach = reach;
  ++state.counts.maps;
  return true;
}

}  // namespace

bool MayMap(const OpenFileEntry& entry) {
  return !entry.shared && !entry.clientCached && !entry.mapRefused;
}

int MappedRead(FileHandle handle, OpenFileEntry& entry, int64_t position, void* buffer,
               uint32_t count, uint32_t& done) {
  FileView& view = entry.view;
  if (view.length < 0 && !LookUpLength(handle, view)) return -1;
  if (position < 0 || count > view.length || position > view.length - count) return -1;
  const size_t end = static_cast<size_t>(position) + count;
  if (end > view.reach && !Reach(handle, entry, end)) return -1;
  if (!state.handlerInstalled) InstallHandler();   // a signal sent by someone took it away
  if (!GuardedCopy(buffer, view.base + position, count)) {
    ++state.counts.faults;
    DropView(entry);
    entry.mapRefused = true;
    return -1;
  }
  ++state.counts.mappedReads;
  done = count;
  return DosOk;
}

void NoteWrittenUpTo(OpenFileEntry& entry, int64_t end) {
  if (entry.view.length >= 0 && end > entry.view.length) entry.view.length = end;
}

void NoteLengthSet(OpenFileEntry& entry, int64_t length) {
  if (entry.view.length >= 0) entry.view.length = length;
}

void NoteLengthUnknown(OpenFileEntry& entry) { entry.view.length = -1; }

void ForgetViewLengths() {
  for (OpenFileEntry& entry : FileLayer().handles) entry.view.length = -1;
}

void DropView(OpenFileEntry& entry) {
  FileView& view = entry.view;
  if (view.base) {
    munmap(const_cast<char*>(view.base), view.reach);
    if (--state.views == 0) RestoreHandler();
  }
  view = FileView{};
}

bool IsMapped(FileHandle handle) {
  const OpenFileEntry* entry = FindOpenFile(handle);
  return entry && entry->view.base != nullptr;
}

FileMapCounts FileMapWork() { return state.counts; }

}  // namespace talwyn
