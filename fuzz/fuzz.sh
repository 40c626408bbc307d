#!/usr/bin/env bash
# The engine's fuzz programs (libFuzzer, ASan and UBSan, built with clang in
# build-fuzz):
#   fuzz/fuzz.sh build                       configure (once) and build them
#   fuzz/fuzz.sh check [TARGET...]           replay the committed corpus, then
#                                            a short bounded run (the ctest checks)
#   fuzz/fuzz.sh campaign [TARGET] [SECONDS] fuzz TARGET (every target in
#                                            parallel when none) for SECONDS (60)
#   fuzz/fuzz.sh repro TARGET FILE...        run inputs once, with the report
#   fuzz/fuzz.sh minimize TARGET FILE        shrink a crashing input (to min-FILE)
#   fuzz/fuzz.sh triage TARGET [FILE...]     group findings by cause (triage.txt)
# Campaigns keep their corpus in .deps/fuzz-corpus/TARGET (seeded from
# fuzz/corpus/TARGET) and write crashes, timeouts, out-of-memory inputs and
# the log to .deps/fuzz-artifacts/TARGET. A campaign does not stop at a
# crash; it records it and goes on (FUZZ_FORKS=N runs N children, default 1).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-fuzz"
mapfile -t TARGETS < <(grep "^fuzz_" "$ROOT/fuzz/targets.txt")
JOBS="${JOBS:-$(nproc)}"

log() { echo "[fuzz] $*" >&2; }

# The newest LLVM with clang and the libFuzzer runtime (deps/versions.env
# installs clang-19, libclang-rt-19-dev and llvm-19).
find_llvm() {
  local v dir
  for v in 19 18 17 16 15 14; do
    dir="/usr/lib/llvm-$v"
    if [[ -x "$dir/bin/clang++" ]] && compgen -G "$dir/lib/clang/*/lib/*/libclang_rt.fuzzer*.a" >/dev/null; then
      echo "$dir"
      return
    fi
  done
  log "no clang with the libFuzzer runtime: install clang-19 libclang-rt-19-dev llvm-19 (./dev setup does)"
  exit 1
}

sanitizer_env() {
  local llvm
  llvm="$(find_llvm)"
  export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$llvm/bin/llvm-symbolizer}"
  # The same options whoever calls (./dev test exports its own ASAN_OPTIONS);
  # FUZZ_ASAN_OPTIONS adds to them.
  export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1${FUZZ_ASAN_OPTIONS:+:$FUZZ_ASAN_OPTIONS}"
  # Leaks inside the prebuilt DuckDB library and its extensions are not ours.
  export LSAN_OPTIONS="suppressions=$ROOT/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}

# Limits of every run: 10 s per input, 2 GiB of memory, 1 GiB per allocation.
LIMITS=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10)

build() {
  local llvm
  llvm="$(find_llvm)"
  mkdir -p "$ROOT/.deps"
  (
    # One build at a time (the ctest check and a campaign may both start one).
    flock 9
    if [[ ! -f "$BUILD/build.ninja" ]]; then
      log "configuring $BUILD with $llvm/bin/clang++"
      CC="$llvm/bin/clang" CXX="$llvm/bin/clang++" \
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DFUZZ=ON >/dev/null
    fi
    cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"
  ) 9>"$ROOT/.deps/fuzz-build.lock"
}

binary() {
  local target="$1"
  case " ${TARGETS[*]} " in
    *" $target "*) ;;
    *) log "unknown target $target (one of: ${TARGETS[*]})"; exit 2 ;;
  esac
  local bin="$BUILD/fuzz/$target"
  if [[ ! -x "$bin" ]]; then
    log "$bin is missing: run fuzz/fuzz.sh build"
    exit 1
  fi
  echo "$bin"
}

dict_args() {
  local dict="$ROOT/fuzz/dict/$1.dict"
  if [[ -f "$dict" ]]; then echo "-dict=$dict"; fi
}

# Replays every committed input, then fuzzes briefly from them; a crash
# fails the check and is kept under .deps/fuzz-artifacts/TARGET/check-*.
check() {
  local targets=("$@")
  ((${#targets[@]})) || targets=("${TARGETS[@]}")
  sanitizer_env
  local target bin tmp status=0
  for target in "${targets[@]}"; do
    bin="$(binary "$target")"
    tmp="$(mktemp -d)"
    mkdir -p "$tmp/corpus" "$ROOT/.deps/fuzz-artifacts/$target"
    log "$target: replaying fuzz/corpus/$target"
    if ! "$bin" "${LIMITS[@]}" -runs=0 -artifact_prefix="$ROOT/.deps/fuzz-artifacts/$target/check-" \
      "$ROOT/fuzz/corpus/$target" >"$tmp/replay.log" 2>&1; then
      cat "$tmp/replay.log" >&2
      log "$target: a committed input fails (kept under .deps/fuzz-artifacts/$target/check-*)"
      status=1
      rm -rf "$tmp"
      continue
    fi
    log "$target: short run"
    # shellcheck disable=SC2046
    if ! "$bin" "${LIMITS[@]}" -seed=1 -runs="${FUZZ_CHECK_RUNS:-20000}" -max_total_time="${FUZZ_CHECK_SECONDS:-10}" \
      $(dict_args "$target") -artifact_prefix="$ROOT/.deps/fuzz-artifacts/$target/check-" \
      "$tmp/corpus" "$ROOT/fuzz/corpus/$target" >"$tmp/run.log" 2>&1; then
      cat "$tmp/run.log" >&2
      log "$target: the short run found a failing input (kept under .deps/fuzz-artifacts/$target/check-*)"
      status=1
    else
      tail -n 3 "$tmp/run.log" >&2
    fi
    rm -rf "$tmp"
  done
  return "$status"
}

campaign_one() {
  local target="$1" seconds="$2" bin corpus artifacts
  corpus="$ROOT/.deps/fuzz-corpus/$target"
  artifacts="$ROOT/.deps/fuzz-artifacts/$target"
  mkdir -p "$corpus" "$artifacts" "$ROOT/.deps/fuzz-bin"
  # A copy of the program: fork mode starts it again for every job, and a
  # rebuild during the campaign must not change what runs.
  bin="$ROOT/.deps/fuzz-bin/$target.$$"
  cp "$(binary "$target")" "$bin"
  log "$target: ${seconds}s, corpus $corpus, findings in $artifacts (log: $artifacts/fuzz.log)"
  # shellcheck disable=SC2046
  "$bin" "${LIMITS[@]}" -max_total_time="$seconds" -fork="${FUZZ_FORKS:-1}" \
    -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -print_final_stats=1 -print_funcs=0 \
    $(dict_args "$target") -artifact_prefix="$artifacts/" \
    "$corpus" "$ROOT/fuzz/corpus/$target" >"$artifacts/fuzz.log" 2>&1 || true
  local found
  found=$(find "$artifacts" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'leak-*' \) | wc -l)
  local note=""
  if ((found)); then
    # Grouped by cause with the program that found them, into triage.txt.
    FUZZ_TRIAGE_BIN="$bin" python3 "$ROOT/fuzz/triage.py" "$target" >/dev/null 2>&1 || true
    note=" (grouped by cause in triage.txt)"
  fi
  rm -f "$bin"
  log "$target: done; $found finding(s) in $artifacts$note"
}

campaign() {
  local target="${1:-}" seconds="${2:-60}"
  if [[ "$target" =~ ^[0-9]+$ && -z "${2:-}" ]]; then seconds="$target"; target=""; fi
  build
  sanitizer_env
  if [[ -n "$target" ]]; then
    campaign_one "$target" "$seconds"
    return
  fi
  local t pids=()
  for t in "${TARGETS[@]}"; do
    campaign_one "$t" "$seconds" &
    pids+=($!)
  done
  wait "${pids[@]}"
}

repro() {
  local target="$1"
  shift
  sanitizer_env
  "$(binary "$target")" "${LIMITS[@]}" "$@"
}

minimize() {
  local target="$1" file="$2"
  sanitizer_env
  "$(binary "$target")" "${LIMITS[@]}" -minimize_crash=1 -max_total_time="${FUZZ_MINIMIZE_SECONDS:-60}" \
    -exact_artifact_path="$(dirname "$file")/min-$(basename "$file")" "$file"
}

triage() {
  sanitizer_env
  binary "$1" >/dev/null
  python3 "$ROOT/fuzz/triage.py" "$@"
}

# The whole command is one line, read before it runs: editing this file
# while a campaign runs cannot change what the campaign does next.
main() {
  local cmd="${1:-}"
  [[ $# -gt 0 ]] && shift
  case "$cmd" in
    build) build ;;
    check) check "$@" ;;
    campaign) campaign "$@" ;;
    repro) repro "$@" ;;
    minimize) minimize "$@" ;;
    triage) triage "$@" ;;
    *)
      echo "usage: fuzz/fuzz.sh build | check [TARGET...] | campaign [TARGET] [SECONDS] | repro TARGET FILE... | minimize TARGET FILE | triage TARGET [FILE...]" >&2
      exit 2 ;;
  esac
}
main "$@"; exit
