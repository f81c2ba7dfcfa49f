#!/usr/bin/env bash
# Builds the fuzzing harnesses (clang, libFuzzer, AddressSanitizer and UBSan)
# and runs each for the given time over its corpus.
#
#   fuzz/run.sh [seconds] [target]     every target (or the one named), 10 s each by default
#
# Environment:
#   FUZZ_JOBS   harnesses run at once (default: the cores, at most 6)
#   FUZZ_RUNS   also stop a harness after this many executions (libFuzzer -runs)
#   FUZZ_BUILD  the build directory (default build-fuzz)
#
# Seeds come from fuzz/corpus/<target>/; what a run adds to them stays in
# <build>/corpus/<target>/. A finding (crash, hang of more than 10 s, leak,
# memory exhaustion) is saved as fuzz/findings/<target>/<kind>-<hash>, and
# the script then exits with 1. Repeat one with: <build>/fuzz/<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
only=${2:-}
build=${FUZZ_BUILD:-build-fuzz}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 6 ? cores : 6))}
runs=${FUZZ_RUNS:-}

CXX=clang++ CC=clang cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEKO_FUZZ=ON -DZEKO_TESTS=OFF >/dev/null
targets=()
for src in fuzz/*_fuzz.cpp; do
    t=$(basename "$src" _fuzz.cpp)
    if [ -z "$only" ] || [ "$t" = "$only" ]; then
        targets+=("$t")
    fi
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz/run.sh: no target \`$only'" >&2
    exit 2
fi
ninja -C "$build" -j "$jobs" "${targets[@]}" >/dev/null

# The harnesses write each input to a scratch file: memory, where there is some.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
logs="$build/fuzz-logs"
mkdir -p "$logs"

# Larger inputs where the format needs them.
max_len() {
    case "$1" in
        disk) echo 65536 ;;
        gcr) echo 7929 ;;
        snapshot|snapshot_drive|cartridge|psid) echo 131072 ;;
        *) echo 8192 ;;
    esac
}

run_one() {  # target
    local t=$1
    local work="$build/corpus/$t" findings="fuzz/findings/$t"
    mkdir -p "$work" "$findings" "fuzz/corpus/$t"
    local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len="$(max_len "$t")"
                -artifact_prefix="$findings/" -print_final_stats=1 -close_fd_mask=1)
    [ -n "$runs" ] && args+=(-runs="$runs")
    [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
    local before
    before=$(find "$findings" -type f | wc -l)
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/fuzz/$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1 || true
    local execs rate found
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logs/$t.log" | tail -n 1)
    found=$(($(find "$findings" -type f | wc -l) - before))
    if [ -z "$execs" ] || [ "$found" -gt 0 ]; then
        local what
        what=$(grep -m1 -E '^==[0-9]+==ERROR|SUMMARY|deadly signal|timeout|runtime error' \
               "$logs/$t.log" || true)
        echo "$t ${execs:-0} ${rate:-0} FINDING ${what:-see $logs/$t.log}"
        return 0
    fi
    echo "$t $execs $rate ok"
}
export -f run_one max_len
export build seconds runs logs

echo "Fuzzing ${#targets[@]} target(s) for ${seconds} s each, $jobs at once"
results=$(printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}')
printf '%-14s %12s %10s  %s\n' target executions exec/s result
status=0
while read -r t execs rate rest; do
    printf '%-14s %12s %10s  %s\n' "$t" "$execs" "$rate" "$rest"
    case "$rest" in FINDING*) status=1 ;; esac
done < <(sort <<<"$results")
if [ $status -ne 0 ]; then
    echo "Findings are under fuzz/findings/<target>/, the logs under $logs/." >&2
fi
exit $status
