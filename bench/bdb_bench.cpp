// The reference work on Berkeley DB: a btree of records by number (big-endian, so that the
// byte order is the number order) and a btree with sorted duplicates from key to record
// number, in a private environment whose cache holds all of the data. Outside the durable
// row there are no transactions: a change ends when its pages are dirty in the cache, and
// nothing is written to the OS until the cache is flushed at close. The durable row runs
// one transaction per change, its commit writing and syncing the log.
#include <benchmark/benchmark.h>
#include <db.h>

#include <cstring>

#include "bench_workload.h"

namespace talwyn::bench {
namespace {

constexpr uint32_t CacheBytes = 256u << 20;   // the 53 MB of records and the index, twice over

void Check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "berkeley db %s: %s\n", what, db_strerror(rc));
    std::abort();
  }
}

struct BdbStore {
  DB_ENV* env = nullptr;
  DB* records = nullptr;
  DB* keys = nullptr;
  uint32_t nextId = 1;
  bool durable = false;
};

// The record number as a key whose bytes sort in number order.
struct IdBytes {
  uint8_t b[4];
  explicit IdBytes(uint32_t id) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  }
};

DBT Bytes(const void* data, size_t size) {
  DBT t;
  std::memset(&t, 0, sizeof t);
  t.data = const_cast<void*>(data);
  t.size = static_cast<uint32_t>(size);
  return t;
}

// A DBT that the library fills into the caller's buffer.
DBT Into(void* buffer, size_t size) {
  DBT t = Bytes(buffer, 0);
  t.ulen = static_cast<uint32_t>(size);
  t.flags = DB_DBT_USERMEM;
  return t;
}

BdbStore OpenStore(const std::string& dir, bool durable) {
  BdbStore s;
  s.durable = durable;
  Check(db_env_create(&s.env, 0), "env");
  Check(s.env->set_cachesize(s.env, 0, CacheBytes, 1), "cache size");
  uint32_t flags = DB_CREATE | DB_PRIVATE | DB_INIT_MPOOL;
  if (durable) flags |= DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK;
  Check(s.env->open(s.env, dir.c_str(), flags, 0644), "env open");
  const uint32_t openFlags = DB_CREATE | (durable ? DB_AUTO_COMMIT : 0);
  Check(db_create(&s.records, s.env, 0), "records");
  Check(s.records->open(s.records, nullptr, "records.db", nullptr, DB_BTREE, openFlags, 0644),
        "records open");
  Check(db_create(&s.keys, s.env, 0), "keys");
  Check(s.keys->set_flags(s.keys, DB_DUPSORT), "dupsort");
  Check(s.keys->open(s.keys, nullptr, "keys.db", nullptr, DB_BTREE, openFlags, 0644),
        "keys open");
  return s;
}

void CloseStore(BdbStore& s) {
  Check(s.keys->close(s.keys, 0), "keys close");
  Check(s.records->close(s.records, 0), "records close");
  Check(s.env->close(s.env, 0), "env close");
  s = BdbStore{};
}

uint32_t PutEntry(BdbStore& s, DB_TXN* txn, int i) {
  const uint32_t id = s.nextId++;
  const IdBytes idBytes(id);
  const std::string record = RecordOf(i);
  const std::string& key = Keys()[KeyOfEntry()[i]];
  DBT rk = Bytes(idBytes.b, 4), rv = Bytes(record.data(), RecordBytes);
  Check(s.records->put(s.records, txn, &rk, &rv, 0), "put record");
  DBT ik = Bytes(key.data(), KeyChars), iv = Bytes(idBytes.b, 4);
  Check(s.keys->put(s.keys, txn, &ik, &iv, 0), "put key");
  return id;
}

uint32_t InsertEntry(BdbStore& s, int i) {
  if (!s.durable) return PutEntry(s, nullptr, i);
  DB_TXN* txn = nullptr;
  Check(s.env->txn_begin(s.env, nullptr, &txn, 0), "begin");
  const uint32_t id = PutEntry(s, txn, i);
  Check(txn->commit(txn, 0), "commit");
  return id;
}

void Fill(BdbStore& s) {
  for (int i = 0; i < EntryTotal; ++i) PutEntry(s, nullptr, i);
}

BdbStore& FullStore() {
  static BdbStore store = [] {
    BdbStore s = OpenStore(ScratchDir("bdb_full"), false);
    Fill(s);
    return s;
  }();
  return store;
}

void BM_Bdb_Insert(benchmark::State& state) {
  BdbStore s = OpenStore(ScratchDir("bdb_insert"), false);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(InsertEntry(s, i++ % EntryTotal));
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

// The record is read for its key, as the engine's caller knows it; then the one
// (key, number) pair and the record go.
void BM_Bdb_Remove(benchmark::State& state) {
  BdbStore s = OpenStore(ScratchDir("bdb_remove"), false);
  Fill(s);
  std::vector<uint32_t> ids(EntryTotal);
  for (int i = 0; i < EntryTotal; ++i) ids[i] = static_cast<uint32_t>(i + 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(99));
  size_t at = 0;
  char record[RecordBytes];
  for (auto _ : state) {
    const IdBytes idBytes(ids[at++ % ids.size()]);
    DBT rk = Bytes(idBytes.b, 4), rv = Into(record, RecordBytes);
    if (s.records->get(s.records, nullptr, &rk, &rv, 0) != 0) continue;
    char key[KeyChars];
    std::memcpy(key, record + 4, KeyChars);
    DBC* cursor = nullptr;
    Check(s.keys->cursor(s.keys, nullptr, &cursor, 0), "cursor");
    DBT ik = Bytes(key, KeyChars), iv = Bytes(idBytes.b, 4);
    Check(cursor->get(cursor, &ik, &iv, DB_GET_BOTH), "find pair");
    Check(cursor->del(cursor, 0), "del key");
    Check(cursor->close(cursor), "cursor close");
    Check(s.records->del(s.records, nullptr, &rk, 0), "del record");
  }
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

void BM_Bdb_FindExact(benchmark::State& state) {
  BdbStore& s = FullStore();
  Picks picks;
  char record[RecordBytes];
  uint8_t id[4];
  for (auto _ : state) {
    const std::string& key = Keys()[picks.Key()];
    DBT ik = Bytes(key.data(), KeyChars), iv = Into(id, 4);
    Check(s.keys->get(s.keys, nullptr, &ik, &iv, 0), "get key");   // the first duplicate
    DBT rk = Bytes(id, 4), rv = Into(record, RecordBytes);
    Check(s.records->get(s.records, nullptr, &rk, &rv, 0), "get record");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Bdb_StepForward(benchmark::State& state) {
  BdbStore& s = FullStore();
  DBC* cursor = nullptr;
  Check(s.keys->cursor(s.keys, nullptr, &cursor, 0), "cursor");
  DBT k = Bytes(nullptr, 0), v = Bytes(nullptr, 0);
  Check(cursor->get(cursor, &k, &v, DB_FIRST), "first");
  for (auto _ : state) {
    if (cursor->get(cursor, &k, &v, DB_NEXT) != 0) Check(cursor->get(cursor, &k, &v, DB_FIRST), "first");
    benchmark::DoNotOptimize(k.data);
    benchmark::DoNotOptimize(v.data);
  }
  state.SetItemsProcessed(state.iterations());
  Check(cursor->close(cursor), "cursor close");
}

void BM_Bdb_FullScan(benchmark::State& state) {
  BdbStore& s = FullStore();
  int64_t rows = 0;
  for (auto _ : state) {
    DBC* cursor = nullptr;
    Check(s.keys->cursor(s.keys, nullptr, &cursor, 0), "cursor");
    DBT k = Bytes(nullptr, 0), v = Bytes(nullptr, 0);
    for (int rc = cursor->get(cursor, &k, &v, DB_FIRST); rc == 0;
         rc = cursor->get(cursor, &k, &v, DB_NEXT)) {
      benchmark::DoNotOptimize(k.data);
      ++rows;
    }
    Check(cursor->close(cursor), "cursor close");
  }
  if (rows != int64_t{EntryTotal} * state.iterations()) std::abort();
  state.SetItemsProcessed(rows);
}

void BM_Bdb_KeyScan(benchmark::State& state) {
  BdbStore& s = FullStore();
  DBC* cursor = nullptr;
  Check(s.keys->cursor(s.keys, nullptr, &cursor, 0), "cursor");
  Picks picks;
  char record[RecordBytes];
  int64_t rows = 0;
  for (auto _ : state) {
    const std::string& key = Keys()[picks.Key()];
    DBT k = Bytes(key.data(), KeyChars), v = Bytes(nullptr, 0);
    for (int rc = cursor->get(cursor, &k, &v, DB_SET); rc == 0;
         rc = cursor->get(cursor, &k, &v, DB_NEXT_DUP)) {
      DBT rk = Bytes(v.data, 4), rv = Into(record, RecordBytes);
      Check(s.records->get(s.records, nullptr, &rk, &rv, 0), "get record");
      benchmark::DoNotOptimize(record);
      ++rows;
    }
  }
  state.SetItemsProcessed(rows);
  Check(cursor->close(cursor), "cursor close");
}

// Durable: each insert of record and key its own transaction, the commit synced.
void BM_Bdb_DurableInsert(benchmark::State& state) {
  BdbStore s = OpenStore(ScratchDir("bdb_durable"), true);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(InsertEntry(s, i++ % EntryTotal));
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

BENCHMARK(BM_Bdb_Insert)->Iterations(EntryTotal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bdb_Remove)->Iterations(EntryTotal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bdb_FindExact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bdb_StepForward)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bdb_FullScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bdb_KeyScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bdb_DurableInsert)->Iterations(DurableInserts)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talwyn::bench
