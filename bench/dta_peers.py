#!/usr/bin/env python3
"""Our Stata .dta reader side by side with pandas (the only peer that reads
.dta: polars and pyarrow do not).

Writes a 5M-row x 10-variable .dta file (release 118) with pandas once under
/tmp/zelk-bench/dta/, then runs every case in its own process -- bench_dta_peers
for ours, this script in worker mode for pandas -- and prints:

  case | ours ms | pandas ms | ratio | our peak MB | pandas peak MB

Times are medians over the repetitions inside each process (the file in the
page cache). Usage:

  dta_peers.py --bin build/bench/bench_dta_peers [--rows N] [--reps N]
  dta_peers.py worker CASE --file F [--reps N] [--at X]
"""

import argparse
import os
import sys
import time

# Shared with the Parquet/IPC driver: timing, peak memory, the case runner
# and the table.
from peers import fmt_mb, fmt_ms, print_result, ratio, run_json, table_lines, timed

OUT = "/tmp/zelk-bench/dta"


def generate(rows):
    import numpy as np
    import pandas as pd

    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, f"bench_{rows}.dta")
    if os.path.exists(path):
        return path
    i = np.arange(rows, dtype=np.int64)
    h = (i * 2654435761) % 4294967291
    cities = np.array(["Berlin", "Paris", "Rome", "Madrid", "Oslo", "Vienna", "Lisbon", "Prague"], dtype=object)
    names = np.array([f"name{k:05d}" for k in range(50000)], dtype=object)
    frame = pd.DataFrame({
        "id": i.astype(np.int32),
        "code": (h % 30000).astype(np.int16),
        "small": (h % 100).astype(np.int8),
        "price": np.where(h % 17 == 0, np.nan, (h % 100000) / 100.0),
        "score": ((h % 1000) / 7.0).astype(np.float32),
        "qty": pd.array(np.where(h % 13 == 0, -1, h % 1000000), dtype="Int32").astype("Int32"),
        "ratio": (h % 9973) / 9973.0,
        "name": names[h % 50000],
        "city": cities[h % 8],
        "flag": (h % 2).astype(np.int8),
    })
    frame.loc[frame["qty"] == -1, "qty"] = pd.NA
    tmp = path + ".tmp"
    frame.to_stata(tmp, version=118, write_index=False)
    os.replace(tmp, path)
    return path


def pandas_case(case, a):
    import pandas as pd

    f = a.file
    if case == "open_first_tile":
        def body():
            with pd.read_stata(f, iterator=True) as r:
                df = r.read(100)
            assert len(df) == 100 and df.shape[1] == 10
            return df
        return timed(a.reps, body)
    if case == "tile":
        # Like ours, the open is not timed. pandas reads records in order
        # only; its reader seeks to the window when its count of records
        # read (a private field) says so.
        r = pd.read_stata(f, iterator=True)
        r.read(1)
        row = int(a.at * max(r._nobs - 100, 0))
        def body():
            r._lines_read = row
            df = r.read(100)
            assert len(df) == 100 and df.index[0] == row
            return df
        times = timed(a.reps, body)
        r.__exit__(None, None, None)
        return times
    if case == "full_load":
        return timed(a.reps, lambda: pd.read_stata(f))
    return None


def worker(argv):
    p = argparse.ArgumentParser(prog="dta_peers.py worker")
    p.add_argument("case")
    p.add_argument("--file", required=True)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--at", type=float, default=0.5)
    a = p.parse_args(argv)
    print_result(a.case, pandas_case(a.case, a))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        worker(sys.argv[2:])
        return
    p = argparse.ArgumentParser(description="Our .dta reader side by side with pandas.")
    p.add_argument("--bin", required=True, help="the bench_dta_peers program")
    p.add_argument("--rows", type=int, default=5_000_000)
    p.add_argument("--reps", type=int, default=0, help="repetitions per process (default 7 for tiles, 3 for loads)")
    a = p.parse_args()
    quick, heavy = a.reps or 7, a.reps or 3
    started = time.monotonic()
    path = generate(a.rows)
    print(f"file: {path} ({a.rows / 1e6:g}M rows x 10 variables, {os.path.getsize(path) / 1e6:.0f} MB); "
          f"load average {os.getloadavg()[0]:.2f}")
    me = os.path.abspath(__file__)

    def ours(case, reps, *extra):
        return run_json([a.bin, case, "--file", path, "--reps", str(reps), *extra], timeout=3600)

    def pandas(case, reps, *extra):
        return run_json([sys.executable, me, "worker", case, "--file", path, "--reps", str(reps), *extra],
                        timeout=3600)

    rows = [
        ("open + first tile 100x10", ours("open_first_tile", quick), pandas("open_first_tile", quick)),
        ("tile 100x10 at 50%", ours("tile", quick, "--at", "0.5"), pandas("tile", quick, "--at", "0.5")),
        ("full load", ours("full_load", heavy), pandas("full_load", heavy)),
        ("full load, 1 decoder", ours("full_load", heavy, "--workers", "1"), None),
    ]
    header = ["case", "ours ms", "pandas ms", "ratio", "our peak MB", "pandas peak MB"]
    table = []
    for name, o, pd_ in rows:
        table.append([name, fmt_ms(o), fmt_ms(pd_), ratio(o, pd_, digits=3), fmt_mb(o), fmt_mb(pd_)])
    print()
    print("\n".join(table_lines(header, table)))
    print()
    print("ms: median per process; ratio = ours / pandas (below 1: ours faster). pandas first tile =")
    print("read_stata(iterator=True).read(100); its tile seeks its reader to the row; full load = read_stata().")
    print(f"load average after: {os.getloadavg()[0]:.2f}; total {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
