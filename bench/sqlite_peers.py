#!/usr/bin/env python3
"""Our SQLite reader side by side with polars and Python's sqlite3 + pyarrow.

Generates a table of 10M rows (10 columns) once under /tmp/zelk-bench/sqlite/
through bench_sqlite_peers, then runs every case in its own process --
bench_sqlite_peers for ours, this script in worker mode for each peer -- and
prints one table:

  case | ours ms | polars ms | ratio | sqlite3+pyarrow ms | ratio | our peak MB | polars peak MB

Cases: open + first tile (100 rows x 10 columns), a tile at 50 % of the rows
(ours by rowid range; the peers by LIMIT/OFFSET, as a reader without our
density check must; ours by LIMIT/OFFSET too as "tile_50pct_offset"), and
the full load into memory. polars reads through `read_database` on a
sqlite3 connection (its `read_database_uri` needs connectorx or ADBC, which
are not installed). DuckDB's sqlite_scan needs its sqlite extension, which is
not available offline here; it is skipped.

  sqlite_peers.py --bin build/bench/bench_sqlite_peers [--rows N] [--reps N] [--only SUBSTRING]
  sqlite_peers.py worker TOOL CASE --file F [--reps N] [--at X]
"""

import argparse
import json
import os
import subprocess
import sys

# Shared with the Parquet/IPC driver: timing, peak memory and the worker's line.
from peers import print_result, timed

ROWS = 10_000_000
TILE_ROWS = 100
COLUMNS = ["id", "code", "price", "ratio", "name", "qty", "score", "city", "note", "flag"]


def connect(path):
    import sqlite3

    return sqlite3.connect(f"file:{path}?immutable=1", uri=True)


def count_rows(path):
    con = connect(path)
    n = con.execute("SELECT COUNT(*) FROM t").fetchone()[0]
    con.close()
    return n


def polars_case(case, a):
    import polars as pl

    if case == "first_tile":
        def body():
            con = connect(a.file)
            df = pl.read_database(f"SELECT * FROM t LIMIT {TILE_ROWS}", connection=con)
            assert df.height == TILE_ROWS and df.width == len(COLUMNS)
            con.close()
            return df
        return timed(a.reps, body)
    if case == "tile_50pct":
        offset = int(count_rows(a.file) * a.at)
        con = connect(a.file)

        def body():
            df = pl.read_database(f"SELECT * FROM t LIMIT {TILE_ROWS} OFFSET {offset}", connection=con)
            assert df.height == TILE_ROWS
            return df
        return timed(a.reps, body)
    if case == "full_load":
        def body():
            con = connect(a.file)
            df = pl.read_database("SELECT * FROM t", connection=con, batch_size=65536)
            con.close()
            return df
        return timed(a.reps, body)
    raise SystemExit(f"unknown case {case}")


def sqlite3_arrow_case(case, a):
    import pyarrow as pa

    def to_arrow(cur):
        rows = cur.fetchall()
        names = [d[0] for d in cur.description]
        cols = list(zip(*rows)) if rows else [[] for _ in names]
        return pa.table({n: pa.array(c) for n, c in zip(names, cols)})

    if case == "first_tile":
        def body():
            con = connect(a.file)
            t = to_arrow(con.execute(f"SELECT * FROM t LIMIT {TILE_ROWS}"))
            assert t.num_rows == TILE_ROWS
            con.close()
            return t
        return timed(a.reps, body)
    if case == "tile_50pct":
        offset = int(count_rows(a.file) * a.at)
        con = connect(a.file)

        def body():
            t = to_arrow(con.execute(f"SELECT * FROM t LIMIT {TILE_ROWS} OFFSET {offset}"))
            assert t.num_rows == TILE_ROWS
            return t
        return timed(a.reps, body)
    if case == "full_load":
        def body():
            con = connect(a.file)
            cur = con.execute("SELECT * FROM t")
            names = [d[0] for d in cur.description]
            batches = []
            while True:
                rows = cur.fetchmany(65536)
                if not rows:
                    break
                batches.append(pa.record_batch([pa.array(c) for c in zip(*rows)], names=names))
            t = pa.Table.from_batches(batches)
            con.close()
            return t
        return timed(a.reps, body)
    raise SystemExit(f"unknown case {case}")


def worker(argv):
    p = argparse.ArgumentParser()
    p.add_argument("tool")
    p.add_argument("case")
    p.add_argument("--file", required=True)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--at", type=float, default=0.5)
    a = p.parse_args(argv)
    fn = {"polars": polars_case, "sqlite3_arrow": sqlite3_arrow_case}[a.tool]
    print_result(a.case, fn(a.case, a))


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip().splitlines()
    return json.loads(out[-1])


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default="build/bench/bench_sqlite_peers")
    p.add_argument("--rows", type=int, default=ROWS)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--only", default="")
    a = p.parse_args(argv)
    gen = run_json([a.bin, "generate", "--rows", str(a.rows)])
    f = gen["file"]
    print(f"# {f}: {gen['rows']} rows, {gen['bytes'] / 2**20:.0f} MB; load average {os.getloadavg()[0]:.1f}",
          flush=True)
    me = sys.executable
    here = os.path.abspath(__file__)
    full_reps = max(1, min(a.reps, 3))
    cases = [
        ("first_tile", ["first_tile"], a.reps, True),
        ("tile_50pct", ["tile", "--at", "0.5"], a.reps, True),
        ("tile_50pct_offset", ["tile", "--at", "0.5", "--sparse"], a.reps, False),
        ("full_load", ["full_load"], full_reps, True),
    ]
    print("case | ours ms | polars ms | ratio | sqlite3+pyarrow ms | ratio | our peak MB | polars peak MB")
    for name, ours_args, reps, peers in cases:
        if a.only and a.only not in name:
            continue
        ours = run_json([a.bin, *ours_args, "--file", f, "--reps", str(reps)])
        pol = arw = None
        if peers:
            peer_case = "tile_50pct" if name.startswith("tile_50pct") else name
            pol = run_json([me, here, "worker", "polars", peer_case, "--file", f, "--reps", str(reps)])
            arw = run_json([me, here, "worker", "sqlite3_arrow", peer_case, "--file", f, "--reps", str(reps)])

        def cell(x, key="ms"):
            return f"{x[key]:.1f}" if x else "-"

        def ratio(x):
            return f"{x['ms'] / ours['ms']:.1f}x" if x else "-"

        print(f"{name} | {ours['ms']:.1f} | {cell(pol)} | {ratio(pol)} | {cell(arw)} | {ratio(arw)} | "
              f"{ours['peak_rss_mb']:.0f} | {cell(pol, 'peak_rss_mb')}", flush=True)
    print(f"# load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        worker(sys.argv[2:])
    else:
        main(sys.argv[1:])
