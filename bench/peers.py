#!/usr/bin/env python3
"""Our figures side by side with polars, DuckDB and pyarrow (./dev bench --peers).

Generates the benchmark table (bench/bench_support.h: 10 columns of ints,
doubles and strings) once under /tmp/zelk-bench/ through bench_peers, then
runs every case in its own process -- bench_peers for ours, this script in
worker mode for each peer -- so that each peak RSS (ru_maxrss) belongs to one
case, and prints the table:

  case | ours ms | polars ms | ratio | duckdb ms | pyarrow ms | our peak MB | polars peak MB

Times are medians over the repetitions inside each process (files in the page
cache). The Parquet files are ~100 MB and ~1 GB; --5gb (or
ZELK_BENCH_PEERS_5GB=1) adds ~5 GB. Usage:

  peers.py --bin build/bench/bench_peers [--5gb] [--reps N] [--only SUBSTRING]
  peers.py worker TOOL CASE --file F [--reps N] [--at X] [--column C]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

SCREEN_ROWS = 100
SCREEN_COLS = 10
SORT_COLUMNS = [("int64", "code"), ("double", "price"), ("text", "name")]


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# --- worker mode: one tool, one case, one process --------------------------------


def timed(reps, body):
    """Milliseconds of each of `reps` runs of `body()`."""
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        out = body()
        times.append((time.perf_counter() - t0) * 1e3)
        del out
    return times


def polars_case(case, a):
    import polars as pl

    f = a.file
    if case == "first_screen":
        def body():
            df = pl.scan_parquet(f).head(SCREEN_ROWS).collect()
            assert df.height == SCREEN_ROWS and df.width == SCREEN_COLS
            return df
        return timed(a.reps, body)
    if case == "tile":
        total = pl.scan_parquet(f).select(pl.len()).collect().item()
        row = int((a.at * max(total - SCREEN_ROWS, 0)) // 1)
        def body():
            df = pl.scan_parquet(f).slice(row, SCREEN_ROWS).collect()
            assert df.height == SCREEN_ROWS
            return df
        return timed(a.reps, body)
    if case == "full_load":
        read = pl.read_ipc if f.endswith(".arrow") else pl.read_parquet
        return timed(a.reps, lambda: read(f))
    if case == "sort":
        s = pl.read_parquet(f).get_column(a.column)
        return timed(a.reps, lambda: s.arg_sort(nulls_last=True))
    return None


def duckdb_case(case, a):
    import duckdb

    f = a.file.replace("'", "''")
    con = duckdb.connect()

    def arrow(sql):
        # The whole result as one Arrow table (.arrow() hands out a lazy reader).
        return con.execute(sql).fetch_arrow_table()

    if case == "first_screen":
        return timed(a.reps, lambda: arrow(f"SELECT * FROM read_parquet('{f}') LIMIT {SCREEN_ROWS}"))
    if case == "tile":
        total = con.execute(f"SELECT count(*) FROM read_parquet('{f}')").fetchone()[0]
        row = int((a.at * max(total - SCREEN_ROWS, 0)) // 1)
        sql = f"SELECT * FROM read_parquet('{f}') LIMIT {SCREEN_ROWS} OFFSET {row}"
        return timed(a.reps, lambda: arrow(sql))
    if case == "full_load":
        if f.endswith(".arrow"):
            return None  # reading Arrow IPC files needs an extension
        return timed(a.reps, lambda: arrow(f"SELECT * FROM read_parquet('{f}')"))
    if case == "sort":
        con.execute(f"CREATE TABLE t AS SELECT * FROM read_parquet('{f}')")
        # The permutation: row ids in the column's order, as Arrow.
        sql = f'SELECT rowid FROM t ORDER BY "{a.column}" ASC NULLS LAST'
        return timed(a.reps, lambda: arrow(sql))
    return None


def pyarrow_case(case, a):
    import pyarrow.compute as pc
    import pyarrow.feather as feather
    import pyarrow.parquet as pq

    f = a.file
    if case == "first_screen":
        def body():
            batch = next(pq.ParquetFile(f).iter_batches(batch_size=SCREEN_ROWS))
            assert batch.num_rows == SCREEN_ROWS
            return batch
        return timed(a.reps, body)
    if case == "tile":
        meta = pq.ParquetFile(f).metadata
        total = meta.num_rows
        row = int((a.at * max(total - SCREEN_ROWS, 0)) // 1)
        def body():
            # The row groups that hold the window, then the window.
            pf = pq.ParquetFile(f)
            first, groups = 0, []
            for g in range(pf.metadata.num_row_groups):
                n = pf.metadata.row_group(g).num_rows
                if first + n > row and first < row + SCREEN_ROWS:
                    groups.append((g, first))
                first += n
            t = pf.read_row_groups([g for g, _ in groups])
            out = t.slice(row - groups[0][1], SCREEN_ROWS)
            assert out.num_rows == SCREEN_ROWS
            return out
        return timed(a.reps, body)
    if case == "full_load":
        if f.endswith(".arrow"):
            return timed(a.reps, lambda: feather.read_table(f, memory_map=False))
        return timed(a.reps, lambda: pq.read_table(f))
    if case == "sort":
        col = pq.read_table(f).column(a.column).combine_chunks()
        return timed(a.reps, lambda: pc.array_sort_indices(col, order="ascending", null_placement="at_end"))
    return None


def worker(argv):
    p = argparse.ArgumentParser(prog="peers.py worker")
    p.add_argument("tool", choices=["polars", "duckdb", "pyarrow"])
    p.add_argument("case")
    p.add_argument("--file", required=True)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--at", type=float, default=0.5)
    p.add_argument("--column", default="")
    a = p.parse_args(argv)
    run = {"polars": polars_case, "duckdb": duckdb_case, "pyarrow": pyarrow_case}[a.tool]
    base = peak_rss_mb()
    times = run(a.case, a)
    if times is None:
        print(json.dumps({"case": a.case, "tool": a.tool, "skipped": True}))
        return
    print(json.dumps({"case": a.case, "tool": a.tool, "reps": len(times), "ms": statistics.median(times),
                      "min_ms": min(times), "peak_rss_mb": round(peak_rss_mb(), 1),
                      "start_rss_mb": round(base, 1)}))


# --- driver ------------------------------------------------------------------------


def run_json(cmd, timeout=1800):
    """Runs one case process and answers its last JSON line (None on failure)."""
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"  timed out: {' '.join(cmd)}", file=sys.stderr)
        return None
    if out.returncode != 0:
        print(f"  failed ({out.returncode}): {' '.join(cmd)}\n{out.stderr.strip()[-2000:]}", file=sys.stderr)
        return None
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if not lines:
        print(f"  no result from: {' '.join(cmd)}", file=sys.stderr)
        return None
    result = json.loads(lines[-1])
    return None if result.get("skipped") else result


def fmt_ms(r):
    if r is None:
        return "-"
    ms = r["ms"]
    return f"{ms:.2f}" if ms < 10 else f"{ms:.1f}" if ms < 100 else f"{ms:.0f}"


def fmt_mb(r):
    return "-" if r is None else f"{r['peak_rss_mb']:.0f}"


def human_size(n):
    return f"{n / 1e9:.2f} GB" if n >= 1e9 else f"{n / 1e6:.0f} MB"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        worker(sys.argv[2:])
        return
    p = argparse.ArgumentParser(description="Our benchmark figures side by side with polars, DuckDB and pyarrow.")
    p.add_argument("--bin", required=True, help="the bench_peers program")
    p.add_argument("--5gb", dest="five", action="store_true", help="add the ~5 GB Parquet file (disk and time)")
    p.add_argument("--reps", type=int, default=0, help="repetitions per process (default: 7 for screens and "
                   "tiles, 3 for loads and sorts)")
    p.add_argument("--only", default="", help="run only the rows whose name contains this text")
    a = p.parse_args()
    five = a.five or os.environ.get("ZELK_BENCH_PEERS_5GB", "") not in ("", "0")
    quick_reps = a.reps or 7
    heavy_reps = a.reps or 3
    me = os.path.abspath(__file__)
    py = sys.executable
    started = time.monotonic()

    def generate(rows, ipc=False):
        cmd = [a.bin, "generate", "--rows", str(rows)] + (["--ipc"] if ipc else [])
        r = run_json(cmd, timeout=3600)
        if r is None:
            sys.exit("could not generate the benchmark files")
        return r

    # The 10M-row file fixes the bytes per row; the other sizes follow.
    base = generate(10_000_000)
    per_row = base["bytes"] / base["rows"]

    def rows_for(target_bytes):
        return max(1, round(target_bytes / per_row / 1e5)) * 100_000

    sizes = [("100 MB", 100e6), ("1 GB", 1e9)] + ([("5 GB", 5e9)] if five else [])
    files = {}
    for label, target in sizes:
        rows = rows_for(target)
        files[label] = base if rows == base["rows"] else generate(rows)
    ipc = generate(10_000_000, ipc=True)
    for label, f in files.items():
        print(f"{label:>6} Parquet: {f['path']} ({f['rows'] / 1e6:g}M rows, {human_size(f['bytes'])})")
    print(f"  load/sort: {base['path']} and {ipc['path']} ({human_size(ipc['bytes'])})")

    def ours(case, path, reps, *extra):
        return run_json([a.bin, case, "--file", path, "--reps", str(reps), *extra])

    def peer(tool, case, path, reps, *extra):
        return run_json([py, me, "worker", tool, case, "--file", path, "--reps", str(reps), *extra])

    rows = []  # (name, ours, polars, duckdb, pyarrow)

    def wanted(name):
        return a.only.lower() in name.lower()

    for label, f in files.items():
        names = [f"open + first screen, {label} (background load on)",
                 f"open + first screen, {label} (background load off)"]
        if not any(wanted(n) for n in names):
            continue
        print(f"first screen {label} ...", file=sys.stderr)
        peers = [peer(t, "first_screen", f["path"], quick_reps) for t in ("polars", "duckdb", "pyarrow")]
        rows.append((names[0], ours("first_screen", f["path"], quick_reps), *peers))
        rows.append((names[1], ours("first_screen", f["path"], quick_reps, "--no-background"), *peers))

    big = files["1 GB"]
    for at, label in ((0.5, "50%"), (0.999, "99.9%")):
        name = f"tile 100x10 at {label}, 1 GB"
        loaded = f"{name} (background load on)"
        if not wanted(name) and not wanted(loaded):
            continue
        print(f"{name} ...", file=sys.stderr)
        x = ["--at", str(at)]
        peers = [peer(t, "tile", big["path"], quick_reps, *x) for t in ("polars", "duckdb", "pyarrow")]
        if wanted(name):
            rows.append((name, ours("tile", big["path"], quick_reps, *x), *peers))
        if wanted(loaded):
            # The same tile while the background full load reads the file.
            rows.append((loaded, ours("tile", big["path"], quick_reps, *x, "--with-load"), *peers))

    for fmt, f in (("Parquet", base), ("IPC", ipc)):
        name = f"full load 10M x 10, {fmt}"
        if not wanted(name):
            continue
        print(f"{name} ...", file=sys.stderr)
        rows.append((name, ours("full_load", f["path"], heavy_reps),
                     *[peer(t, "full_load", f["path"], heavy_reps) for t in ("polars", "duckdb", "pyarrow")]))

    for kind, column in SORT_COLUMNS:
        name = f"sort permutation 10M, {kind} ({column})"
        if not wanted(name):
            continue
        print(f"{name} ...", file=sys.stderr)
        x = ["--column", column]
        rows.append((name, ours("sort", base["path"], heavy_reps, *x),
                     *[peer(t, "sort", base["path"], heavy_reps, *x) for t in ("polars", "duckdb", "pyarrow")]))

    header = ["case", "ours ms", "polars ms", "ratio", "duckdb ms", "pyarrow ms", "our peak MB", "polars peak MB"]
    table = []
    for name, o, pl_, dd, pa_ in rows:
        ratio = f"{o['ms'] / pl_['ms']:.2f}" if o and pl_ and pl_["ms"] > 0 else "-"
        table.append([name, fmt_ms(o), fmt_ms(pl_), ratio, fmt_ms(dd), fmt_ms(pa_), fmt_mb(o), fmt_mb(pl_)])
    widths = [max(len(r[i]) for r in [header] + table) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i])
                                 for i, c in enumerate(cells)) + " |"

    print()
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in table:
        print(line(r))
    print()
    print("ms: median per process (files in the page cache); ratio = ours / polars (below 1: ours faster).")
    print("peak MB: ru_maxrss of the case's own process (python's includes the interpreter and the library).")
    print("polars first screen = scan_parquet().head(100); tile = scan_parquet().slice(); ours = the core's")
    print("open + 100x10 text tile; our tile figure leaves out the open, which happened before the jump;")
    print("with the background load on, ours is timed once the load is reading (the tile still comes from the file).")
    print(f"total {time.monotonic() - started:.0f} s")
    results = {name: {"ours": o, "polars": pl_, "duckdb": dd, "pyarrow": pa_} for name, o, pl_, dd, pa_ in rows}
    with open("/tmp/zelk-bench/peers-results.json", "w") as out:
        json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
