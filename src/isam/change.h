// A save-mode change: what the journal makes all or nothing. Each record or key call is a
// change of its own, unless a frame of several calls is open: BeginChange .. EndChange for
// a private Fileblock, or a Net-FileBlock's exclusive lock (the network layer opens and
// ends the frame). The rules of what is journaled and when it reaches the disk are at the
// top of journal.cpp.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

namespace talwyn {

struct Fileblock;

// What one change has done so far; lives in the Fileblock descriptor.
struct ChangeFrame {
  bool active = false;       // a change is being made: record writes wait in `records`
  bool open = false;         // a frame of several calls: a call does not end the change
  bool journaled = false;    // the journal holds records of this change
  bool dataChanged = false;  // the data file gets writes at the end
  bool indexChanged = false; // index pages or headers changed
  bool replayPending = false;   // a rollback could not be done: the journal still waits
  // The cut that empties the journal for a frame is made before the frame's first record:
  // until then the dialog file keeps what it held when the frame began.
  bool cutPending = false;
  // (section, number) already journaled or taken by this change; number -2: the header.
  std::unordered_set<uint64_t> touched;
  // Data records written at the change's end: a whole record, or its first 4 bytes only.
  std::map<int32_t, std::string> records;
  // First 4 bytes of records as they were before the change, journaled at the end.
  std::map<int32_t, int32_t> links;
};

// Opens a frame of several calls (save mode only; nothing otherwise): the journal is
// emptied before the frame's first record, without forcing it to disk (a journal left by a
// failed rollback is replayed first, at once). A frame that records nothing leaves the
// dialog file as it was.
void BeginChange(Fileblock* f);
// Ends the frame: the change's commits (journal.cpp, rule 6). A failure rolls the whole
// change back and reports 10005 (10180 when the rollback failed too).
void EndChange(Fileblock* f);
// Ends the frame by rolling back whatever the change did. 10180 when that failed.
void AbandonChange(Fileblock* f);
// True while the change has journaled something or has records to write.
bool ChangeUnderWay(const Fileblock* f);
bool AnyChangeUnderWay();   // over the open Fileblocks

// For the journaled calls. EnterChangeCall makes the call part of the change (a change of
// its own when no frame is open; the result says so); false with the status set when a
// journal left behind cannot be replayed. LeaveChangeCall: a failed call rolls the whole
// change back (rollbackCode when that worked); a call with a change of its own ends it.
bool EnterChangeCall(Fileblock* f, bool& own);
void LeaveChangeCall(Fileblock* f, bool own, bool failed, int rollbackCode);
// True when (section, number) is already journaled or taken by this change; otherwise it
// is noted and the result is false. Number -2 stands for the section's header.
bool FirstTouch(Fileblock* f, int section, int32_t number);

}  // namespace talwyn
