// Store files deleted or replaced while open. A workstation keeps its Fileblock's files
// open from open to close; when one of them is deleted (the data directory removed, say) or
// another file is put in its place, the descriptor still works, and every change made
// through it goes into a file that no path names any more: lost without a word. Two checks
// keep that from passing unseen, both on the exclusive lock's path, none on a read's:
// - taking the exclusive lock tests the dialog file: locks on one that is gone exclude no
//   workstation that opened the store since, and a change under them could meet theirs;
// - before a change's notices go out, all three files are tested: a change made into files
//   that are gone is never confirmed.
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

bool Outcome(bool inPlace) {
  if (TakeCriticalError()) return false;
  if (inPlace) return true;
  SetEngineError(10306);
  return false;
}

}  // namespace

bool DialogFileInPlace(Fileblock* f) { return Outcome(StillInPlace(f->DialogFile)); }

bool FileblockFilesInPlace(Fileblock* f) {
  return Outcome(StillInPlace(f->DataFile) &&
                 (f->IndexCount == 0 || StillInPlace(f->IndexFile)) &&
                 StillInPlace(f->DialogFile));
}

}  // namespace talwyn
