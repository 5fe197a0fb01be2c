#!/usr/bin/env bash
# Runs one fuzz target over its seed corpus, then fuzzes for a while.
# Usage: run_one.sh FUZZER CORPUS_DIR SECONDS
# New inputs go to a scratch directory, so the seed corpus stays as it is.
set -euo pipefail
fuzzer=$1
corpus=$2
seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$scratch" "$corpus" 2>&1 | tail -n 5
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$status"
