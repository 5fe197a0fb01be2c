#!/usr/bin/env bash
# make fuzz: runs every fuzz target, one process each, for SECONDS (three
# minutes unless given), and sums up what each did.
# Usage: run.sh BUILD_DIR [SECONDS] [KEEP_DIR]
# Each target's new inputs, log and failing inputs stay in KEEP_DIR/NAME
# (BUILD_DIR/fuzz-runs/DATE unless given); fuzz/grow.sh merges the new
# inputs into the seed corpora. All targets run at once, unless FUZZ_JOBS
# says how many may (the others wait their turn); FUZZ_TARGETS, a list of
# names, runs only those.
set -euo pipefail
build=$1
seconds=${2:-180}
keep=${3:-$build/fuzz-runs/$(date -u +%Y%m%dT%H%M%SZ)}
here=$(cd "$(dirname "$0")" && pwd)
most=${FUZZ_JOBS:-0}
only=${FUZZ_TARGETS:-}
mkdir -p "$keep"
echo "fuzzing for $seconds s each; logs and new inputs in $keep"
names=()
for fuzzer in "$build"/bin/fuzz_*; do
    name=${fuzzer##*/fuzz_}
    if [ -n "$only" ] && [[ " $only " != *" $name "* ]]; then continue; fi
    if [ "$most" -gt 0 ]; then
        while [ "$(jobs -rp | wc -l)" -ge "$most" ]; do wait -n || true; done
    fi
    mkdir -p "$keep/$name"
    (
        status=0
        "$here/run_one.sh" "$fuzzer" "$here/corpus/$name" "$seconds" "$keep/$name" || status=$?
        echo "$status" >"$keep/$name/status"
    ) &
    names+=("$name")
done
wait
failed=0
printf '%-16s %14s %8s %8s %s\n' target executions edges inputs failures
for name in "${names[@]}"; do
    status=$(cat "$keep/$name/status" 2>/dev/null || echo 1)
    log=$keep/$name/log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    inputs=$(find "$keep/$name/new" -type f | wc -l)
    found=$(find "$keep/$name" -maxdepth 1 -type f \
        \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    printf '%-16s %14s %8s %8s %s\n' "$name" "${runs:-?}" "${edges:-?}" "$inputs" "$found"
    if [ "$status" -ne 0 ]; then
        failed=1
        echo "  $name failed (exit $status): $log" >&2
    fi
done
exit "$failed"
