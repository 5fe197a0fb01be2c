#!/usr/bin/env bash
# What the seed corpora reach: per fuzz target, the edges libFuzzer counts
# (cov:, from the instrumented fuzz build replaying the corpus once) and the
# line coverage of the code the target is about (from a build instrumented
# for llvm-cov, replaying the same corpus), as a Markdown table.
# Usage: coverage.sh FUZZ_BUILD COVERAGE_BUILD [CORPUS_ROOT]
# CORPUS_ROOT defaults to fuzz/corpus; give another (say an older commit's,
# from git worktree) to measure that one. Needs llvm-profdata and llvm-cov.
set -euo pipefail
fuzz_build=$(cd "$1" && pwd)
cov_build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(dirname "$here")
corpora=$(cd "${3:-$here/corpus}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files each target is about; "all" is every library source of ours.
declare -A under_test=(
    [profile]='platform/config(_doc|_session)?\.cpp'
    [storage_file]='platform/store/[a-z_]+\.cpp'
    [own_url]='platform/inet_url_object\.cpp|tasks/views/kelvane_view_file_impl\.cpp'
    [view_file]='tasks/views/(kelvane_view_file_impl|storage_stream_impl|storage_stream_handles_impl)\.cpp'
    [views_stream]='tasks/views/(kelvane_config_file_impl|storage_stream_impl|storage_stream_handles_impl|view_file_entry_impl)\.cpp'
    [copy_script]='tasks/copyfiles/[a-z_]+\.cpp'
)
all='(platform|platform/store|framework|host|tasks/[a-z]+)/[a-z_]+\.cpp'

objects=()
for lib in "$cov_build"/lib/*.so; do objects+=(-object "$lib"); done

# Lines covered / lines, over the files of $2 (a regex on the path below the
# source root), from llvm-cov's JSON summary in $1.
lines() {
    python3 - "$1" "$2" "$source_root/" <<'PY'
import json, re, sys
data = json.load(open(sys.argv[1]))
pattern, root = re.compile(sys.argv[2] + r'$'), sys.argv[3]
covered = total = 0
for f in data['data'][0]['files']:
    name = f['filename']
    if name.startswith(root) and pattern.fullmatch(name[len(root):]):
        covered += f['summary']['lines']['covered']
        total += f['summary']['lines']['count']
print(f"{covered}/{total} ({100.0 * covered / total:.0f} %)" if total else "-")
PY
}

echo "| target | inputs | edges (cov:) | lines of the code under test | lines of all our libraries |"
echo "|---|---:|---:|---:|---:|"
for name in storage_file own_url profile view_file views_stream copy_script; do
    corpus=$corpora/$name
    [ -d "$corpus" ] || continue
    inputs=$(find "$corpus" -type f | wc -l)
    edges=$(cd "$work" && "$fuzz_build/bin/fuzz_$name" -runs=0 "$corpus" 2>&1 |
        grep -o 'DONE *cov: [0-9]*' | grep -o '[0-9]*$' || true)
    rm -f "$work"/*.profraw
    (cd "$work" && LLVM_PROFILE_FILE="$work/$name-%p-%m.profraw" \
        "$cov_build/bin/fuzz_$name" -runs=0 "$corpus" >/dev/null 2>&1)
    llvm-profdata merge -sparse "$work"/*.profraw -o "$work/$name.profdata"
    llvm-cov export -summary-only -instr-profile="$work/$name.profdata" \
        "$cov_build/bin/fuzz_$name" "${objects[@]}" >"$work/$name.json" 2>"$work/llvm-cov.log"
    echo "| \`$name\` | $inputs | ${edges:-?} | $(lines "$work/$name.json" "${under_test[$name]}") | $(lines "$work/$name.json" "$all") |"
done
