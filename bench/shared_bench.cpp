// Shared Fileblocks on a local disk: the common work's store opened the three ways the
// program can have it, and the reads and locks the mail program makes on it.
//   mode 0  private: the engine's own calls, no dialog file, no locks (the engine rows)
//   mode 1  single user: OpenSharedFileblock with network type 0 (what TALWYN.EXE runs
//           alone), files opened unshared, every Shared... call as the program makes it
//   mode 2  network: type 2 as workstation 1, files opened shared; each read takes and
//           drops the temporary Readlock, each lock pair the exclusive lock
// A find is SharedKeyFindExact, a record read SharedReadRecord (both under the temporary
// Readlock when no lock is held), a step SharedKeyStepForward; the lock pair is
// TakeFileblockLock + DropFileblockLock with nothing changed. The save is a message save
// in save mode: the exclusive lock, record and key inserted, the lock dropped; its commits
// (fdatasync) are counted by file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include "bench_workload.h"
#include "net/net.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/netware.h"

namespace talwyn::bench {
namespace {

enum Mode { Private = 0, SingleUser = 1, Network = 2 };

void Expect(const char* what) {
  if (!EngineOk()) {
    std::fprintf(stderr, "%s: %d %s\n", what, EngineError(), EngineErrorText(EngineError()).c_str());
    std::abort();
  }
}

// A workstation just started with a page stack of exactly `buffers` buffers.
void StartWorkstation(Mode mode, int buffers) {
  ResetNetState();
  ResetEngineForTests();
  InstallShell(NoShell());
  constexpr int64_t spare = 1 << 20;
  SetHeapBudget(spare + int64_t{buffers} * PageBufferHeapBytes);
  StartEngine();
  if (mode == Network) {
    setenv("WORKSTATION", "1", 1);
    SetRequestedNetworkType(NetMsNet);
  } else {
    SetRequestedNetworkType(NetSingleUser);
  }
  StartNetwork(mode == Network);
  Expect("network start");
  Net().MaxLockTries = 1;   // as the mail program sets them
  Net().LockPause = 0;
  if (BuildPagestack(spare) != buffers) {
    std::fprintf(stderr, "page stack of %d buffers not built\n", buffers);
    std::abort();
  }
}

void StopWorkstation() {
  FreePagestack();
  StopNetwork();
  ResetNetState();
  ResetEngineForTests();
  unsetenv("WORKSTATION");
}

Fileblock* OpenStore(const std::string& name, Mode mode) {
  Fileblock* f = nullptr;
  if (mode == Private) OpenFileblockByName(f, name);
  else OpenSharedFileblock(f, name);
  Expect("open");
  return f;
}

void CloseStore(Fileblock*& f, Mode mode) {
  if (mode == Private) CloseFileblock(f);
  else CloseSharedFileblock(f);
  Expect("close");
}

// The whole work in a closed Fileblock, built once by the engine alone. Every open in
// mode 1 or 2 finds (or makes) its dialog file beside it.
const std::string& FullStoreName() {
  static const std::string name = [] {
    std::string n = ScratchDir("shared_full") + "/MAIL";
    StartWorkstation(Private, 4096);
    Fileblock* f = nullptr;
    CreateFileblock(f, n, RecordBytes, 1, MakeIndexSpecification({{KeyChars, 1}}));
    Expect("create");
    for (int i = 0; i < EntryTotal; ++i) {
      const std::string record = RecordOf(i);
      int32_t r = 0;
      InsertRecord(f, r, record.data());
      Expect("insert record");
      KeyInsert(f, 1, r, Keys()[KeyOfEntry()[i]]);
      Expect("key insert");
    }
    CloseFileblock(f);
    Expect("close");
    StopWorkstation();
    return n;
  }();
  return name;
}

int Buffers(const benchmark::State& state) { return static_cast<int>(state.range(0)); }
Mode ModeOf(const benchmark::State& state) { return static_cast<Mode>(state.range(1)); }

struct OpenedStore {
  Mode mode;
  Fileblock* f;
  explicit OpenedStore(const benchmark::State& state) : mode(ModeOf(state)) {
    const std::string& name = FullStoreName();
    StartWorkstation(mode, Buffers(state));
    f = OpenStore(name, mode);
  }
  ~OpenedStore() {
    CloseStore(f, mode);
    StopWorkstation();
  }
};

void FindExact(Mode mode, Fileblock* f, int32_t& r, const std::string& key) {
  if (mode == Private) KeyFindExact(f, 1, r, key);
  else SharedKeyFindExact(f, 1, r, key);
}
void Read(Mode mode, Fileblock* f, int32_t r, char* record) {
  if (mode == Private) ReadRecord(f, r, record);
  else SharedReadRecord(f, r, record);
}

void BM_Shared_FindExact(benchmark::State& state) {
  OpenedStore store(state);
  Picks picks;
  for (auto _ : state) {
    int32_t r = 0;
    FindExact(store.mode, store.f, r, Keys()[picks.Key()]);
    benchmark::DoNotOptimize(r);
  }
  Expect("find");
  state.SetItemsProcessed(state.iterations());
}

void BM_Shared_ReadRecord(benchmark::State& state) {
  OpenedStore store(state);
  Picks picks;
  char record[RecordBytes];
  for (auto _ : state) {
    Read(store.mode, store.f, picks.Entry() + 1, record);
    benchmark::DoNotOptimize(record);
  }
  Expect("read");
  state.SetItemsProcessed(state.iterations());
}

// Find + record read, the engine rows' lookup.
void BM_Shared_FindRead(benchmark::State& state) {
  OpenedStore store(state);
  Picks picks;
  char record[RecordBytes];
  for (auto _ : state) {
    int32_t r = 0;
    FindExact(store.mode, store.f, r, Keys()[picks.Key()]);
    Read(store.mode, store.f, r, record);
    benchmark::DoNotOptimize(record);
  }
  Expect("find and read");
  state.SetItemsProcessed(state.iterations());
}

void BM_Shared_StepForward(benchmark::State& state) {
  OpenedStore store(state);
  if (store.mode == Private) KeyRewind(store.f, 1);
  else SharedKeyRewind(store.f, 1);
  int32_t r = 0;
  std::string key;
  for (auto _ : state) {
    // After the last entry the next step gives the first again.
    if (store.mode == Private) KeyStepForward(store.f, 1, r, key);
    else SharedKeyStepForward(store.f, 1, r, key);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Commits through the file layer while it lives, by file of the Fileblock under measure;
// Report puts them per item into the row.
class CommitCounter {
 public:
  explicit CommitCounter(Fileblock* f) {
    Counts() = Totals{};
    Counts().fileblock = f;
    forward_ = Files();
    Counts().forward = forward_;
    FileServices counting = forward_;
    counting.Commit = CountingCommit;
    InstallFileServices(counting);
  }
  ~CommitCounter() { InstallFileServices(forward_); }
  void Report(benchmark::State& state) const {
    const Totals& c = Counts();
    const double n = static_cast<double>(state.iterations());
    state.counters["commits"] = static_cast<double>(c.commits) / n;
    state.counters["data"] = static_cast<double>(c.data) / n;
    state.counters["index"] = static_cast<double>(c.index) / n;
    state.counters["journal"] = static_cast<double>(c.journal) / n;
    state.counters["commit_us"] = c.us / n;
  }

 private:
  struct Totals {
    FileServices forward{};
    Fileblock* fileblock = nullptr;
    int64_t commits = 0, data = 0, index = 0, journal = 0;
    double us = 0;
  };
  static Totals& Counts() {
    static Totals t;
    return t;
  }
  static int CountingCommit(FileHandle handle) {
    Totals& c = Counts();
    ++c.commits;
    const auto start = std::chrono::steady_clock::now();
    const int result = c.forward.Commit(handle);
    c.us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
    if (c.fileblock) {
      if (handle == c.fileblock->DataFile.handle) ++c.data;
      if (handle == c.fileblock->IndexFile.handle) ++c.index;
      if (handle == c.fileblock->DialogFile.handle) ++c.journal;
    }
    return result;
  }
  FileServices forward_{};
};

void BM_Shared_LockPair(benchmark::State& state) {
  OpenedStore store(state);
  CommitCounter commits(store.f);
  for (auto _ : state) {
    TakeFileblockLock(store.f);
    Expect("lock");
    DropFileblockLock(store.f);
    Expect("unlock");
  }
  state.SetItemsProcessed(state.iterations());
  commits.Report(state);
}

void BM_Shared_Save(benchmark::State& state) {
  const Mode mode = ModeOf(state);
  const std::string name = ScratchDir("shared_save") + "/MAIL";
  StartWorkstation(mode, Buffers(state));
  Fileblock* f = nullptr;
  CreateFileblock(f, name, RecordBytes, 1, MakeIndexSpecification({{KeyChars, 1}}));
  Expect("create");
  CloseFileblock(f);
  Expect("close");
  f = OpenStore(name, mode);   // the shared open turns save mode on
  if (mode == Private) {
    StartPrivateSaveMode(f);
    Expect("save mode");
  }
  {
    CommitCounter commits(f);
    int i = 0;
    for (auto _ : state) {
      const std::string record = RecordOf(i % EntryTotal);
      const std::string& key = Keys()[KeyOfEntry()[i % EntryTotal]];
      ++i;
      int32_t r = 0;
      if (mode == Private) {
        InsertRecord(f, r, record.data());
        Expect("insert record");
        KeyInsert(f, 1, r, key);
        Expect("key insert");
        continue;
      }
      TakeFileblockLock(f);
      Expect("lock");
      SharedInsertRecord(f, r, record.data());
      Expect("insert record");
      SharedKeyInsert(f, 1, r, key);
      Expect("key insert");
      DropFileblockLock(f);
      Expect("unlock");
    }
    state.SetItemsProcessed(state.iterations());
    commits.Report(state);
  }
  CloseStore(f, mode);
  StopWorkstation();
}

void ReadArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stack", "mode"});
  for (int buffers : {SmallStackBuffers, LargeStackBuffers})
    for (int mode : {Private, SingleUser, Network}) b->Args({buffers, mode});
}
void LockArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stack", "mode"})->Args({SmallStackBuffers, SingleUser})->Args({SmallStackBuffers, Network});
}
void SaveArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stack", "mode"});
  for (int mode : {Private, SingleUser, Network}) b->Args({SmallStackBuffers, mode});
}

BENCHMARK(BM_Shared_FindExact)->Apply(ReadArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shared_ReadRecord)->Apply(ReadArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shared_FindRead)->Apply(ReadArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shared_StepForward)->Apply(ReadArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shared_LockPair)->Apply(LockArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shared_Save)
    ->Apply(SaveArgs)
    ->Iterations(DurableInserts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talwyn::bench
