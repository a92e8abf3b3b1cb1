// The engine doing the common work: a private Fileblock with one index of key length 18
// with duplicates, outside save mode and in save mode, with the smallest page stack (8
// buffers) and one that holds the whole index. Inserts and removes outside save mode run
// twice: as the engine does them (index pages stay dirty in the page stack until a buffer
// is reused, as a Berkeley DB put without a transaction leaves them in its cache) and with
// every change ended by handing what it dirtied to the OS without a sync (as LMDB's and
// SQLite's commits do with their syncs off).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_workload.h"
#include "isam/isam.h"
#include "platform/files.h"
#include "platform/heap.h"

namespace talwyn::bench {
namespace {

// Builds the page stack anew with exactly `buffers` buffers; no Fileblock may be open.
void StartEngine(int buffers) {
  ResetEngineForTests();
  EngineStart();
  constexpr int64_t spare = 1 << 20;
  SetHeapBudget(spare + int64_t{buffers} * PageBufferHeapBytes);
  if (BuildPagestack(spare) != buffers) {
    std::fprintf(stderr, "page stack of %d buffers not built\n", buffers);
    std::abort();
  }
}

void Expect(const char* what) {
  if (!EngineOk()) {
    std::fprintf(stderr, "engine %s: %d %s\n", what, EngineError(),
                 EngineErrorText(EngineError()).c_str());
    std::abort();
  }
}

Fileblock* CreateStore(const std::string& name) {
  Fileblock* f = nullptr;
  CreateFileblock(f, name, RecordBytes, 1, MakeIndexSpecification({{KeyChars, 1}}));
  Expect("create");
  return f;
}

Fileblock* OpenStore(const std::string& name, bool saveMode) {
  Fileblock* f = nullptr;
  OpenFileblockByName(f, name);
  Expect("open");
  if (saveMode) {
    StartPrivateSaveMode(f);
    Expect("save mode");
  }
  return f;
}

int32_t InsertEntry(Fileblock* f, int i) {
  std::string record = RecordOf(i);
  int32_t r = 0;
  InsertRecord(f, r, record.data());
  Expect("insert record");
  KeyInsert(f, 1, r, Keys()[KeyOfEntry()[i]]);
  Expect("key insert");
  return r;
}

void Fill(Fileblock* f) {
  for (int i = 0; i < EntryTotal; ++i) InsertEntry(f, i);
}

// The whole work in a closed Fileblock, built once.
const std::string& FullStoreName() {
  static const std::string name = [] {
    std::string n = ScratchDir("engine_full") + "/MAIL";
    StartEngine(LargeStackBuffers);
    Fileblock* f = CreateStore(n);
    Fill(f);
    CloseFileblock(f);
    Expect("close");
    return n;
  }();
  return name;
}

int Buffers(const benchmark::State& state) { return static_cast<int>(state.range(0)); }
bool SaveModeOf(const benchmark::State& state) { return state.range(1) != 0; }
bool FlushOf(const benchmark::State& state) { return state.range(1) != 0; }

// The end of a change written to the OS, not synced: the dirty index pages and index
// headers (FlushFileblock without dropping) and the data header. The page stack keeps the
// pages, clean.
void WriteChangeToOs(Fileblock* f) {
  FlushFileblock(f, false);
  Expect("flush");
  if (f->Sections[0].HeaderDirty) {
    StoreSectionHeader(f, 0, 1);   // still open and changed: the flag stays set
    Expect("data header");
  }
}

void Finish(Fileblock*& f) {
  CloseFileblock(f);
  Expect("close");
  FreePagestack();
}

void BM_Engine_Insert(benchmark::State& state) {
  std::string name = ScratchDir("engine_insert") + "/MAIL";
  StartEngine(Buffers(state));
  Fileblock* f = CreateStore(name);
  const bool flush = FlushOf(state);
  const int64_t writesBefore = Pagestack().pageWrites;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(InsertEntry(f, i++ % EntryTotal));
    if (flush) WriteChangeToOs(f);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["page_writes"] = static_cast<double>(Pagestack().pageWrites - writesBefore) /
                                  static_cast<double>(state.iterations());
  Finish(f);
}

void BM_Engine_Remove(benchmark::State& state) {
  std::string name = ScratchDir("engine_remove") + "/MAIL";
  StartEngine(Buffers(state));
  Fileblock* f = CreateStore(name);
  std::vector<std::pair<int32_t, int>> made;
  for (int i = 0; i < EntryTotal; ++i) made.push_back({InsertEntry(f, i), i});
  std::shuffle(made.begin(), made.end(), std::mt19937(99));
  const bool flush = FlushOf(state);
  if (flush) WriteChangeToOs(f);
  const int64_t writesBefore = Pagestack().pageWrites;
  size_t at = 0;
  for (auto _ : state) {
    auto [r, i] = made[at++ % made.size()];
    KeyRemove(f, 1, r, Keys()[KeyOfEntry()[i]]);
    Expect("key remove");
    RemoveRecord(f, r);
    Expect("remove record");
    if (flush) WriteChangeToOs(f);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["page_writes"] = static_cast<double>(Pagestack().pageWrites - writesBefore) /
                                  static_cast<double>(state.iterations());
  Finish(f);
}

void BM_Engine_FindExact(benchmark::State& state) {
  const std::string& name = FullStoreName();
  StartEngine(Buffers(state));
  Fileblock* f = OpenStore(name, SaveModeOf(state));
  Picks picks;
  char record[RecordBytes];
  for (auto _ : state) {
    int32_t r = 0;
    KeyFindExact(f, 1, r, Keys()[picks.Key()]);
    ReadRecord(f, r, record);
    benchmark::DoNotOptimize(record);
  }
  Expect("find");
  state.SetItemsProcessed(state.iterations());
  Finish(f);
}

// The key handed out as a view (KeyType std::string_view), as LMDB hands out pointers, or
// copied into the caller's string.
template <typename KeyType>
void BM_Engine_StepForward(benchmark::State& state) {
  const std::string& name = FullStoreName();
  StartEngine(Buffers(state));
  Fileblock* f = OpenStore(name, SaveModeOf(state));
  KeyRewind(f, 1);
  int32_t r = 0;
  KeyType key;
  for (auto _ : state) {
    KeyStepForward(f, 1, r, key);   // after the last entry the next step gives the first
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(key.data());
  }
  state.SetItemsProcessed(state.iterations());
  Finish(f);
}

void BM_Engine_FullScan(benchmark::State& state) {
  const std::string& name = FullStoreName();
  StartEngine(Buffers(state));
  Fileblock* f = OpenStore(name, SaveModeOf(state));
  int64_t rows = 0;
  for (auto _ : state) {
    KeyRewind(f, 1);
    int32_t r = 0;
    std::string_view key;
    for (;;) {
      KeyStepForward(f, 1, r, key);
      if (!EngineOk()) break;
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(key.data());
      ++rows;
    }
  }
  if (rows != int64_t{EntryTotal} * state.iterations()) std::abort();
  state.SetItemsProcessed(rows);
  Finish(f);
}

void BM_Engine_KeyScan(benchmark::State& state) {
  const std::string& name = FullStoreName();
  StartEngine(Buffers(state));
  Fileblock* f = OpenStore(name, SaveModeOf(state));
  Picks picks;
  char record[RecordBytes];
  int64_t rows = 0;
  for (auto _ : state) {
    const std::string& wanted = Keys()[picks.Key()];
    int32_t r = 0;
    KeyFindExact(f, 1, r, wanted);
    std::string_view key = wanted;
    while (EngineOk() && key == wanted) {
      ReadRecord(f, r, record);
      benchmark::DoNotOptimize(record);
      ++rows;
      KeyStepForward(f, 1, r, key);
    }
  }
  state.SetItemsProcessed(rows);
  Finish(f);
}

// Durable: save mode, each insert of record and key made whole on disk before it returns.
// Commits are counted through the file layer.
struct CommitCounter {
  FileServices forward{};
  Fileblock* fileblock = nullptr;
  int64_t commits = 0, data = 0, index = 0, journal = 0;
  double dataUs = 0, indexUs = 0, journalUs = 0;   // wall time inside the commits
};
CommitCounter& Counter() {
  static CommitCounter c;
  return c;
}
int CountingCommit(FileHandle handle) {
  auto& c = Counter();
  ++c.commits;
  auto start = std::chrono::steady_clock::now();
  int result = c.forward.Commit(handle);
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count();
  if (c.fileblock) {
    if (handle == c.fileblock->DataFile.handle) ++c.data, c.dataUs += us;
    if (handle == c.fileblock->IndexFile.handle) ++c.index, c.indexUs += us;
    if (handle == c.fileblock->DialogFile.handle) ++c.journal, c.journalUs += us;
  }
  return result;
}

void BM_Engine_DurableInsert(benchmark::State& state) {
  std::string name = ScratchDir("engine_durable") + "/MAIL";
  StartEngine(Buffers(state));
  Fileblock* f = CreateStore(name);
  CloseFileblock(f);
  f = OpenStore(name, true);
  Counter() = CommitCounter{};
  Counter().forward = Files();
  Counter().fileblock = f;
  FileServices counting = Counter().forward;
  counting.Commit = CountingCommit;
  InstallFileServices(counting);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(InsertEntry(f, i++ % EntryTotal));
  InstallFileServices(Counter().forward);
  const double n = static_cast<double>(state.iterations());
  state.counters["commits_per_insert"] = static_cast<double>(Counter().commits) / n;
  state.counters["data"] = static_cast<double>(Counter().data) / n;
  state.counters["index"] = static_cast<double>(Counter().index) / n;
  state.counters["journal"] = static_cast<double>(Counter().journal) / n;
  state.counters["data_us"] = Counter().dataUs / n;
  state.counters["index_us"] = Counter().indexUs / n;
  state.counters["journal_us"] = Counter().journalUs / n;
  state.SetItemsProcessed(state.iterations());
  Finish(f);
}

void StackArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stack", "save"});
  for (int buffers : {SmallStackBuffers, LargeStackBuffers})
    for (int save : {0, 1}) b->Args({buffers, save});
}
// Outside save mode, without and with each change written to the OS.
void ChangeArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stack", "flush"});
  for (int buffers : {SmallStackBuffers, LargeStackBuffers})
    for (int flush : {0, 1}) b->Args({buffers, flush});
}

BENCHMARK(BM_Engine_Insert)->Apply(ChangeArgs)->Iterations(EntryTotal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine_Remove)->Apply(ChangeArgs)->Iterations(EntryTotal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine_FindExact)->Apply(StackArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine_StepForward<std::string_view>)
    ->Name("BM_Engine_StepForward")
    ->Apply(StackArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine_StepForward<std::string>)
    ->Name("BM_Engine_StepForwardCopy")
    ->Apply(StackArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine_FullScan)->Apply(StackArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_KeyScan)->Apply(StackArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine_DurableInsert)
    ->ArgNames({"stack"})
    ->Arg(SmallStackBuffers)
    ->Arg(LargeStackBuffers)
    ->Iterations(DurableInserts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talwyn::bench
