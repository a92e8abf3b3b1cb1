// Inside the browser: the state of one BrowseIndex call, the retried index steps and lock
// calls, and the procedures that fill the window and read its rows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "browse/browse.h"

namespace talwyn {

// One window row and the record number of its index entry, which a row keeps for finding
// its place again even after its record turned out locked.
struct WindowRow {
  BrowseRow row;
  int32_t entry = 0;
};

struct BrowseCall {
  Fileblock* f = nullptr;
  int index = 0;
  bool shared = false;       // a Net-FileBlock: the shared operations are used
  bool readlocks = false;    // fills and readings run under a Readlock
  std::string low, high;
  int rowCount = 0;
  std::vector<WindowRow> rows;   // [1..rowCount]; [0] unused
  int current = 1;
  int scrollStep = 0;
  bool checkEnds = false;
  int32_t firstRecord = 0, lastRecord = 0;
  int16_t firstScreenRow = 0;
  int16_t* shift = nullptr;
  uint8_t* record = nullptr;
  int32_t* recordNumber = nullptr;   // the caller's variables
  std::string* key = nullptr;
  BrowseRowBuilder build = nullptr;
  BrowseRowPainter paint = nullptr;
  int16_t failCode = 0;              // the engine code behind BrowseFailed
};

// --- Steps (browse_steps.cpp) -------------------------------------------------------------
// A Net-FileBlock is stepped through the shared operations, any other one directly.
bool BrowseSharedFileblock(Fileblock* f);
// Each returns EngineErrorClass after the step, retried while it is 2: 0 found, 1 not found,
// 2 a lock conflict that outlasted the retries, 3 and above a failure.
int StepFindAtLeast(BrowseCall& b, int32_t& record, std::string& key);
int StepForward(BrowseCall& b, int32_t& record, std::string& key);
int StepBackward(BrowseCall& b, int32_t& record, std::string& key);
int StepFindEntry(BrowseCall& b, int32_t& record, std::string& key, int16_t mode);
// One read of a record into the caller's buffer (no retries); the class.
int ReadBrowseRecord(BrowseCall& b, int32_t record);
// Records the current engine code and gives BrowseFailed.
int16_t BrowseFail(BrowseCall& b);
// The Readlock around a fill or a reading: 0, or BrowseFailed when taking or dropping it
// failed with a class above 2. Nothing happens unless b.readlocks.
int16_t TakeBrowseReadlock(BrowseCall& b);
int16_t DropBrowseReadlock(BrowseCall& b);

template <class Procedure>
int16_t UnderReadlock(BrowseCall& b, Procedure procedure) {
  if (int16_t taken = TakeBrowseReadlock(b); taken != 0) return taken;
  const int16_t result = procedure();
  const int16_t dropped = DropBrowseReadlock(b);
  return result != 0 ? result : dropped;
}

// --- Window (browse_fill.cpp) -------------------------------------------------------------
bool KeyInRange(const BrowseCall& b, const std::string& key);
// The key's first length(low key) characters come before the low key.
bool KeyBelowRange(const BrowseCall& b, const std::string& key);
// The high key padded with FFh to 30 characters: at or after every key of the range.
std::string HighSearchKey(const BrowseCall& b);
constexpr int32_t HighSearchRecord = 0x0FFFFFFF;
int FilledRows(const BrowseCall& b);
void ClearRows(BrowseCall& b);

// Fills without a lock of their own; each gives 0, BrowseRangeEmpty or BrowseFailed.
int16_t FillFirstPage(BrowseCall& b);
int16_t FillLastPage(BrowseCall& b);
// Around the caller's key and record number, wanted on row n; row receives its row.
int16_t FillAround(BrowseCall& b, int n, int& row);
int16_t ScrollUp(BrowseCall& b, int count, int& inserted);
int16_t ScrollDown(BrowseCall& b, int count, int& added);
int16_t FillRefresh(BrowseCall& b, bool keepRow);

// Reads the rows' records under a Readlock of its own, builds their texts and paints the
// window; 0 or BrowseFailed.
int16_t ReadRows(BrowseCall& b);
void PaintRow(BrowseCall& b, int row, bool highlighted);
void PaintRows(BrowseCall& b);

}  // namespace talwyn
