// The floor of every durable change: one small write and one fdatasync of a small file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "bench_workload.h"

namespace talwyn::bench {
namespace {

void BM_FdatasyncFloor(benchmark::State& state) {
  std::string path = ScratchDir("fsync") + "/small.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  char bytes[64] = {};
  for (auto _ : state) {
    bytes[0]++;
    if (::pwrite(fd, bytes, sizeof bytes, 0) != sizeof bytes || ::fdatasync(fd) != 0)
      std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

// A commit that also changes the file's length (a journal growing from its first byte and
// cut back to it) costs the file system a metadata commit besides the data.
void BM_FdatasyncResizing(benchmark::State& state) {
  std::string path = ScratchDir("fsync_resize") + "/small.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  char bytes[64] = {};
  for (auto _ : state) {
    if (::pwrite(fd, bytes, sizeof bytes, 1) != sizeof bytes || ::fdatasync(fd) != 0 ||
        ::ftruncate(fd, 1) != 0 || ::fdatasync(fd) != 0)
      std::abort();
  }
  state.SetItemsProcessed(2 * state.iterations());   // items: one commit each
  ::close(fd);
}

BENCHMARK(BM_FdatasyncResizing)->Iterations(DurableInserts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FdatasyncFloor)->Iterations(DurableInserts)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talwyn::bench
