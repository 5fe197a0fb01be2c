#!/usr/bin/env bash
# The fuzzing tables of docs/robustness.md, made in one go: every fuzz
# target runs for SECONDS (fuzz/run.sh; FUZZ_JOBS and FUZZ_TARGETS as
# there), then fuzz/coverage.sh measures the seed corpora and the run (its
# executions, edges, new and failing inputs, and the lines the seeds and the
# new inputs reach). Prints both tables in Markdown, and the storage_reader
# target's count of the files its reader took.
# Usage: report.sh FUZZ_BUILD COVERAGE_BUILD [SECONDS] [KEEP_DIR]
# (make fuzz-report FUZZ_SECONDS=3600 builds both and runs this.)
set -euo pipefail
fuzz_build=$1
cov_build=$2
seconds=${3:-180}
keep=${4:-$fuzz_build/fuzz-runs/$(date -u +%Y%m%dT%H%M%SZ)}
here=$(cd "$(dirname "$0")" && pwd)
status=0
"$here/run.sh" "$fuzz_build" "$seconds" "$keep" >&2 || status=$?
echo "The seed corpora, replayed once:"
echo
"$here/coverage.sh" "$fuzz_build" "$cov_build"
echo
echo "$seconds seconds of each target:"
echo
"$here/coverage.sh" "$fuzz_build" "$cov_build" "$here/corpus" "$keep"
if [ -f "$keep/storage_reader/log" ]; then
    echo
    grep '^storage_reader: ' "$keep/storage_reader/log" | tail -n 1
fi
exit "$status"
