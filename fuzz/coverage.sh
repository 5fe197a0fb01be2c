#!/usr/bin/env bash
# What the fuzz targets reach, as Markdown tables: per target, the edges
# libFuzzer counts (cov:) and the line coverage of the code the target is
# about and of all our libraries (from a build instrumented for llvm-cov,
# replaying the inputs once).
# Usage: coverage.sh FUZZ_BUILD COVERAGE_BUILD [CORPUS_ROOT] [RUN_DIR]
# Without RUN_DIR: the seed corpora alone, replayed once in the instrumented
# fuzz build for the edges. With RUN_DIR, a run of fuzz/run.sh: its
# executions, the edges its log ended with, its new inputs and failing
# ones, and the lines the seeds and its new inputs reach together.
# CORPUS_ROOT defaults to fuzz/corpus; give another (say an older commit's,
# from git worktree) to measure that one. Needs llvm-profdata and llvm-cov.
set -euo pipefail
fuzz_build=$(cd "$1" && pwd)
cov_build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(dirname "$here")
corpora=$(cd "${3:-$here/corpus}" && pwd)
run=${4:+$(cd "$4" && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files each target is about (a regex on the path below the source
# root); "all" is every library source of ours.
declare -A under_test=(
    [profile]='platform/profile/(config|config_doc|config_session)\.cpp'
    [storage_file]='platform/store/[a-z_]+\.cpp'
    [storage_reader]='platform/store/native_file\.cpp'
    [own_url]='platform/base/inet_url_object\.cpp|tasks/views/kelvane_view_file_impl\.cpp'
    [view_file]='tasks/views/(kelvane_view_file_impl|storage_stream_impl|storage_stream_handles_impl)\.cpp'
    [views_stream]='tasks/views/(kelvane_config_file_impl|storage_stream_impl|storage_stream_handles_impl|view_file_entry_impl)\.cpp'
    [copy_script]='tasks/copyfiles/[a-z_]+\.cpp'
    [view_paths]='tasks/views/migration_task_kelvaneviews_impl\.cpp|framework/sub_path\.cpp'
    [settings_paths]='tasks/settings/migration_task_paths_impl\.cpp|framework/sub_path\.cpp'
    [journal]='cli/journal/[a-z_]+\.cpp'
)
all='(platform(/[a-z]+)?|framework|host|tasks/[a-z]+)/[a-z_]+\.cpp'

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
print(f"{covered:,}/{total:,} ({100.0 * covered / total:.0f} %)" if total else "-")
PY
}

# The lines that the inputs in the given directories reach, as two cells.
measure() {
    local name=$1
    shift
    rm -f "$work"/*.profraw
    if ! (cd "$work" && LLVM_PROFILE_FILE="$work/$name-%p-%m.profraw" \
        "$cov_build/bin/fuzz_$name" -runs=0 "$@" >"$work/$name.log" 2>&1); then
        echo "coverage.sh: $name failed on its inputs in $cov_build:" >&2
        grep -m 3 -E 'fuzz assertion failed|ERROR: |runtime error' "$work/$name.log" >&2 || true
        echo "- | -"
        return
    fi
    llvm-profdata merge -sparse "$work"/*.profraw -o "$work/$name.profdata"
    llvm-cov export -summary-only -instr-profile="$work/$name.profdata" \
        "$cov_build/bin/fuzz_$name" "${objects[@]}" >"$work/$name.json" 2>"$work/llvm-cov.log"
    echo "$(lines "$work/$name.json" "${under_test[$name]:-$all}") | $(lines "$work/$name.json" "$all")"
}

thousands() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

if [ -z "$run" ]; then
    echo "| target | inputs | edges (cov:) | lines of the code under test | lines of all our libraries |"
    echo "|---|---:|---:|---:|---:|"
else
    echo "| target | executions | edges (cov:) | new inputs | failures | lines of the code under test | lines of all our libraries |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
fi
for fuzzer in "$fuzz_build"/bin/fuzz_*; do
    name=${fuzzer##*/fuzz_}
    corpus=$corpora/$name
    [ -d "$corpus" ] || continue
    if [ -z "$run" ]; then
        inputs=$(find "$corpus/" -type f | wc -l)
        edges=$(cd "$work" && "$fuzzer" -runs=0 "$corpus" 2>&1 |
            grep -o 'DONE *cov: [0-9]*' | grep -o '[0-9]*$' || true)
        echo "| \`$name\` | $(thousands "$inputs") | $(thousands "${edges:-0}") | $(measure "$name" "$corpus") |"
    else
        [ -d "$run/$name" ] || continue
        log=$run/$name/log
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
        new=$(find "$run/$name/new" -type f | wc -l)
        found=$(find "$run/$name" -maxdepth 1 -type f \
            \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
        echo "| \`$name\` | $(thousands "${runs:-0}") | $(thousands "${edges:-0}") | $(thousands "$new") | $found | $(measure "$name" "$corpus" "$run/$name/new") |"
    fi
done
