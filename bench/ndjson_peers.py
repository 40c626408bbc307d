#!/usr/bin/env python3
"""Our NDJSON figures side by side with polars and DuckDB (./dev bench --ndjson).

Generates newline-delimited JSON files of 1M and 10M rows (10 keys: ints,
doubles, text with escaped quotes, a boolean, one key missing now and then)
once under /tmp/zelk-bench/ndjson/ through bench_ndjson_peers, then runs
every case in its own process -- bench_ndjson_peers for ours, this script in
worker mode for each peer -- so that each peak RSS (ru_maxrss) belongs to one
case, and prints the table:

  case | ours ms | polars ms | ours/polars | duckdb ms | ours/duckdb | our peak MB | ...

Cases: open + first tile (100 x 10); a tile at 50 % (ours through the row
index); the full load into the row store against polars read_ndjson and
DuckDB read_json fetched as Arrow. Times are medians over the repetitions
inside each process (files in the page cache). Usage:

  ndjson_peers.py --bin build/bench/bench_ndjson_peers [--reps N] [--only SUBSTRING] [--rows N,N]
  ndjson_peers.py worker TOOL CASE --file F [--reps N] [--row R]
"""

import argparse
import json
import os
import sys
import time

from peers import duckdb_text_case, fmt_mb, fmt_ms, polars_text_case, print_result, ratio, run_json, table_lines, timed

TILE_ROWS = 100
TILE_COLS = 10
RESULTS = "/tmp/zelk-bench/ndjson-peers-results.json"


# --- worker mode: one tool, one case, one process --------------------------------


def polars_case(case, a):
    import polars as pl

    return polars_text_case(case, a, pl.scan_ndjson, pl.read_ndjson, TILE_ROWS, TILE_COLS, check_tile=lambda df, row: df["id"][0] == row)


def duckdb_case(case, a):
    return duckdb_text_case(case, a, "read_json", TILE_ROWS, TILE_COLS)


def worker(argv):
    p = argparse.ArgumentParser(prog="ndjson_peers.py worker")
    p.add_argument("tool", choices=["polars", "duckdb"])
    p.add_argument("case")
    p.add_argument("--file", required=True)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--row", type=int, default=0)
    a = p.parse_args(argv)
    run = {"polars": polars_case, "duckdb": duckdb_case}[a.tool]
    print_result(a.case, run(a.case, a), tool=a.tool)


# --- driver ------------------------------------------------------------------------


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        worker(sys.argv[2:])
        return
    p = argparse.ArgumentParser(description="Our NDJSON figures side by side with polars and DuckDB.")
    p.add_argument("--bin", required=True, help="the bench_ndjson_peers program")
    p.add_argument("--rows", default="1000000,10000000", help="row counts of the generated files")
    p.add_argument("--reps", type=int, default=0, help="repetitions per process (default: 7 for first tiles "
                   "and our tiles, 3 for full loads and the peers' tiles)")
    p.add_argument("--only", default="", help="run only the rows whose name contains this text")
    a = p.parse_args()
    quick_reps = a.reps or 7
    heavy_reps = a.reps or 3
    me = os.path.abspath(__file__)
    py = sys.executable
    started = time.monotonic()
    os.makedirs("/tmp/zelk-bench", exist_ok=True)

    files = {}
    for n in (int(x) for x in a.rows.split(",") if x):
        r = run_json([a.bin, "generate", "--rows", str(n)], timeout=3600)
        if r is None:
            sys.exit("could not generate the benchmark files")
        label = f"{n / 1e6:g}M rows"
        files[label] = r
        print(f"{label:>9}: {r['path']} ({r['bytes'] / 1e6:.0f} MB)", file=sys.stderr)

    def ours(case, path, reps, *extra):
        return run_json([a.bin, case, "--file", path, "--reps", str(reps), *extra])

    def peers(case, path, reps, *extra):
        return {t: run_json([py, me, "worker", t, case, "--file", path, "--reps", str(reps), *extra])
                for t in ("polars", "duckdb")}

    rows = []
    skipped = []
    for label, f in files.items():
        cases = [(f"open + first tile 100x10, {label}", "first_tile", quick_reps, heavy_reps, []),
                 (f"tile 100x10 at 50%, {label}", "tile", quick_reps, heavy_reps,
                  ["--row", str((f["rows"] - TILE_ROWS) // 2)]),
                 (f"full load, {label}", "full_load", heavy_reps, heavy_reps, [])]
        for name, case, our_reps, peer_reps, extra in cases:
            if a.only.lower() not in name.lower():
                continue
            print(f"{name} ...", file=sys.stderr)
            o = ours(case, f["path"], our_reps, *extra)
            if o is not None and o.get("oversized"):
                skipped.append(name)
                continue
            rows.append((name, o, peers(case, f["path"], peer_reps, *extra)))

    header = ["case", "ours ms", "polars ms", "ours/polars", "duckdb ms", "ours/duckdb", "our peak MB",
              "polars peak MB", "duckdb peak MB"]
    table = []
    for name, o, pr in rows:
        pl_, dd = pr.get("polars"), pr.get("duckdb")
        table.append([name, fmt_ms(o), fmt_ms(pl_), ratio(o, pl_), fmt_ms(dd), ratio(o, dd), fmt_mb(o), fmt_mb(pl_),
                      fmt_mb(dd)])
    print()
    print("\n".join(table_lines(header, table)))
    print()
    print("ms: median per process (files in the page cache); ratios below 1: ours faster.")
    print("first tile: ours = engine open (schema, preview, row index) + 100x10 tile; polars scan_ndjson().head(100);")
    print("DuckDB read_json LIMIT 100 as Arrow. tile at 50%: ours through the row index once published (open not")
    print("timed, budget 1 byte so no full load competes); polars scan_ndjson().slice(); DuckDB LIMIT/OFFSET.")
    print("full load: ours = open + full load to the last row in the row store; polars read_ndjson; DuckDB")
    print("read_json fetched as one Arrow table.")
    if skipped:
        print(f"skipped (oversized for this machine's budget): {', '.join(skipped)}")
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; total {time.monotonic() - started:.0f} s")
    results = {name: {"ours": o, **pr} for name, o, pr in rows}
    results["_files"] = files
    results["_loadavg"] = os.getloadavg()
    with open(RESULTS, "w") as out:
        json.dump(results, out, indent=1)
    print(f"saved {RESULTS}")


if __name__ == "__main__":
    main()
