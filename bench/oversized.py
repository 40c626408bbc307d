#!/usr/bin/env python3
"""An oversized sort timed against DuckDB alone (./dev bench --oversized).

Writes a Parquet file of 10 million rows once (id i64, key i64 random, x f64,
name text; /tmp/zelk-bench/oversized_10m.parquet), then per repetition runs
bench_oversized in its own process with a fresh cache folder and a budget
of half the file's size: the time to the first sorted tile (count + live
ordered query), the time until the sorted copy is installed, the copy build
alone, and the median tile at 50 % from the copy. One more run with the
warm cache shows the reuse of a fresh copy. DuckDB (Python, default
settings and 4 threads) then runs

  COPY (SELECT * FROM read_parquet(F) ORDER BY key) TO T (FORMAT parquet)

alone, and the copy build is shown as a ratio of it. Medians over --reps.

  oversized.py --bin build/bench/bench_oversized [--reps N] [--rows N] [--column key] [--desc]

With --sqlite the same runs sort a SQLite table of as many rows (table t:
id INTEGER PRIMARY KEY, key INTEGER, x REAL, name TEXT;
/tmp/zelk-bench/oversized_10m.db): the first sorted tile is a live ordered
SQLite query, then the sorted copy is written and installed, and the tile
at 50 % is read from it. SQLite's own ORDER BY of the first page (Python's
sqlite3) stands beside it.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq


def make_file(path, rows):
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = np.random.default_rng(1)
    table = pa.table({
        "id": np.arange(rows, dtype=np.int64),
        "key": rng.integers(0, 1_000_000, rows),
        "x": rng.random(rows),
        "name": pa.array(np.char.add("n", rng.integers(0, 100_000, rows).astype(str))),
    })
    tmp = path + ".tmp"
    pq.write_table(table, tmp, row_group_size=1_000_000)
    os.replace(tmp, path)


def make_db(path, rows):
    if os.path.exists(path):
        return
    import sqlite3
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = np.random.default_rng(1)
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    con = sqlite3.connect(tmp)
    con.execute("PRAGMA journal_mode = OFF")
    con.execute("PRAGMA synchronous = OFF")
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, key INTEGER, x REAL, name TEXT)")
    step = 1_000_000
    for start in range(0, rows, step):
        n = min(step, rows - start)
        keys = rng.integers(0, 1_000_000, n).tolist()
        xs = rng.random(n).tolist()
        names = ["n" + str(v) for v in rng.integers(0, 100_000, n).tolist()]
        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", zip(range(start, start + n), keys, xs, names))
        con.commit()
    con.close()
    os.replace(tmp, path)


def sqlite_first_page_ms(path, column, desc):
    import sqlite3
    con = sqlite3.connect(f"file:{path}?immutable=1", uri=True)
    col = '"' + column.replace('"', '""') + '"'
    order = "DESC" if desc else "ASC"
    t0 = time.perf_counter()
    con.execute(f"SELECT * FROM t ORDER BY {col} {order} NULLS LAST, rowid LIMIT 45").fetchall()
    ms = (time.perf_counter() - t0) * 1e3
    con.close()
    return ms


def run_ours(binary, path, column, desc, budget, cache):
    cmd = [binary, path, column, "--budget", str(budget), "--cache", cache] + (["--desc"] if desc else [])
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        sys.exit(f"bench_oversized failed: {out.stderr.strip()}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def duckdb_copy_ms(path, column, desc, threads):
    con = duckdb.connect()
    if threads:
        con.execute(f"SET threads = {threads}")
    target = tempfile.mktemp(suffix=".parquet")
    order = "DESC" if desc else "ASC"
    col = '"' + column.replace('"', '""') + '"'
    src = path.replace("'", "''")
    t0 = time.perf_counter()
    con.execute(f"COPY (SELECT * FROM read_parquet('{src}') ORDER BY {col} {order}) TO '{target}' (FORMAT parquet)")
    ms = (time.perf_counter() - t0) * 1e3
    os.remove(target)
    return ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--column", default="key")
    ap.add_argument("--desc", action="store_true")
    ap.add_argument("--sqlite", action="store_true")
    a = ap.parse_args()
    if a.sqlite:
        return main_sqlite(a)
    path = f"/tmp/zelk-bench/oversized_{a.rows // 1_000_000}m.parquet"
    make_file(path, a.rows)
    size = os.path.getsize(path)
    budget = size // 2
    print(f"file: {path} ({size / 1e6:.0f} MB, {a.rows} rows), budget {budget} bytes, "
          f"sort by {a.column} {'desc' if a.desc else 'asc'}, {a.reps} reps")

    runs, ducks, ducks4 = [], [], []
    cache = tempfile.mkdtemp(prefix="zelk-oversized-")
    try:
        for _ in range(a.reps):
            shutil.rmtree(cache, ignore_errors=True)
            os.makedirs(cache)
            runs.append(run_ours(a.bin, path, a.column, a.desc, budget, cache))
            ducks.append(duckdb_copy_ms(path, a.column, a.desc, None))
            ducks4.append(duckdb_copy_ms(path, a.column, a.desc, 4))
        reused = run_ours(a.bin, path, a.column, a.desc, budget, cache)
    finally:
        shutil.rmtree(cache, ignore_errors=True)

    def med(key):
        return statistics.median(r[key] for r in runs)

    build = med("copy_build_ms")
    duck = statistics.median(ducks)
    duck4 = statistics.median(ducks4)
    print(f"first sorted tile        {med('first_tile_ms'):9.1f} ms  (count ready {med('ready_ms'):.1f} ms, "
          f"mode {runs[0]['first_mode']})")
    print(f"copy installed           {med('copy_installed_ms'):9.1f} ms")
    print(f"copy build               {build:9.1f} ms")
    print(f"tile at 50% (copy)       {med('tile50_median_ms'):9.3f} ms  (max of 21: {med('tile50_max_ms'):.3f} ms)")
    print(f"reused copy installed    {reused['copy_installed_ms']:9.1f} ms")
    print(f"duckdb COPY alone        {duck:9.1f} ms  (4 threads: {duck4:.1f} ms)")
    print(f"copy build / duckdb      {build / duck:9.2f}x  (/ 4 threads: {build / duck4:.2f}x)")
    print(f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


def main_sqlite(a):
    path = f"/tmp/zelk-bench/oversized_{a.rows // 1_000_000}m.db"
    make_db(path, a.rows)
    size = os.path.getsize(path)
    budget = size // 2
    print(f"database: {path} ({size / 1e6:.0f} MB, {a.rows} rows), budget {budget} bytes, "
          f"sort by {a.column} {'desc' if a.desc else 'asc'}, {a.reps} reps")
    runs, pages = [], []
    cache = tempfile.mkdtemp(prefix="zelk-oversized-")
    try:
        for _ in range(a.reps):
            shutil.rmtree(cache, ignore_errors=True)
            os.makedirs(cache)
            runs.append(run_ours(a.bin, path, a.column, a.desc, budget, cache))
            pages.append(sqlite_first_page_ms(path, a.column, a.desc))
        reused = run_ours(a.bin, path, a.column, a.desc, budget, cache)
    finally:
        shutil.rmtree(cache, ignore_errors=True)

    def med(key):
        return statistics.median(r[key] for r in runs)

    print(f"first sorted tile        {med('first_tile_ms'):9.1f} ms  (live SQLite query, mode {runs[0]['first_mode']})")
    print(f"copy installed           {med('copy_installed_ms'):9.1f} ms")
    print(f"tile at 50% (copy)       {med('tile50_median_ms'):9.3f} ms  (max of 21: {med('tile50_max_ms'):.3f} ms)")
    print(f"reused copy installed    {reused['copy_installed_ms']:9.1f} ms")
    print(f"sqlite3 first page alone {statistics.median(pages):9.1f} ms")
    print(f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
