"""Groups the findings of a fuzz program by cause (run by fuzz/fuzz.sh triage).

Runs the program once on every crash-*, oom-*, timeout-* and leak-* input in
.deps/fuzz-artifacts/TARGET (or on the files given), and groups them by the
kind of failure and the first frames of the engine's own code. Prints one
block per group (count, smallest input, kind, frames) and writes the same to
.deps/fuzz-artifacts/TARGET/triage.txt. FUZZ_TRIAGE_BIN runs another build of
the program (the copy a campaign ran, say).
"""
import collections
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+ in (.+?)(?: (/\S+?:\d+)(?::\d+)?)?$")
OWN = ("/zelk_engine/src/", "/platform/", "/fuzz/fuzz_parquet", "/fuzz/fuzz_ipc", "/fuzz/fuzz_format",
       "/fuzz/fuzz_csv_scan", "/fuzz/fuzz_csv.cpp")


def kind_of(log: str) -> str:
    for pattern in (r"==fuzz check failed== (.*)", r"ERROR: AddressSanitizer: ([\w-]+(?: on [\w-]+)?)",
                    r"runtime error: (.*)", r"ERROR: LeakSanitizer: (.*)", r"ERROR: libFuzzer: (out-of-memory \(malloc)",
                    r"ERROR: libFuzzer: (out-of-memory)", r"ERROR: libFuzzer: (timeout)",
                    r"(terminate called .*)", r"ERROR: libFuzzer: (deadly signal)"):
        m = re.search(pattern, log)
        if m:
            # Numbers differ from input to input; the words say what failed.
            return re.sub(r"0x[0-9a-f]+|\d+", "N", m.group(1))[:160]
    return "no failure (fixed, or flaky)"


def own_frames(log: str, count: int = 3) -> list:
    frames = []
    for line in log.splitlines():
        m = FRAME.match(line)
        if not m:
            continue
        func, where = m.group(2), m.group(3) or ""
        if not any(part in where for part in OWN):
            continue
        func = re.sub(r"\(.*", "", func.replace("(anonymous namespace)", "{anon}"))
        where = where.replace(f"{ROOT}/build-fuzz/../", "").replace(f"{ROOT}/", "")
        frames.append(f"{func} {where}")
        if len(frames) == count:
            break
    return frames


def main() -> None:
    target = sys.argv[1]
    binary = pathlib.Path(os.environ.get("FUZZ_TRIAGE_BIN") or ROOT / "build-fuzz" / "fuzz" / target)
    folder = ROOT / ".deps" / "fuzz-artifacts" / target
    files = [pathlib.Path(f) for f in sys.argv[2:]] or sorted(
        f for f in folder.iterdir() if re.match(r"(check-)?(crash|oom|timeout|leak)-", f.name))
    groups = collections.defaultdict(list)
    for f in files:
        run = subprocess.run([str(binary), "-rss_limit_mb=2048", "-malloc_limit_mb=1024", "-timeout=10", str(f)],
                             capture_output=True, text=True, errors="replace")
        log = run.stdout + run.stderr
        key = (kind_of(log), tuple(own_frames(log)))
        groups[key].append(f)
    lines = []
    for (kind, frames), members in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        smallest = min(members, key=lambda p: p.stat().st_size)
        lines.append(f"{len(members)} input(s); smallest {smallest} ({smallest.stat().st_size} bytes)")
        lines.append(f"  kind: {kind}")
        for frame in frames or ["(no frame of the engine)"]:
            lines.append(f"  at   {frame}")
        lines.append("")
    text = "\n".join(lines)
    print(text)
    if not sys.argv[2:]:
        (folder / "triage.txt").write_text(text)


if __name__ == "__main__":
    main()
