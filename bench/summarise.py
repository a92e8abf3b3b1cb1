#!/usr/bin/env python3
"""Tables of the benchmark results in a directory that run_benchmarks.sh filled (the JSON of
isam_bench and shared_bench, run with repetitions, aggregates only, and program_bench's
table).

    summarise.py DIR              per workload, the median items/s of every store beside
                                  what one item is for it; the ratios the performance
                                  targets are stated in; the shared operations
    summarise.py DIR1 DIR2 ...    the ratios, the 8-buffer read figures, the shared
                                  operations and the program's figures, one column a run
"""
import json
import os
import re
import sys


def medians(path):
    """run name (without the iterations and real_time parts) -> median entry."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = re.sub(r"/(iterations:\d+|real_time)", "", b.get("run_name", b["name"]))
        rows[name] = b
    return data["context"], rows


def per_item_us(b):
    """Wall time of one iteration, in microseconds."""
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale


def fmt_time(us):
    return f"{us:.3f}" if us < 1 else f"{us:.2f}" if us < 100 else f"{us:.0f}"


def rate(b):
    return b.get("items_per_second", 0.0)


def fmt_rate(r):
    if r >= 1e6:
        return f"{r / 1e6:.2f}M"
    if r >= 1e3:
        return f"{r / 1e3:.1f}k"
    return f"{r:.0f}"


# (row label, benchmark name, what one item is) per workload.
ENGINE_READ = "private Fileblock, index 1 (KeyLen 18, duplicates)"
WORKLOADS = [
    ("Find + record read (items: lookups)", [
        ("engine, 8 buffers", "BM_Engine_FindExact/stack:8/save:0",
         f"KeyFindExact of a random key, ReadRecord of its first entry; {ENGINE_READ}"),
        ("engine, 4096 buffers", "BM_Engine_FindExact/stack:4096/save:0", "the same, the whole index cached"),
        ("engine, 8 buffers, save mode", "BM_Engine_FindExact/stack:8/save:1", "the same in save mode"),
        ("engine, 4096 buffers, save mode", "BM_Engine_FindExact/stack:4096/save:1", "the same in save mode"),
        ("SQLite, 20 KB cache", "BM_Sqlite_FindExact/stack:8", "SELECT id, data WHERE key = ? ORDER BY id LIMIT 1"),
        ("SQLite, 10 MB cache", "BM_Sqlite_FindExact/stack:4096", "the same"),
        ("LMDB", "BM_Lmdb_FindExact", "mdb_get on the duplicates (first), mdb_get of the record, memcpy; one read transaction"),
        ("Berkeley DB", "BM_Bdb_FindExact", "DB->get on the duplicates (first), DB->get of the record into the caller's buffer"),
    ]),
    ("Forward step (items: steps)", [
        ("engine, 8 buffers", "BM_Engine_StepForward/stack:8/save:0", "KeyStepForward, the key as a view (no copy to the caller)"),
        ("engine, 4096 buffers", "BM_Engine_StepForward/stack:4096/save:0", "the same"),
        ("engine, 8 buffers, key copied", "BM_Engine_StepForwardCopy/stack:8/save:0", "KeyStepForward, key copied into the caller's string"),
        ("engine, 4096 buffers, key copied", "BM_Engine_StepForwardCopy/stack:4096/save:0", "the same"),
        ("SQLite, 20 KB cache", "BM_Sqlite_StepForward/stack:8", "sqlite3_step of SELECT key, id ORDER BY key, id"),
        ("SQLite, 10 MB cache", "BM_Sqlite_StepForward/stack:4096", "the same"),
        ("LMDB", "BM_Lmdb_StepForward", "mdb_cursor_get MDB_NEXT (pointers, no copy)"),
        ("Berkeley DB", "BM_Bdb_StepForward", "DBC->get DB_NEXT (into the cursor's own memory)"),
    ]),
    ("Full scan in key order (items: entries)", [
        ("engine, 8 buffers", "BM_Engine_FullScan/stack:8/save:0", "KeyRewind, KeyStepForward (key as a view) to 10250"),
        ("engine, 4096 buffers", "BM_Engine_FullScan/stack:4096/save:0", "the same"),
        ("SQLite, 20 KB cache", "BM_Sqlite_FullScan/stack:8", "every row of SELECT key, id ORDER BY key, id"),
        ("SQLite, 10 MB cache", "BM_Sqlite_FullScan/stack:4096", "the same"),
        ("LMDB", "BM_Lmdb_FullScan", "cursor MDB_FIRST, MDB_NEXT to the end"),
        ("Berkeley DB", "BM_Bdb_FullScan", "cursor DB_FIRST, DB_NEXT to the end"),
    ]),
    ("One key's entries + records (items: entries)", [
        ("engine, 8 buffers", "BM_Engine_KeyScan/stack:8/save:0", "KeyFindExact, then ReadRecord and KeyStepForward (key as a view) while the key holds"),
        ("engine, 4096 buffers", "BM_Engine_KeyScan/stack:4096/save:0", "the same"),
        ("SQLite, 20 KB cache", "BM_Sqlite_KeyScan/stack:8", "SELECT id, data WHERE key = ? ORDER BY id"),
        ("SQLite, 10 MB cache", "BM_Sqlite_KeyScan/stack:4096", "the same"),
        ("LMDB", "BM_Lmdb_KeyScan", "MDB_SET, MDB_NEXT_DUP; mdb_get of each record, memcpy"),
        ("Berkeley DB", "BM_Bdb_KeyScan", "DB_SET, DB_NEXT_DUP; DB->get of each record into the caller's buffer"),
    ]),
    ("Insert outside save mode (items: record + key)", [
        ("engine, 8 buffers", "BM_Engine_Insert/stack:8/flush:0",
         "InsertRecord (record written to the OS), KeyInsert (pages dirty in the page stack)"),
        ("engine, 8 buffers, written to the OS", "BM_Engine_Insert/stack:8/flush:1",
         "the same, then dirty pages, index and data headers written to the OS, no sync"),
        ("engine, 4096 buffers", "BM_Engine_Insert/stack:4096/flush:0", "as the first row, the whole index cached"),
        ("engine, 4096 buffers, written to the OS", "BM_Engine_Insert/stack:4096/flush:1", "as the second row"),
        ("SQLite, 20 KB cache", "BM_Sqlite_Insert/stack:8", "INSERT in its own transaction, WAL, synchronous OFF (WAL frames written to the OS)"),
        ("SQLite, 10 MB cache", "BM_Sqlite_Insert/stack:4096", "the same"),
        ("LMDB", "BM_Lmdb_Insert", "one write transaction of two mdb_put, MDB_NOSYNC (pages written to the OS at commit)"),
        ("Berkeley DB", "BM_Bdb_Insert", "two DB->put, no transaction (pages dirty in its cache)"),
    ]),
    ("Remove outside save mode (items: key + record)", [
        ("engine, 8 buffers", "BM_Engine_Remove/stack:8/flush:0", "KeyRemove, RemoveRecord (free-chain link written to the OS)"),
        ("engine, 8 buffers, written to the OS", "BM_Engine_Remove/stack:8/flush:1", "the same, then written to the OS as for inserts"),
        ("engine, 4096 buffers", "BM_Engine_Remove/stack:4096/flush:0", "as the first row"),
        ("engine, 4096 buffers, written to the OS", "BM_Engine_Remove/stack:4096/flush:1", "as the second row"),
        ("SQLite, 20 KB cache", "BM_Sqlite_Remove/stack:8", "DELETE by id in its own transaction (row and index entry)"),
        ("SQLite, 10 MB cache", "BM_Sqlite_Remove/stack:4096", "the same"),
        ("LMDB", "BM_Lmdb_Remove", "one write transaction: get the record, del the (key, id) pair, del the record"),
        ("Berkeley DB", "BM_Bdb_Remove", "get the record, cursor DB_GET_BOTH + del of the pair, DB->del of the record"),
    ]),
    ("Durable insert, one change per transaction, synced (items: record + key)", [
        ("engine, 8 buffers", "BM_Engine_DurableInsert/stack:8", "save mode: InsertRecord, KeyInsert, each journaled and committed"),
        ("engine, 4096 buffers", "BM_Engine_DurableInsert/stack:4096", "the same"),
        ("SQLite", "BM_Sqlite_DurableInsert", "INSERT, WAL, synchronous FULL"),
        ("LMDB", "BM_Lmdb_DurableInsert", "one write transaction, synced"),
        ("Berkeley DB", "BM_Bdb_DurableInsert", "one transaction (log, locks), commit syncs the log"),
        ("floor: one write + fdatasync", "BM_FdatasyncFloor", "64 bytes rewritten, fdatasync"),
        ("floor: resizing commits", "BM_FdatasyncResizing", "grow + fdatasync + cut + fdatasync (2 items)"),
    ]),
]

# (work, engine row, peer row, what the target asks)
RATIOS = [
    ("find + record read, 4096 buffers", "BM_Engine_FindExact/stack:4096/save:0", "BM_Lmdb_FindExact", ">= 1.0x LMDB"),
    ("forward step, 4096 buffers", "BM_Engine_StepForward/stack:4096/save:0", "BM_Lmdb_StepForward", ">= 1.0x LMDB"),
    ("full scan, 4096 buffers", "BM_Engine_FullScan/stack:4096/save:0", "BM_Lmdb_FullScan", ">= 1.0x LMDB"),
    ("one key's entries + records, 4096 buffers", "BM_Engine_KeyScan/stack:4096/save:0", "BM_Lmdb_KeyScan", ">= 1.0x LMDB"),
    ("insert, 4096 buffers, pages left in the cache", "BM_Engine_Insert/stack:4096/flush:0", "BM_Bdb_Insert", ">= 1.0x Berkeley DB"),
    ("insert, 4096 buffers, written to the OS", "BM_Engine_Insert/stack:4096/flush:1", "BM_Bdb_Insert", "(Berkeley DB writes nothing)"),
    ("insert, 4096 buffers, written to the OS", "BM_Engine_Insert/stack:4096/flush:1", "BM_Lmdb_Insert", "(like for like with LMDB)"),
    ("remove, 4096 buffers, pages left in the cache", "BM_Engine_Remove/stack:4096/flush:0", "BM_Bdb_Remove", ">= 1.0x Berkeley DB"),
    ("remove, 4096 buffers, written to the OS", "BM_Engine_Remove/stack:4096/flush:1", "BM_Bdb_Remove", "(Berkeley DB writes nothing)"),
    ("remove, 4096 buffers, written to the OS", "BM_Engine_Remove/stack:4096/flush:1", "BM_Lmdb_Remove", "(like for like with LMDB)"),
    ("find + record read, 8 buffers", "BM_Engine_FindExact/stack:8/save:0", "BM_Lmdb_FindExact", "2x its own baseline"),
    ("forward step, 8 buffers", "BM_Engine_StepForward/stack:8/save:0", "BM_Lmdb_StepForward", "2x its own baseline"),
    ("full scan, 8 buffers", "BM_Engine_FullScan/stack:8/save:0", "BM_Lmdb_FullScan", "2x its own baseline"),
    ("one key's entries + records, 8 buffers", "BM_Engine_KeyScan/stack:8/save:0", "BM_Lmdb_KeyScan", "2x its own baseline"),
]

SHARED_OPS = [
    ("find (KeyFindExact)", "BM_Shared_FindExact"),
    ("record read", "BM_Shared_ReadRecord"),
    ("find + record read", "BM_Shared_FindRead"),
    ("forward step", "BM_Shared_StepForward"),
]
MODES = ["private", "single user", "network"]


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()


def load(directory):
    context, isam = medians(os.path.join(directory, "isam_bench.json"))
    _, shared = medians(os.path.join(directory, "shared_bench.json"))
    return context, isam, shared


def run_line(context, isam):
    reps = next(iter(isam.values())).get("repetitions", 1) if isam else 0
    return (f"{context['date']}, {context['num_cpus']} CPUs at {context['mhz_per_cpu']} MHz, "
            f"load {' '.join(f'{x:.1f}' for x in context['load_avg'])}; medians of {reps} "
            "repetitions, randomly interleaved")


def ratio(isam, engine, peer):
    a, b = isam.get(engine), isam.get(peer)
    return None if a is None or b is None else rate(a) / rate(b)


def peer_name(peer):
    return "LMDB" if "Lmdb" in peer else "Berkeley DB"


SAVES = (("lock + unlock, nothing changed", "BM_Shared_LockPair", (1, 2)),
         ("message save: lock, record + key, unlock (save mode)", "BM_Shared_Save", (0, 1, 2)))


def commits(b):
    return (f"{b.get('commits', 0):.1f} ({b.get('journal', 0):.1f} / {b.get('data', 0):.1f} / "
            f"{b.get('index', 0):.1f})")


def program_rows(directory):
    """program_bench's rows: work -> 'min / median / max'."""
    rows = {}
    path = os.path.join(directory, "program.md")
    if not os.path.exists(path):
        return rows
    for line in open(path):
        m = re.match(r"\| (.+?) \| ([\d.]+x?) \| ([\d.]+x?) \| ([\d.]+x?) \|", line)
        if m:
            rows[m.group(1)] = " / ".join(m.group(2, 3, 4))
    return rows


def one_run(directory):
    context, isam, shared = load(directory)
    print(f"Run {run_line(context, isam)}.\n")

    for title, rows in WORKLOADS:
        print(f"### {title}\n")
        scan = title.startswith("Full scan")
        out = []
        for label, name, what in rows:
            b = isam.get(name)
            if b is None:
                out.append([label, "(not run)", "", what])
                continue
            # Per item from items/s, which counts a row's items as it counts them (CPU time,
            # or wall time for the synced rows); a scan is one iteration.
            each = per_item_us(b) / 1e3 if scan else 1e6 / rate(b)
            out.append([label, fmt_rate(rate(b)), fmt_time(each), what])
        table(["store", "items/s", "ms per scan" if scan else "us per item", "one item"], out)

    print("### Ratios of the targets (engine items/s over the peer's, same run)\n")
    out = []
    for work, engine, peer, target in RATIOS:
        r = ratio(isam, engine, peer)
        if r is not None:
            out.append([work, f"{r:.2f}x {peer_name(peer)}", target])
    table(["work", "engine / peer", "target"], out)

    print("### Shared Fileblocks on a local disk (items/s)\n")
    out = []
    for label, base in SHARED_OPS:
        for stack in (8, 4096):
            got = [shared.get(f"{base}/stack:{stack}/mode:{m}") for m in range(3)]
            if None in got:
                continue
            r = [rate(b) for b in got]
            out.append([label, str(stack)] + [fmt_rate(x) for x in r] +
                       [f"{r[1] / r[0]:.3g}x", f"{r[2] / r[0]:.3g}x"])
    table(["work", "buffers"] + MODES + ["single / private", "network / private"], out)

    out = []
    for label, base, modes in SAVES:
        for m in modes:
            b = shared.get(f"{base}/stack:8/mode:{m}")
            if b is not None:
                out.append([label, MODES[m], fmt_time(per_item_us(b)), commits(b)])
    table(["work (8 buffers)", "mode", "us each", "commits each (journal / data / index)"], out)


def several_runs(directories):
    runs = [load(d) for d in directories]
    names = [f"run {i + 1}" for i in range(len(runs))]
    for name, (context, isam, _) in zip(names, runs):
        print(f"- {name}: {run_line(context, isam)}")
    print()

    print("### Ratios the targets name (engine items/s over the peer's)\n")
    out = []
    for work, engine, peer, target in RATIOS:
        vals = [ratio(isam, engine, peer) for _, isam, _ in runs]
        out.append([f"{work} / {peer_name(peer)}"] +
                   ["-" if v is None else f"{v:.2f}x" for v in vals] + [target])
    table(["work"] + names + ["target"], out)

    print("### The 8-buffer read rows (items/s; their target is twice their own figure)\n")
    out = []
    for label, name in (("find + record read", "BM_Engine_FindExact/stack:8/save:0"),
                        ("forward step", "BM_Engine_StepForward/stack:8/save:0"),
                        ("full scan (entries)", "BM_Engine_FullScan/stack:8/save:0"),
                        ("one key's entries + records", "BM_Engine_KeyScan/stack:8/save:0")):
        out.append([label] + [fmt_rate(rate(isam[name])) if name in isam else "-"
                              for _, isam, _ in runs])
    table(["work, 8 buffers"] + names, out)

    print("### Shared Fileblocks on a local disk (items/s: private / single user / network)\n")
    out = []
    for label, base in SHARED_OPS:
        for stack in (8, 4096):
            cells = []
            for _, _, shared in runs:
                got = [shared.get(f"{base}/stack:{stack}/mode:{m}") for m in range(3)]
                cells.append("-" if None in got else " / ".join(fmt_rate(rate(b)) for b in got))
            out.append([label, str(stack)] + cells)
    table(["work", "buffers"] + names, out)

    out = []
    for label, base, modes in SAVES:
        for m in modes:
            got = [shared.get(f"{base}/stack:8/mode:{m}") for _, _, shared in runs]
            out.append([label, MODES[m]] +
                       ["-" if b is None else fmt_time(per_item_us(b)) for b in got] +
                       [next((commits(b) for b in got if b is not None), "-")])
    table(["work (8 buffers), us each", "mode"] + names +
          ["commits each (journal / data / index)"], out)

    programs = [program_rows(d) for d in directories]
    works = [w for w in programs[0]] if programs else []
    if works:
        print("### The mail program (ms, or ratios pair by pair: min / median / max)\n")
        table(["work"] + names, [[w] + [p.get(w, "-") for p in programs] for w in works])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if len(sys.argv) == 2:
        one_run(sys.argv[1])
    else:
        several_runs(sys.argv[1:])


if __name__ == "__main__":
    main()
