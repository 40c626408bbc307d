#!/usr/bin/env python3
"""Our CSV figures side by side with polars, DuckDB and pyarrow (./dev bench --csv).

Generates CSV files of ~100 MB and ~1 GB (--4gb adds ~4 GB) once under
/tmp/zelk-bench/csv/ through bench_csv_peers (10 columns: ints, doubles,
quoted strings with commas inside), then runs every case in its own process
-- bench_csv_peers for ours, this script in worker mode for each peer -- so
that each peak RSS (ru_maxrss) belongs to one case, and prints the table:

  case | ours ms | polars ms | ratio | duckdb ms | ours/duckdb | pyarrow ms | our peak MB | polars peak MB | ...

Cases: open + first tile (100 x 10, per size); the plain row index (GB/s, the
build function and open -> index published); a tile at 50 % and 99 % through
the row index; the full load into the row store against DuckDB read_csv
fetched as Arrow, pyarrow.csv.read_csv and polars read_csv. A file that the
engine finds oversized (longer than a quarter of the materialisation budget)
is not loaded, so it gets no full-load row. Times are medians over the
repetitions inside each process (files in the page cache). Usage:

  csv_peers.py --bin build/bench/bench_csv_peers [--4gb] [--reps N] [--only SUBSTRING]
  csv_peers.py worker TOOL CASE --file F [--reps N] [--row R]
"""

import argparse
import json
import os
import sys
import time

# Shared with the Parquet/IPC driver: timing, peak memory, the case runner
# and the table's number formats.
from peers import duckdb_text_case, fmt_mb, fmt_ms, human_size, peak_rss_mb, polars_text_case, print_result, ratio, run_json, table_lines, timed

TILE_ROWS = 100
TILE_COLS = 10
RESULTS = "/tmp/zelk-bench/csv-peers-results.json"


# --- worker mode: one tool, one case, one process --------------------------------


def polars_case(case, a):
    import polars as pl

    return polars_text_case(case, a, pl.scan_csv, pl.read_csv, TILE_ROWS, TILE_COLS)


def duckdb_case(case, a):
    return duckdb_text_case(case, a, "read_csv", TILE_ROWS, TILE_COLS)


def pyarrow_case(case, a):
    import pyarrow.csv as pacsv

    f = a.file
    if case == "first_tile":
        def body():
            # The streaming reader's first batch (one block of rows), cut to 100.
            batch = pacsv.open_csv(f).read_next_batch().slice(0, TILE_ROWS)
            assert batch.num_rows == TILE_ROWS and batch.num_columns == TILE_COLS
            return batch
        return timed(a.reps, body)
    if case == "full_load":
        return timed(a.reps, lambda: pacsv.read_csv(f))  # multithreaded by default
    return None  # no random access to rows


def worker(argv):
    p = argparse.ArgumentParser(prog="csv_peers.py worker")
    p.add_argument("tool", choices=["polars", "duckdb", "pyarrow"])
    p.add_argument("case")
    p.add_argument("--file", required=True)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--row", type=int, default=0)
    a = p.parse_args(argv)
    run = {"polars": polars_case, "duckdb": duckdb_case, "pyarrow": pyarrow_case}[a.tool]
    base = peak_rss_mb()
    print_result(a.case, run(a.case, a), tool=a.tool, start_rss_mb=base)


# --- driver ------------------------------------------------------------------------


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        worker(sys.argv[2:])
        return
    p = argparse.ArgumentParser(description="Our CSV figures side by side with polars, DuckDB and pyarrow.")
    p.add_argument("--bin", required=True, help="the bench_csv_peers program")
    p.add_argument("--4gb", dest="four", action="store_true", help="add the ~4 GB file (disk and time)")
    p.add_argument("--reps", type=int, default=0, help="repetitions per process (default: 7 for first tiles, "
                   "the row index and tiles, 3 for full loads and the peers' tiles, which read the file up to the row)")
    p.add_argument("--only", default="", help="run only the rows whose name contains this text")
    a = p.parse_args()
    four = a.four or os.environ.get("ZELK_BENCH_CSV_4GB", "") not in ("", "0")
    quick_reps = a.reps or 7
    heavy_reps = a.reps or 3
    me = os.path.abspath(__file__)
    py = sys.executable
    started = time.monotonic()
    os.makedirs("/tmp/zelk-bench", exist_ok=True)

    def generate(mb):
        r = run_json([a.bin, "generate", "--mb", str(mb)], timeout=3600)
        if r is None:
            sys.exit("could not generate the benchmark files")
        return r

    sizes = [("100 MB", 100), ("1 GB", 1000)] + ([("4 GB", 4000)] if four else [])
    files = {label: generate(mb) for label, mb in sizes}
    for label, f in files.items():
        print(f"{label:>6} CSV: {f['path']} ({f['rows'] / 1e6:.2f}M rows, {human_size(f['bytes'])})")

    def ours(case, path, reps, *extra):
        return run_json([a.bin, case, "--file", path, "--reps", str(reps), *extra])

    def peer(tool, case, path, reps, *extra):
        return run_json([py, me, "worker", tool, case, "--file", path, "--reps", str(reps), *extra])

    def peers(case, path, reps, *extra, tools=("polars", "duckdb", "pyarrow")):
        return {t: peer(t, case, path, reps, *extra) for t in tools}

    def wanted(name):
        return a.only.lower() in name.lower()

    rows = []  # (name, ours, {tool: result}, ours key)

    for label, f in files.items():
        name = f"open + first tile 100x10, {label}"
        if not wanted(name):
            continue
        print(f"{name} ...", file=sys.stderr)
        rows.append((name, ours("first_tile", f["path"], quick_reps), peers("first_tile", f["path"], quick_reps),
                     "ms"))

    for label, f in files.items():
        name = f"row index, {label}"
        if not wanted(name):
            continue
        print(f"{name} ...", file=sys.stderr)
        o = ours("row_index", f["path"], quick_reps)
        if o is None:
            rows.append((f"{name}: build", None, {}, "ms"))
            continue
        rows.append((f"{name}: build ({o['gbps']:.2f} GB/s, warm {o['warm_gbps']:.2f})", o, {}, "ms"))
        rows.append((f"{name}: open -> ready ({o['open_ready_gbps']:.2f} GB/s)", o, {}, "open_ready_ms"))

    for label, f in files.items():
        for at, at_label in ((0.5, "50%"), (0.99, "99%")):
            name = f"tile 100x10 at {at_label}, {label}"
            if not wanted(name):
                continue
            print(f"{name} ...", file=sys.stderr)
            x = ["--row", str(int(at * max(f["rows"] - TILE_ROWS, 0)))]
            rows.append((name, ours("tile", f["path"], quick_reps, *x),
                         peers("tile", f["path"], heavy_reps, *x, tools=("polars", "duckdb")), "ms"))

    skipped = []
    for label, f in files.items():
        name = f"full load, {label}"
        if not wanted(name):
            continue
        print(f"{name} ...", file=sys.stderr)
        o = ours("full_load", f["path"], heavy_reps)
        if o is not None and o.get("oversized"):
            skipped.append(label)
            continue
        rows.append((name, o, peers("full_load", f["path"], heavy_reps), "ms"))

    header = ["case", "ours ms", "polars ms", "ratio", "duckdb ms", "ours/duckdb", "pyarrow ms", "our peak MB",
              "polars peak MB", "duckdb peak MB", "pyarrow peak MB"]
    table = []
    for name, o, pr, key in rows:
        pl_, dd, pa_ = pr.get("polars"), pr.get("duckdb"), pr.get("pyarrow")
        table.append([name, fmt_ms(o, key), fmt_ms(pl_), ratio(o, pl_, key), fmt_ms(dd), ratio(o, dd, key),
                      fmt_ms(pa_), fmt_mb(o), fmt_mb(pl_), fmt_mb(dd), fmt_mb(pa_)])
    print()
    print("\n".join(table_lines(header, table)))
    print()
    print("ms: median per process (files in the page cache); ratio = ours / polars, ours/duckdb = ours / DuckDB")
    print("(below 1: ours faster). peak MB: ru_maxrss of the case's own process (ours counts the mapped file's")
    print("pages it touched; python's includes the interpreter and the library).")
    print("first tile: ours = engine open + 100x10 text tile (cells cut to 96 bytes), background load on; polars")
    print("scan_csv().head(100); DuckDB read_csv LIMIT 100 as Arrow; pyarrow open_csv().read_next_batch().")
    print("row index: build = the plain build over a fresh mapping; open -> ready = open with the index on its")
    print("own thread until published. Tiles: ours through the row index once published (open not timed);")
    print("polars scan_csv().slice(); DuckDB LIMIT/OFFSET. Row index and tiles run with the budget at 1 byte")
    print("(every file oversized), so no background load competes.")
    if skipped:
        print(f"full load skipped for {', '.join(skipped)}: oversized (over a quarter of the materialisation "
              "budget, 60% of RAM unless WENDLE_MATERIALIZE_MAX_BYTES), so the engine does not load it.")
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; total {time.monotonic() - started:.0f} s")
    results = {name + ("" if key == "ms" else f" [{key}]"): {"ours": o, **pr} for name, o, pr, key in rows}
    results["_files"] = files
    results["_loadavg"] = os.getloadavg()
    with open(RESULTS, "w") as out:
        json.dump(results, out, indent=1)
    print(f"saved {RESULTS}")


if __name__ == "__main__":
    main()
