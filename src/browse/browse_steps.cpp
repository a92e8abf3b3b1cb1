// The browser's index steps and Readlock calls: lock conflicts (class 2) are tried again,
// up to BrowseRetries attempts, so another workstation's short change never ends a browse.
// A change holds its exclusive lock while its journal and files are forced to disk (some
// milliseconds, longer on a busy disk or a network), so the attempts are a moment apart.
#include "browse/browse_internal.h"
#include "isam/isam.h"
#include "net/net.h"
#include "platform/console.h"

namespace talwyn {

namespace {

constexpr int RetryPauseMs = 20;

int Attempts() { return BrowseRetries() > 0 ? BrowseRetries() : 1; }

template <class Operation>
int Retried(Operation operation) {
  int cls = 0;
  for (int attempt = 0; attempt < Attempts(); ++attempt) {
    if (attempt > 0) Delay(RetryPauseMs);
    operation();
    cls = EngineErrorClass();
    if (cls != 2) break;
  }
  return cls;
}

// Lock calls are repeated until they succeed.
template <class Operation>
int RetriedUntilDone(Operation operation) {
  for (int attempt = 0; attempt < Attempts(); ++attempt) {
    if (attempt > 0 && EngineErrorClass() == 2) Delay(RetryPauseMs);
    operation();
    if (EngineOk()) return 0;
  }
  return EngineErrorClass();
}

}  // namespace

bool BrowseSharedFileblock(Fileblock* f) {
  const bool shared = IsSharedFileblock(f);
  ClearEngineStatus();
  return shared;
}

int StepFindAtLeast(BrowseCall& b, int32_t& record, std::string& key) {
  return Retried([&] {
    if (b.shared) {
      SharedKeyFindAtLeast(b.f, b.index, record, key);
    } else {
      KeyFindAtLeast(b.f, b.index, record, key);
    }
  });
}

int StepForward(BrowseCall& b, int32_t& record, std::string& key) {
  return Retried([&] {
    if (b.shared) {
      SharedKeyStepForward(b.f, b.index, record, key);
    } else {
      KeyStepForward(b.f, b.index, record, key);
    }
  });
}

int StepBackward(BrowseCall& b, int32_t& record, std::string& key) {
  return Retried([&] {
    if (b.shared) {
      SharedKeyStepBackward(b.f, b.index, record, key);
    } else {
      KeyStepBackward(b.f, b.index, record, key);
    }
  });
}

int StepFindEntry(BrowseCall& b, int32_t& record, std::string& key, int16_t mode) {
  return Retried([&] {
    if (b.shared) {
      SharedKeyFindEntry(b.f, b.index, record, key, mode);
    } else {
      KeyFindEntry(b.f, b.index, record, key, mode);
    }
  });
}

int ReadBrowseRecord(BrowseCall& b, int32_t record) {
  if (b.shared) {
    SharedReadRecord(b.f, record, b.record);
  } else {
    ReadRecord(b.f, record, b.record);
  }
  return EngineErrorClass();
}

int16_t BrowseFail(BrowseCall& b) {
  b.failCode = EngineError();
  return BrowseFailed;
}

// A lock conflict that outlasts the retries does not fail the fill: its steps then take
// their own temporary Readlocks and meet the conflict themselves.
int16_t TakeBrowseReadlock(BrowseCall& b) {
  if (!b.readlocks) return 0;
  return RetriedUntilDone([&] { TakeFileblockReadlock(b.f); }) > 2 ? BrowseFail(b) : 0;
}

int16_t DropBrowseReadlock(BrowseCall& b) {
  if (!b.readlocks) return 0;
  return RetriedUntilDone([&] { DropFileblockLock(b.f); }) > 2 ? BrowseFail(b) : 0;
}

}  // namespace talwyn
