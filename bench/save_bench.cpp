// A message save as the mail program makes it, in save mode on a MAIL-shaped store (533-byte
// records, two indexes of key length 18 with duplicates): the exclusive lock, the record,
// its key, the end of the change, the unlock. Single user (a private Fileblock) and on a
// network (workstation 1 of type 2, the files shared). The commits are counted through the
// platform file layer; the time is wall time on the disk of TALWYN_BENCH_DIR (/tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>

#include "bench_workload.h"
#include "isam/isam.h"
#include "net/net.h"
#include "platform/files.h"
#include "platform/heap.h"

namespace talwyn::bench {
namespace {

constexpr int PrefilledMessages = 2000;

void Expect(const char* what) {
  if (!EngineOk()) {
    std::fprintf(stderr, "%s: %d %s\n", what, EngineError(),
                 EngineErrorText(EngineError()).c_str());
    std::abort();
  }
}

// The engine and network started as the mail program starts them, with its page stack.
void StartAs(bool network) {
  ResetNetState();
  ResetEngineForTests();
  SetHeapBudget(DefaultHeapBudget);
  StartEngine();
  if (network) setenv("WORKSTATION", "1", 1);
  SetRequestedNetworkType(network ? NetMsNet : NetSingleUser);
  StartNetwork(network);
  Expect("network start");
  BuildPagestack(HeapFreeTotal() - 20000);
  Expect("page stack");
}

struct Counting {
  FileServices forward{};
  int64_t commits = 0;
};
Counting& Counter() {
  static Counting c;
  return c;
}
int CountingCommit(FileHandle handle) {
  ++Counter().commits;
  return Counter().forward.Commit(handle);
}

void SaveMessage(Fileblock* f, int i) {
  const std::string record = RecordOf(i);
  const std::string& mailbox = Keys()[KeyOfEntry()[i]];
  TakeFileblockLock(f);
  Expect("lock");
  int32_t r = 0;
  SharedInsertRecord(f, r, record.data());
  Expect("insert record");
  SharedKeyInsert(f, 1, r, mailbox);
  Expect("key insert");
  SharedEndChange(f);
  Expect("end of the change");
  DropFileblockLock(f);
  Expect("unlock");
}

void BM_MessageSave(benchmark::State& state) {
  const bool network = state.range(0) != 0;
  StartAs(network);
  const std::string name = ScratchDir(network ? "save_shared" : "save_private") + "/MAIL";
  Fileblock* f = nullptr;
  CreateSharedFileblock(f, name, RecordBytes, 2,
                        MakeIndexSpecification({{KeyChars, 1}, {KeyChars, 1}}));
  Expect("create");
  CloseSharedFileblock(f);
  OpenSharedFileblock(f, name);
  Expect("open");
  for (int i = 0; i < PrefilledMessages; ++i) SaveMessage(f, i);

  Counter() = Counting{};
  Counter().forward = Files();
  FileServices counting = Counter().forward;
  counting.Commit = CountingCommit;
  InstallFileServices(counting);
  int i = PrefilledMessages;
  for (auto _ : state) SaveMessage(f, i++);
  InstallFileServices(Counter().forward);

  state.counters["commits_per_save"] =
      static_cast<double>(Counter().commits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  CloseSharedFileblock(f);
  Expect("close");
  unsetenv("WORKSTATION");
}

BENCHMARK(BM_MessageSave)
    ->ArgNames({"shared"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(DurableInserts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talwyn::bench
