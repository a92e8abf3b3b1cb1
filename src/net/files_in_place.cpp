// Store files deleted or replaced while open. A workstation keeps its Fileblock's files
// open from open to close; when one of them is deleted (the data directory removed, say) or
// another file is put in its place, the descriptor still works, and every change made
// through it goes into a file that no path names any more: lost without a word. So the
// exclusive lock, when it is taken and before its change is published, holds each open
// file against its path. Only the lock pays for this; reads never do.
#include "isam/isam.h"
#include "net/locking.h"

namespace talwyn {

namespace {

bool StillInPlace(const DosFile& file) {
  FileFacts held, named;
  if (Files().HandleFacts(file.handle, held) != DosOk || held.links == 0) return false;
  if (Files().Facts(file.name, named) != DosOk) return false;
  return held.device == named.device && held.inode == named.inode;
}

}  // namespace

bool FileblockFilesInPlace(Fileblock* f) {
  const bool inPlace = StillInPlace(f->DataFile) &&
                       (f->IndexCount == 0 || StillInPlace(f->IndexFile)) &&
                       StillInPlace(f->DialogFile);
  if (TakeCriticalError()) return false;
  if (inPlace) return true;
  SetEngineError(10306);
  return false;
}

}  // namespace talwyn
