// The reference work on LMDB: a database of records by number and a sorted-duplicates
// database from key to record number; one write transaction per change.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstring>

#include "bench_workload.h"

namespace talwyn::bench {
namespace {

// Any code but MDB_SUCCESS ends the process, MDB_NOTFOUND included, so a call for which a miss is
// normal has to test the code itself.
void Check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) {
    std::fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

// Copying the struct copies the handles, not the environment, so just one copy may be closed.
// nextId lives only here: it starts at 1 and fits a database that starts empty.
struct LmdbStore {
  MDB_env* env = nullptr;
  MDB_dbi records = 0, keys = 0;
  uint32_t nextId = 1;
};

LmdbStore OpenStore(const std::string& dir, unsigned flags) {
  LmdbStore s;
  Check(mdb_env_create(&s.env), "env");
  // The map size is the ceiling for all data: 1 << 30 is 1 GiB against some 53 MB of records. A
  // put beyond it fails and aborts the run.
  Check(mdb_env_set_mapsize(s.env, size_t{1} << 30), "mapsize");
  // Named databases need this limit, and it has to be set before the environment is opened.
  Check(mdb_env_set_maxdbs(s.env, 4), "maxdbs");
  Check(mdb_env_open(s.env, dir.c_str(), flags, 0644), "open");
  MDB_txn* txn;
  // The database handles become usable by later transactions only once this one commits.
  Check(mdb_txn_begin(s.env, nullptr, 0, &txn), "begin");
  // Integer keys compare as native unsigned integers, so the ids need no big-endian form, but
  // every key must have the same size, here 4 bytes.
  Check(mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &s.records), "records");
  Check(mdb_dbi_open(txn, "keys", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP,
                     &s.keys), "keys");
  Check(mdb_txn_commit(txn), "commit");
  return s;
}

void CloseStore(LmdbStore& s) {
  mdb_env_close(s.env);
  // Clears the stale handles and puts nextId back to 1.
  s = LmdbStore{};
}

// Writes both halves of an entry in the caller's transaction and leaves the commit to the caller.
// i chooses the contents and nextId the number, so in a fresh store entry 0 becomes record 1.
uint32_t PutEntry(LmdbStore& s, MDB_txn* txn, int i) {
  uint32_t id = s.nextId++;
  std::string record = RecordOf(i);
  const std::string& key = Keys()[KeyOfEntry()[i]];
  MDB_val k{sizeof id, &id}, v{static_cast<size_t>(RecordBytes), record.data()};
  // MDB_APPEND skips the search for the place and fails unless the key is above all present ones;
  // nextId only grows, so this holds even when i starts over.
  Check(mdb_put(txn, s.records, &k, &v, MDB_APPEND), "put record");
  MDB_val ik{static_cast<size_t>(KeyChars), const_cast<char*>(key.data())}, iv{sizeof id, &id};
  Check(mdb_put(txn, s.keys, &ik, &iv, 0), "put key");
  return id;
}

uint32_t InsertEntry(LmdbStore& s, int i) {
  MDB_txn* txn;
  Check(mdb_txn_begin(s.env, nullptr, 0, &txn), "begin");
  uint32_t id = PutEntry(s, txn, i);
  Check(mdb_txn_commit(txn), "commit");
  return id;
}

// One transaction for all 100,000 entries, so the setup pays for a single commit.
void Fill(LmdbStore& s) {
  MDB_txn* txn;
  Check(mdb_txn_begin(s.env, nullptr, 0, &txn), "begin");
  for (int i = 0; i < EntryTotal; ++i) PutEntry(s, txn, i);
  Check(mdb_txn_commit(txn), "commit");
}

// Built on the first call, which the read benchmarks make ahead of their timed loops, then shared
// by them; they must leave its contents unchanged.
LmdbStore& FullStore() {
  static LmdbStore store = [] {
    LmdbStore s = OpenStore(ScratchDir("lmdb_full"), MDB_NOSYNC);
    Fill(s);
    return s;
  }();
  return store;
}

void BM_Lmdb_Insert(benchmark::State& state) {
  LmdbStore s = OpenStore(ScratchDir("lmdb_insert"), MDB_NOSYNC | MDB_NOMETASYNC);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(InsertEntry(s, i++ % EntryTotal));
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

void BM_Lmdb_Remove(benchmark::State& state) {
  LmdbStore s = OpenStore(ScratchDir("lmdb_remove"), MDB_NOSYNC | MDB_NOMETASYNC);
  Fill(s);
  std::vector<uint32_t> ids(EntryTotal);
  // Fill numbered a fresh store from 1, so the ids are 1 to 100,000.
  for (int i = 0; i < EntryTotal; ++i) ids[i] = static_cast<uint32_t>(i + 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(99));
  size_t at = 0;
  for (auto _ : state) {
    uint32_t id = ids[at++ % ids.size()];
    MDB_txn* txn;
    Check(mdb_txn_begin(s.env, nullptr, 0, &txn), "begin");
    MDB_val k{sizeof id, &id}, v;
    if (mdb_get(txn, s.records, &k, &v) == MDB_SUCCESS) {
      MDB_val ik{static_cast<size_t>(KeyChars), static_cast<char*>(v.mv_data) + 4};
      // The value points into the map and is valid only until the next write in this transaction,
      // so the key is copied out before the deletes.
      std::string key(static_cast<char*>(ik.mv_data), KeyChars);
      ik.mv_data = key.data();
      MDB_val iv{sizeof id, &id};
      // Passing the value removes just this pair; a null value would remove all duplicates of the
      // key.
      Check(mdb_del(txn, s.keys, &ik, &iv), "del key");
      Check(mdb_del(txn, s.records, &k, nullptr), "del record");
    }
    Check(mdb_txn_commit(txn), "commit");
  }
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

void BM_Lmdb_FindExact(benchmark::State& state) {
  LmdbStore& s = FullStore();
  MDB_txn* txn;
  // One read transaction spans the loop, so its begin is not part of the timing.
  Check(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn), "begin");
  Picks picks;
  char record[RecordBytes];
  for (auto _ : state) {
    const std::string& key = Keys()[picks.Key()];
    MDB_val ik{static_cast<size_t>(KeyChars), const_cast<char*>(key.data())}, iv;
    // For a key with duplicates this gives the first one, the lowest record number.
    Check(mdb_get(txn, s.keys, &ik, &iv), "get key");
    MDB_val rv;
    // The duplicate is stored as the same 4 native bytes as a record key, so it serves as the key
    // unchanged.
    Check(mdb_get(txn, s.records, &iv, &rv), "get record");
    // mdb_get only hands out a pointer; the copy makes the row pay for reading all 533 bytes.
    std::memcpy(record, rv.mv_data, RecordBytes);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
  mdb_txn_abort(txn);
}

void BM_Lmdb_StepForward(benchmark::State& state) {
  LmdbStore& s = FullStore();
  MDB_txn* txn;
  MDB_cursor* cursor;
  Check(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn), "begin");
  Check(mdb_cursor_open(txn, s.keys, &cursor), "cursor");
  MDB_val k, v;
  Check(mdb_cursor_get(cursor, &k, &v, MDB_FIRST), "first");
  for (auto _ : state) {
    // Past the last pair the cursor starts again at the first, so the loop can run for any number
    // of iterations.
    if (mdb_cursor_get(cursor, &k, &v, MDB_NEXT) != MDB_SUCCESS)
      Check(mdb_cursor_get(cursor, &k, &v, MDB_FIRST), "first");
    benchmark::DoNotOptimize(k.mv_data);
    benchmark::DoNotOptimize(v.mv_data);
  }
  state.SetItemsProcessed(state.iterations());
  // A cursor of a read-only transaction is not freed with it and needs its own close.
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
}

// Transaction and cursor are opened anew in each pass and are timed with it. MDB_NEXT also visits
// duplicates, so a pass counts 100,000 rows.
void BM_Lmdb_FullScan(benchmark::State& state) {
  LmdbStore& s = FullStore();
  int64_t rows = 0;
  for (auto _ : state) {
    MDB_txn* txn;
    MDB_cursor* cursor;
    Check(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn), "begin");
    Check(mdb_cursor_open(txn, s.keys, &cursor), "cursor");
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      benchmark::DoNotOptimize(k.mv_data);
      ++rows;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(rows);
}

void BM_Lmdb_KeyScan(benchmark::State& state) {
  LmdbStore& s = FullStore();
  MDB_txn* txn;
  MDB_cursor* cursor;
  Check(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn), "begin");
  Check(mdb_cursor_open(txn, s.keys, &cursor), "cursor");
  Picks picks;
  char record[RecordBytes];
  int64_t rows = 0;
  for (auto _ : state) {
    const std::string& key = Keys()[picks.Key()];
    MDB_val k{static_cast<size_t>(KeyChars), const_cast<char*>(key.data())}, v;
    // MDB_SET lands on the key's first duplicate and MDB_NEXT_DUP ends after its last: 100,000
    // entries over 500 keys make 200 rows a pick.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT_DUP)) {
      MDB_val rv;
      Check(mdb_get(txn, s.records, &v, &rv), "get record");
      std::memcpy(record, rv.mv_data, RecordBytes);
      benchmark::DoNotOptimize(record);
      ++rows;
    }
  }
  state.SetItemsProcessed(rows);
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
}

// Durable: every commit synced.
void BM_Lmdb_DurableInsert(benchmark::State& state) {
  // Without the no-sync flags, each commit waits for its data and meta page to be flushed.
  LmdbStore s = OpenStore(ScratchDir("lmdb_durable"), 0);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(InsertEntry(s, i++ % EntryTotal));
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

BENCHMARK(BM_Lmdb_Insert)->Iterations(EntryTotal)->Unit(benchmark::kMicrosecond);
// The fixed count equals the number of ids, so each one is removed once and the lookup does not
// run into ids already gone.
BENCHMARK(BM_Lmdb_Remove)->Iterations(EntryTotal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lmdb_FindExact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lmdb_StepForward)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lmdb_FullScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lmdb_KeyScan)->Unit(benchmark::kMicrosecond);
// Real time is reported because a synced commit mostly waits for the disk, which CPU time would
// not show.
BENCHMARK(BM_Lmdb_DurableInsert)->Iterations(DurableInserts)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talwyn::bench
