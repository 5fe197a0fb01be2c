#!/usr/bin/env bash
# make fuzz: runs every fuzz target for a few minutes each.
# Usage: run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
seconds=${2:-180}
here=$(cd "$(dirname "$0")" && pwd)
for fuzzer in "$build"/bin/fuzz_*; do
    name=${fuzzer##*/fuzz_}
    echo "== $name ($seconds s)"
    "$here/run_one.sh" "$fuzzer" "$here/corpus/$name" "$seconds"
done
