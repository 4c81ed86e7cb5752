#!/usr/bin/env bash
# Builds every fuzz target with clang + libFuzzer + ASan/UBSan in build/fuzz and runs each one
# for a given time, one after the other. The build runs at the lowest priority; the fuzzers do
# not, since a starved fuzzer overruns its 1 s wall-clock limit and reports a false time-out
# (run other heavy work at low priority meanwhile). Prints per target the runs,
# executions per second, peak memory, crashes/timeouts/OOMs and leaves the findings in
# build/fuzz/findings/<target>/ (the growing corpus in build/fuzz/corpus/<target>/; the seeds
# in fuzz/corpus/ are never written).
#
#   bench/fuzz/run.sh [seconds per target, default 60] [target ...]
#   (fuzzing runs as long as 10 minutes per target: bench/fuzz/run.sh 600)
#
# Reproduce a finding: build/fuzz/<target>_fuzz build/fuzz/findings/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${1:-60}
shift || true
all=(cube config image mcp manifest paths look cli_profile cli_output)
targets=("${@:-${all[@]}}")
build=$root/build/fuzz

if [[ ! -f $build/build.ninja ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DLUMIVANE_SANITIZE=ON -DLUMIVANE_FUZZ=ON \
        -DBUILD_TESTING=OFF >/dev/null
fi
# LUMIVANE_FUZZ_NO_BUILD=1 runs the targets as they are (e.g. while another build is running).
if [[ -z ${LUMIVANE_FUZZ_NO_BUILD:-} ]]; then
    nice -n 19 cmake --build "$build" -j 2 --target "${targets[@]/%/_fuzz}"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The embedded Python of the MCP service is never finalised; only its allocations are ignored.
export LSAN_OPTIONS=suppressions=$root/tests/fixtures/mcp/lsan.supp:print_suppressions=0
export LUMIVANE_TEST=1

printf '%-11s %8s %10s %9s %8s %7s %s\n' target seconds runs exec/s rss_mb faults result
status=0
for t in "${targets[@]}"; do
    corpus=$build/corpus/$t
    findings=$build/findings/$t
    mkdir -p "$corpus" "$findings"
    log=$build/findings/$t.log
    set +e
    # A single input slower than 1 s counts as a hang (-timeout=1 reports it as a finding).
    (cd "$findings" && "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=4096 \
        -max_len=65536 -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$t") >"$log" 2>&1
    rc=$?
    set -e
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    rss=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    faults=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
    result=ok
    if [[ $rc -ne 0 || $faults -ne 0 ]]; then
        result="FAULT (exit $rc, see $log)"
        status=1
    fi
    printf '%-11s %8s %10s %9s %8s %7s %s\n' "$t" "$seconds" "${runs:-?}" "${speed:-?}" "${rss:-?}" "$faults" "$result"
done
exit $status
