// The reference work on SQLite: one table of records with an index on the key, WAL, one
// transaction per change. The cache is sized like the engine's page stack.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>

#include "bench_workload.h"

namespace talwyn::bench {
namespace {

// Times SQLite inserting, deleting, looking up and scanning the same records under different cache
// sizes. Each benchmark opens a store with OpenStore, which prepares the statements the loops run,
// and ends with CloseStore. The insert and remove runs write to databases of their own, while the
// lookup and scan runs share the file that FullStorePath fills on first use. A statement is bound,
// stepped and then reset, because SQLite refuses new bindings on one still in progress. Results
// passed through Check end the process unless they are OK, ROW or DONE.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    std::abort();
  }
}

// Holds raw handles and frees nothing by itself. A copy shares the same connection and statements,
// so just one copy may go to CloseStore.
struct SqliteStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* findFirst = nullptr;
  sqlite3_stmt* ofKey = nullptr;
  sqlite3_stmt* inOrder = nullptr;
};

void Exec(sqlite3* db, const std::string& sql) {
  Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
  return s;
}

// cacheBytes: the page cache; synchronous: "OFF" or "FULL".
SqliteStore OpenStore(const std::string& path, int64_t cacheBytes, const char* synchronous) {
  SqliteStore s;
  Check(sqlite3_open(path.c_str(), &s.db), s.db, "open");
  Exec(s.db, "PRAGMA journal_mode=WAL");
  Exec(s.db, std::string("PRAGMA synchronous=") + synchronous);
  // A negative cache_size is read as KiB, a positive one as pages: 64 << 20 bytes gives -65536.
  Exec(s.db, "PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024));
  // Table and index must exist before the statements are prepared, since SQLite compiles them
  // against the schema. IF NOT EXISTS lets an already filled store be opened again.
  Exec(s.db, "CREATE TABLE IF NOT EXISTS mail(id INTEGER PRIMARY KEY, key TEXT, data BLOB)");
  // Index entries carry the rowid, which id is an alias of, after the key. Rows of one key
  // therefore come in id order without a sort, and inOrder can be answered from the index alone.
  Exec(s.db, "CREATE INDEX IF NOT EXISTS mail_key ON mail(key)");
  s.insert = Prepare(s.db, "INSERT INTO mail(id, key, data) VALUES(NULL, ?1, ?2)");
  s.remove = Prepare(s.db, "DELETE FROM mail WHERE id = ?1");
  s.findFirst = Prepare(s.db, "SELECT id, data FROM mail WHERE key = ?1 ORDER BY id LIMIT 1");
  s.ofKey = Prepare(s.db, "SELECT id, data FROM mail WHERE key = ?1 ORDER BY id");
  s.inOrder = Prepare(s.db, "SELECT key, id FROM mail ORDER BY key, id");
  return s;
}

void CloseStore(SqliteStore& s) {
  // Finalize before closing: sqlite3_close returns SQLITE_BUSY and keeps the connection while a
  // statement is left. Finalizing a null statement does nothing.
  for (auto* st : {s.insert, s.remove, s.findFirst, s.ofKey, s.inOrder}) sqlite3_finalize(st);
  sqlite3_close(s.db);
  s = SqliteStore{};
}

// Adds entry i and returns the rowid SQLite chose for the NULL id. Without a surrounding BEGIN,
// each call is its own transaction.
int64_t InsertEntry(SqliteStore& s, int i) {
  const std::string& key = Keys()[KeyOfEntry()[i]];
  std::string record = RecordOf(i);
  sqlite3_bind_text(s.insert, 1, key.data(), KeyChars, SQLITE_STATIC);
  // The binding outlives this call, as a reset keeps it, but record does not, so SQLite takes its
  // own copy. The key is bound without a copy and must stay in place while the statement uses it.
  sqlite3_bind_blob(s.insert, 2, record.data(), RecordBytes, SQLITE_TRANSIENT);
  Check(sqlite3_step(s.insert), s.db, "insert");
  sqlite3_reset(s.insert);
  return sqlite3_last_insert_rowid(s.db);
}

// A store holding the whole work, built once and then only read.
const std::string& FullStorePath() {
  // The static initializer runs once per process, at the first benchmark that needs the file, and
  // outside that benchmark's timed loop.
  static const std::string path = [] {
    std::string p = ScratchDir("sqlite_full") + "/mail.db";
    SqliteStore s = OpenStore(p, 64 << 20, "OFF");
    // One transaction around all inserts avoids a commit per row.
    Exec(s.db, "BEGIN");
    for (int i = 0; i < EntryTotal; ++i) InsertEntry(s, i);
    Exec(s.db, "COMMIT");
    // Moves the pages in the log into the database file and empties the log, so later readers do
    // not start with a large WAL.
    Exec(s.db, "PRAGMA wal_checkpoint(TRUNCATE)");
    CloseStore(s);
    return p;
  }();
  return path;
}

int64_t CacheOf(const benchmark::State& state) {
  // Widening the first factor makes the multiplication 64-bit.
  return state.range(0) == SmallStackBuffers ? SmallCacheBytes
                                             : int64_t{LargeStackBuffers} * 2500;
}

void BM_Sqlite_Insert(benchmark::State& state) {
  std::string path = ScratchDir("sqlite_insert") + "/mail.db";
  SqliteStore s = OpenStore(path, CacheOf(state), "OFF");
  int i = 0;
  // The modulo keeps the index in range. With the registered EntryTotal iterations, every entry
  // goes in once.
  for (auto _ : state) benchmark::DoNotOptimize(InsertEntry(s, i++ % EntryTotal));
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

void BM_Sqlite_Remove(benchmark::State& state) {
  std::string path = ScratchDir("sqlite_remove") + "/mail.db";
  SqliteStore s = OpenStore(path, CacheOf(state), "OFF");
  Exec(s.db, "BEGIN");
  std::vector<int64_t> ids;
  for (int i = 0; i < EntryTotal; ++i) ids.push_back(InsertEntry(s, i));
  Exec(s.db, "COMMIT");
  // A fixed seed gives the same scattered delete order on every run with the same library.
  std::shuffle(ids.begin(), ids.end(), std::mt19937(99));
  size_t at = 0;
  for (auto _ : state) {
    // The iteration count equals the number of ids, so each delete meets a row that is still
    // there. Going round again would time deletes that find nothing.
    sqlite3_bind_int64(s.remove, 1, ids[at++ % ids.size()]);
    Check(sqlite3_step(s.remove), s.db, "delete");
    sqlite3_reset(s.remove);
  }
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

void BM_Sqlite_FindExact(benchmark::State& state) {
  SqliteStore s = OpenStore(FullStorePath(), CacheOf(state), "OFF");
  Picks picks;
  char record[RecordBytes];
  for (auto _ : state) {
    const std::string& key = Keys()[picks.Key()];
    sqlite3_bind_text(s.findFirst, 1, key.data(), KeyChars, SQLITE_STATIC);
    if (sqlite3_step(s.findFirst) != SQLITE_ROW) std::abort();
    // The blob pointer is valid only until the next step or reset, so the copy comes before the
    // reset. InsertEntry stores exactly RecordBytes, which makes the fixed length right.
    std::memcpy(record, sqlite3_column_blob(s.findFirst, 1), RecordBytes);
    benchmark::DoNotOptimize(record);
    sqlite3_reset(s.findFirst);
  }
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

void BM_Sqlite_StepForward(benchmark::State& state) {
  SqliteStore s = OpenStore(FullStorePath(), CacheOf(state), "OFF");
  for (auto _ : state) {
    int rc = sqlite3_step(s.inOrder);
    // At the end the walk restarts within the same iteration, so each one still delivers a row.
    // With 3 rows, the fourth iteration sees DONE, resets and reads row 1.
    if (rc == SQLITE_DONE) {
      sqlite3_reset(s.inOrder);
      rc = sqlite3_step(s.inOrder);
    }
    benchmark::DoNotOptimize(sqlite3_column_text(s.inOrder, 0));
    benchmark::DoNotOptimize(sqlite3_column_int64(s.inOrder, 1));
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_reset(s.inOrder);
  CloseStore(s);
}

void BM_Sqlite_FullScan(benchmark::State& state) {
  SqliteStore s = OpenStore(FullStorePath(), CacheOf(state), "OFF");
  int64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(s.inOrder) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(s.inOrder, 0));
      benchmark::DoNotOptimize(sqlite3_column_int64(s.inOrder, 1));
      // Throughput is counted in rows, since one iteration here is a whole pass over the index.
      ++rows;
    }
    sqlite3_reset(s.inOrder);
  }
  state.SetItemsProcessed(rows);
  CloseStore(s);
}

void BM_Sqlite_KeyScan(benchmark::State& state) {
  SqliteStore s = OpenStore(FullStorePath(), CacheOf(state), "OFF");
  Picks picks;
  char record[RecordBytes];
  int64_t rows = 0;
  for (auto _ : state) {
    const std::string& key = Keys()[picks.Key()];
    sqlite3_bind_text(s.ofKey, 1, key.data(), KeyChars, SQLITE_STATIC);
    while (sqlite3_step(s.ofKey) == SQLITE_ROW) {
      std::memcpy(record, sqlite3_column_blob(s.ofKey, 1), RecordBytes);
      benchmark::DoNotOptimize(record);
      // Keys may have different numbers of records, so items are the rows read and not the lookups
      // made.
      ++rows;
    }
    sqlite3_reset(s.ofKey);
  }
  state.SetItemsProcessed(rows);
  CloseStore(s);
}

// Durable: WAL with synchronous FULL, each insert its own transaction.
void BM_Sqlite_DurableInsert(benchmark::State& state) {
  std::string path = ScratchDir("sqlite_durable") + "/mail.db";
  SqliteStore s = OpenStore(path, SmallCacheBytes, "FULL");
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(InsertEntry(s, i++ % EntryTotal));
  state.SetItemsProcessed(state.iterations());
  CloseStore(s);
}

// Runs a benchmark once per stack size; CacheOf reads the value back as range(0), so a benchmark
// calling it must be registered with this.
void CacheArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("stack")->Arg(SmallStackBuffers)->Arg(LargeStackBuffers);
}

BENCHMARK(BM_Sqlite_Insert)->Apply(CacheArgs)->Iterations(EntryTotal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sqlite_Remove)->Apply(CacheArgs)->Iterations(EntryTotal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sqlite_FindExact)->Apply(CacheArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sqlite_StepForward)->Apply(CacheArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sqlite_FullScan)->Apply(CacheArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_KeyScan)->Apply(CacheArgs)->Unit(benchmark::kMicrosecond);
// Takes no stack argument because the cache size is fixed in the body. Real time is used because
// waiting for the disk to sync does not show up as CPU time.
BENCHMARK(BM_Sqlite_DurableInsert)->Iterations(DurableInserts)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talwyn::bench
