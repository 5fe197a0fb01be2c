#!/usr/bin/env bash
# Runs one fuzz target over its seed corpus, then fuzzes for a while.
# Usage: run_one.sh FUZZER CORPUS_DIR SECONDS [KEEP_DIR]
# New inputs go to a scratch directory, so the seed corpus stays as it is.
# With KEEP_DIR they go to KEEP_DIR/new instead and stay there, with the
# whole log (KEEP_DIR/log) and any failing input (KEEP_DIR/crash-*, ...),
# for fuzz/grow.sh to merge into the seeds. A dictionary in
# fuzz/dict/NAME.dict (NAME the corpus directory's) is used, and the
# options in fuzz/options/NAME.
set -euo pipefail
fuzzer=$1
corpus=$2
seconds=$3
keep=${4:-}
# The fuzzer runs in a directory of its own, where it leaves what it finds.
fuzzer=$(cd "$(dirname "$fuzzer")" && pwd)/$(basename "$fuzzer")
corpus=$(cd "$corpus" && pwd)
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048)
# A target's dictionary, where it has one, names what the fuzzer would
# otherwise have to stumble on: URL schemes, the fixture's file names.
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$corpus")
dict=$here/dict/$name.dict
[ -f "$dict" ] && options+=(-dict="$dict")
# And its own options, one a line (-max_len for inputs larger than the
# largest seed would allow).
if [ -f "$here/options/$name" ]; then
    while read -r option; do [ -n "$option" ] && options+=("$option"); done <"$here/options/$name"
fi
# The targets write their fixtures below TMPDIR and the runtime syncs every
# file it saves; on a memory file system those syncs cost nothing (the
# profile target runs some forty times faster, copy_script three times).
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
if [ -z "$keep" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    cd "$scratch"
    status=0
    "$fuzzer" "${options[@]}" -print_final_stats=0 "$scratch" "$corpus" >"$scratch/log" 2>&1 ||
        status=$?
    # What failed (a target's assertion, a sanitizer's report), then the input.
    [ "$status" -eq 0 ] ||
        grep -m 3 -E 'fuzz assertion failed|ERROR: |runtime error|SUMMARY: ' "$scratch/log" || true
    tail -n 5 "$scratch/log"
    [ "$status" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
    exit "$status"
fi
mkdir -p "$keep/new"
keep=$(cd "$keep" && pwd)
cd "$keep"
"$fuzzer" "${options[@]}" -print_final_stats=1 -artifact_prefix="$keep/" \
    "$keep/new" "$corpus" >"$keep/log" 2>&1
