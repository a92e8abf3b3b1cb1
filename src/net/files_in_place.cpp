// Store files deleted or replaced while open. A workstation keeps its Fileblock's files
// open from open to close; when one of them is deleted (the data directory removed, say) or
// another file is put in its place, the descriptor still works, and every change made
// through it goes into a file that no path names any more: lost without a word. Two checks
// keep that from passing unseen, both on the exclusive lock's path, none on a read's:
// - taking the exclusive lock tests the dialog file: locks on one that is gone exclude no
//   workstation that opened the store since, and a change under them could meet theirs;
// - before a change made under the lock is confirmed (made whole on the disk, or announced
//   by the notices at the lock's end), all three files are tested: a change made into files
//   that are gone is never confirmed. A lock under which nothing was changed confirms
//   nothing and tests nothing at its end.
//
// What one test costs. A handle keeps the file it holds: on a local disk that file's inode
// lives, and its number is given to no other file, until the handle is closed. So once the
// handle's device and inode are known, a path naming them names the file, which then has a
// link: one look at the path. On a file system whose clients cache on their own the server
// may let the file go under the handle (another machine deleted it) and give its number to
// a new one; there the handle is asked first, its link count from the server (0, or a
// handle the server no longer knows, ends the test), then the path: two round trips.
#include "isam/isam.h"
#include "net/locking.h"

namespace talwyn {

namespace {

bool StillInPlace(const DosFile& file, FileIdentity& held) {
  if (held.handle != file.handle || IsClientCached(file.handle)) {
    FileFacts facts;
    if (Files().HandleFacts(file.handle, facts) != DosOk || facts.links == 0) return false;
    held = {file.handle, facts.device, facts.inode};
  }
  FileFacts named;
  if (Files().Facts(file.name, named) != DosOk) return false;
  return named.device == held.device && named.inode == held.inode;
}

bool Outcome(bool inPlace) {
  if (TakeCriticalError()) return false;
  if (inPlace) return true;
  SetEngineError(10306);
  return false;
}

}  // namespace

bool DialogFileInPlace(Fileblock* f) {
  return Outcome(StillInPlace(f->DialogFile, f->NetRecord->DialogIdentity));
}

bool FileblockFilesInPlace(Fileblock* f) {
  NetRecord& net = *f->NetRecord;
  const bool inPlace = StillInPlace(f->DataFile, net.DataIdentity) &&
                       (f->IndexCount == 0 || StillInPlace(f->IndexFile, net.IndexIdentity)) &&
                       StillInPlace(f->DialogFile, net.DialogIdentity);
  if (!Outcome(inPlace)) return false;
  net.ChangeUnconfirmed = false;
  return true;
}

}  // namespace talwyn
