#!/usr/bin/env bash
# Merges what a fuzz run found into the seed corpora: each target keeps its
# seeds and takes, of the new inputs, only those that reach coverage the
# seeds do not (libFuzzer's -merge=1, which also prefers the smaller input).
# Usage: grow.sh BUILD_DIR KEEP_DIR   (KEEP_DIR as fuzz/run.sh left it)
set -euo pipefail
build=$(cd "$1" && pwd)
keep=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for dir in "$keep"/*/new; do
    name=$(basename "$(dirname "$dir")")
    fuzzer=$build/bin/fuzz_$name
    [ -x "$fuzzer" ] || continue
    before=$(find "$here/corpus/$name" -type f | wc -l)
    options=()
    if [ -f "$here/options/$name" ]; then
        while read -r option; do [ -n "$option" ] && options+=("$option"); done <"$here/options/$name"
    fi
    (cd "$(dirname "$dir")" &&
        "$fuzzer" -merge=1 -timeout=10 -rss_limit_mb=2048 "${options[@]}" "$here/corpus/$name" \
            "$dir" >merge.log 2>&1)
    after=$(find "$here/corpus/$name" -type f | wc -l)
    echo "$name: $before seeds, $((after - before)) added"
done
