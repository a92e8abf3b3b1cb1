// The rebuild of a MAIL store of 100,000 messages (533-byte records, index 1 current and
// index 2 old mail by mailbox, duplicates allowed), with the mail program's 8-buffer page
// stack and with a large one, beside a plain sequential read of the same data file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench_workload.h"
#include "isam/isam.h"
#include "platform/heap.h"
#include "rebuild/rebuild.h"

namespace talwyn::bench {
namespace {

constexpr int32_t MailRecordLength = 533;
constexpr int64_t LargeBudget = int64_t(64) << 20;
constexpr int64_t LargeStackBytes = int64_t(12) << 20;

// Message i: status C or O (one in four is old mail), the mailbox at offset 5 as a
// string[18], then the message lines.
std::string MessageOf(int i) {
  std::string r = RecordOf(i);
  r[0] = r[1] = r[2] = r[3] = 0;
  r[4] = i % 4 == 3 ? 'O' : 'C';
  const std::string& box = Keys()[KeyOfEntry()[i]];
  r[5] = static_cast<char>(KeyChars);
  std::memcpy(&r[6], box.data(), KeyChars);
  return r;
}

void MailKey(std::string& key, const uint8_t* record, int16_t k) {
  key.clear();
  if ((k == 1 && record[4] == 'C') || (k == 2 && record[4] == 'O'))
    key.assign(reinterpret_cast<const char*>(record + 6), record[5] > 18 ? 18 : record[5]);
}

IndexSpecification MailKeys() { return MakeIndexSpecification({{18, 1}, {18, 1}}); }

void StartEngine(int64_t budget, int64_t stackBytes) {
  ResetEngineForTests();
  SetHeapBudget(budget);
  EngineStart();
  BuildPagestack(HeapFreeTotal() - stackBytes);
}

// The data file of the store, made once through the engine.
const std::string& StoreBytes() {
  static const std::string bytes = [] {
    const std::string dir = ScratchDir("rebuild_source");
    StartEngine(LargeBudget, LargeStackBytes);
    Fileblock* f = nullptr;
    CreateFileblock(f, dir + "/MAIL", MailRecordLength, 2, MailKeys());
    for (int i = 0; i < EntryTotal; ++i) {
      const std::string r = MessageOf(i);
      int32_t n = 0;
      InsertRecord(f, n, r.data());
    }
    CloseFileblock(f);
    FreePagestack();
    std::ifstream in(dir + "/MAIL.DAT", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    data[20] = 1;   // as the mail program finds it: not closed correctly
    return data;
  }();
  return bytes;
}

void PutStore(const std::string& dir) {
  std::filesystem::remove(dir + "/MAIL.IDX");
  std::filesystem::remove(dir + "/MAIL.MSG");
  std::ofstream out(dir + "/MAIL.DAT", std::ios::binary | std::ios::trunc);
  out.write(StoreBytes().data(), static_cast<std::streamsize>(StoreBytes().size()));
}

void RebuildMailStore(benchmark::State& state, int64_t budget, int64_t stackBytes) {
  const std::string dir = ScratchDir("rebuild");
  StoreBytes();
  StartEngine(budget, stackBytes);
  ResetRebuildState();
  Rebuild().IndexEmptyKeys = false;
  for (auto _ : state) {
    state.PauseTiming();
    PutStore(dir);
    state.ResumeTiming();
    ReconstructFileblock(dir + "/MAIL", MailRecordLength, 2, MailKeys(), MailKey);
    if (!EngineOk()) state.SkipWithError("rebuild failed");
  }
  state.counters["records"] = EntryTotal;
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(EntryTotal), benchmark::Counter::kIsIterationInvariantRate);
  FreePagestack();
}

void BM_RebuildMail_Stack8(benchmark::State& state) {
  RebuildMailStore(state, DefaultHeapBudget, SmallCacheBytes);
}
void BM_RebuildMail_LargeStack(benchmark::State& state) {
  RebuildMailStore(state, LargeBudget, LargeStackBytes);
}

// The floor: every record of the same data file read in order, one record per call, as
// the copy reads its save copy.
void BM_SequentialReadFloor(benchmark::State& state) {
  const std::string dir = ScratchDir("rebuild_floor");
  PutStore(dir);
  ResetEngineForTests();
  std::string record(MailRecordLength, '\0');
  for (auto _ : state) {
    DosFile file = DosAssign(dir + "/MAIL.DAT");
    ClearEngineStatus();
    DosOpen(file, false);
    int32_t count = 0;
    while (DosRead(file, record.data(), MailRecordLength) == MailRecordLength) ++count;
    DosClose(file);
    benchmark::DoNotOptimize(count);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(EntryTotal), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RebuildMail_Stack8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildMail_LargeStack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talwyn::bench
