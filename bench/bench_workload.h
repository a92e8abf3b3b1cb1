// The common work of the benchmarks: 100,000 records of 533 bytes, each with one entry in
// an index on an 18-character key taken from 500 keys (so every key has about 200
// duplicates), inserted in a shuffled order. Every store is measured on the same data.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace talwyn::bench {

constexpr int RecordBytes = 533;
constexpr int KeyChars = 18;
constexpr int EntryTotal = 100000;
constexpr int KeyTotal = 500;
constexpr int SmallStackBuffers = 8;
constexpr int LargeStackBuffers = 4096;   // holds the whole index of 100,000 entries
constexpr int64_t SmallCacheBytes = 20000;  // what 8 page buffers take
constexpr int DurableInserts = 400;       // fdatasync-bound runs are kept short

inline const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < KeyTotal; ++i) {
      char text[KeyChars + 1];
      std::snprintf(text, sizeof text, "BOX%03d-%011d", (i * 7919) % 1000, i * 104729);
      k.emplace_back(text, KeyChars);
    }
    return k;
  }();
  return keys;
}

// Entry i of the work: its key, in the shuffled insertion order.
inline const std::vector<int>& KeyOfEntry() {
  static const std::vector<int> order = [] {
    std::vector<int> o(EntryTotal);
    for (int i = 0; i < EntryTotal; ++i) o[i] = i % KeyTotal;
    std::mt19937 rng(20240611);
    std::shuffle(o.begin(), o.end(), rng);
    return o;
  }();
  return order;
}

// The 533 bytes of entry i: its key, its number and a filler that differs per record.
inline std::string RecordOf(int i) {
  std::string r(RecordBytes, '\0');
  const std::string& key = Keys()[KeyOfEntry()[i]];
  std::copy(key.begin(), key.end(), r.begin() + 4);
  for (int b = 0; b < 4; ++b) r[30 + b] = static_cast<char>((i >> (8 * b)) & 0xFF);
  for (int b = 40; b < RecordBytes; ++b) r[b] = static_cast<char>('A' + (i + b) % 26);
  return r;
}

// A scratch directory for one store, emptied first. What earlier rows left for the OS to
// write back (and the removal of their stores) is written out before the row starts, so
// that no row's timing carries another row's writeback.
inline std::string ScratchDir(const std::string& name) {
  const char* base = std::getenv("TALWYN_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/talwyn_bench_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::sync();
  return dir;
}

// Random picks of the read benchmarks, the same sequence for every store.
struct Picks {
  std::mt19937 rng{7};
  int Key() { return static_cast<int>(rng() % KeyTotal); }
  int Entry() { return static_cast<int>(rng() % EntryTotal); }
};

}  // namespace talwyn::bench
