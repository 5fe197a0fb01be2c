#!/usr/bin/env bash
# The plug-in exports exactly the names a host binds, and nothing else.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | LC_ALL=C sort -u)
if ! diff <(LC_ALL=C sort -u "$expected") <(echo "$actual"); then
    echo "exported symbols of $lib differ from $expected (< expected, > actual)"
    exit 1
fi
echo "1 passed, 0 failed"
