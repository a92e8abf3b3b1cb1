// The frame of a save-mode change: which calls make one change, its end (the commits of
// rule 6 in journal.cpp) and its rollback (rule 7).
#include "isam/change.h"

#include "isam/datafile.h"
#include "isam/fileblock.h"
#include "isam/journal.h"
#include "isam/pagestack.h"

namespace talwyn {

namespace {

uint64_t TouchKey(int section, int32_t number) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(section)) << 32) |
         static_cast<uint32_t>(number);
}

// What the change did is gone: written, or rolled back.
void Forget(ChangeFrame& c) {
  c.journaled = c.dataChanged = c.indexChanged = false;
  c.touched.clear();
  c.records.clear();
  c.links.clear();
}

// Drops the waiting records and replays the journal; false (10180) when that failed.
bool RollBack(Fileblock* f) {
  ChangeFrame& c = f->Change;
  const bool replay = c.journaled;
  c.active = false;
  Forget(c);
  ForgetFileblockPages(f);
  for (KeySection& s : f->Sections) s.PathValid = false;
  if (!replay) return true;   // nothing reached the files before the journal did
  RecoverFileblock(f);
  return Engine().EngineOk;
}

// The commits of a complete change, in the order of rule 6.
void Commit(Fileblock* f) {
  ChangeFrame& c = f->Change;
  if (c.journaled) {
    CommitChangeJournal(f);
    if (!Engine().EngineOk) return;
  }
  c.active = false;
  WritePendingRecords(f);
  if (Engine().EngineOk) FlushFileblock(f, false);
  if (Engine().EngineOk && c.dataChanged) CommitDataFile(f);
  if (Engine().EngineOk && c.indexChanged) CommitIndexFile(f);
  if (Engine().EngineOk && c.journaled) ResetJournal(f);
}

void EndWith(Fileblock* f, int rollbackCode) {
  ChangeFrame& c = f->Change;
  c.open = false;
  if (!c.active) return;
  if (!ChangeUnderWay(f)) {
    c.active = false;
    Forget(c);
    return;
  }
  Commit(f);
  if (Engine().EngineOk) {
    Forget(c);
    return;
  }
  // Without a journal there is nothing to roll back: the write's own code stands. Once the
  // journal is empty the change stands too (only forcing the emptied journal failed).
  if (!c.journaled) {
    c.active = false;
    Forget(c);
    return;
  }
  if (JournalEmpty(f)) {
    ClearEngineStatus();
    c.active = false;
    Forget(c);
    return;
  }
  if (RollBack(f)) SetEngineError(rollbackCode);
}

}  // namespace

void BeginChange(Fileblock* f) {
  if (!f->SaveMode) return;
  ChangeFrame& c = f->Change;
  if (c.open) return;
  if (c.replayPending) {
    RecoverFileblock(f);
    if (!Engine().EngineOk) return;
  }
  Forget(c);
  c.cutPending = true;
  c.open = c.active = true;
}

void EndChange(Fileblock* f) { EndWith(f, 10005); }

void AbandonChange(Fileblock* f) {
  ChangeFrame& c = f->Change;
  c.open = false;
  if (c.active) RollBack(f);
}

bool ChangeUnderWay(const Fileblock* f) {
  const ChangeFrame& c = f->Change;
  return c.active && (c.journaled || !c.records.empty());
}

bool AnyChangeUnderWay() {
  for (OpenFileblockNode* node = OpenFileblocks().head; node; node = node->next)
    if (node->fileblock && ChangeUnderWay(node->fileblock)) return true;
  return false;
}

bool EnterChangeCall(Fileblock* f, bool& own) {
  ChangeFrame& c = f->Change;
  own = !c.open;
  if (c.replayPending) {
    RecoverFileblock(f);
    if (!Engine().EngineOk) return false;
  }
  c.active = true;
  return true;
}

void LeaveChangeCall(Fileblock* f, bool own, bool failed, int rollbackCode) {
  ChangeFrame& c = f->Change;
  if (failed) {
    if (RollBack(f)) SetEngineError(rollbackCode);
    c.active = c.open;   // a frame goes on with a change that is empty again
    return;
  }
  if (own) EndWith(f, rollbackCode);
}

bool FirstTouch(Fileblock* f, int section, int32_t number) {
  return !f->Change.touched.insert(TouchKey(section, number)).second;
}

}  // namespace talwyn
