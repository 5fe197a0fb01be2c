#!/usr/bin/env bash
# The 32-bit build beside the 64-bit one: the plug-in is an ELF32 i386
# library exporting exactly the 64-bit library's names, and both builds'
# tammig write the same sample installation and make the same migration of
# it (reports, byte counts, the target installation's files), the paths of
# the two builds and the journal's time stamps aside.
# Usage: compare_builds.sh BUILD64 BUILD32
set -uo pipefail

b64=$(cd "$1" && pwd) || exit 1
b32=$(cd "$2" && pwd) || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/tam-builds-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
out=$work/out  # what the checks write, beside the installations
mkdir "$out"

passed=0
failed=0
check() {
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok    $name"
    else
        failed=$((failed + 1))
        echo "FAIL  $name"
    fi
}

# --- the libraries -----------------------------------------------------------

elf_is() {  # LIB CLASS MACHINE
    local header
    header=$(readelf -h "$1") || return 1
    grep -Eq "Class: +$2\$" <<<"$header" && grep -Eq "Machine: +$3\$" <<<"$header" ||
        { echo "$1:"; grep -E 'Class|Machine' <<<"$header"; return 1; }
}

exported_names() {
    nm -D --defined-only "$1" | awk '{print $3}' | c++filt | LC_ALL=C sort -u
}

# Our own functions, with the integer types that change their names with
# the ABI (size_t, int64_t, time_t) as one name. The standard library's
# instantiations that a library exports depend on what the compiler inlined.
own_functions() {
    grep -Ev '^(std|__gnu_cxx)::' |
        sed -E -e 's/\b(unsigned (long long|long|int))\b/<unsigned>/g' \
            -e 's/\b(long long|long|int)\b/<signed>/g' | LC_ALL=C sort -u
}

same_exports() {  # LIB [FILTER]
    local filter=${2:-cat}
    exported_names "$b64/lib/$1" | $filter >"$out/exports.64"
    exported_names "$b32/lib/$1" | $filter >"$out/exports.32"
    [ -s "$out/exports.32" ] || { echo "$1 exports nothing"; return 1; }
    diff "$out/exports.64" "$out/exports.32" >"$out/exports.diff" ||
        { echo "names of $1 (< 64-bit, > 32-bit):"; cat "$out/exports.diff"; return 1; }
}

for lib in libtammigplugin.so libtamplatform.so libtamstore.so; do
    check "$lib of the 64-bit build is ELF64 x86-64" \
        elf_is "$b64/lib/$lib" ELF64 "Advanced Micro Devices X86-64"
    check "$lib of the 32-bit build is ELF32 i386" elf_is "$b32/lib/$lib" ELF32 "Intel 80386"
done
# What a host binds is the same, name for name.
check "the plug-in exports exactly the same names in both builds" same_exports libtammigplugin.so
# The libraries tammig and the plug-in share are built from the same tree.
check "the runtime library exports the same functions in both builds" \
    same_exports libtamplatform.so own_functions
check "the storage library exports the same names in both builds" same_exports libtamstore.so
check "tammig of the 32-bit build is ELF32 i386" elf_is "$b32/bin/tammig" ELF32 "Intel 80386"

# --- the same runs -----------------------------------------------------------

# As root, tammig acts for the target's owner only when told to.
owner=()
[ "$(id -u)" -eq 0 ] && owner=(--owner root)

# The builds' own paths and the journal's time stamps, which differ by
# design, as placeholders.
masked() {
    local longer=$b64 shorter=$b32
    [ ${#b32} -gt ${#b64} ] && longer=$b32 shorter=$b64
    sed -E -e "s#$longer#<build>#g" -e "s#$shorter#<build>#g" \
        -e 's#[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}(_[0-9]+)?\.jsonl#<time>.jsonl#g' \
        -e 's#"(started|finished)": *"[^"]*"#"\1": "<time>"#g' "$1"
}

# Every file below a directory, with its size and content digest; the
# journal, whose records carry times, is left out.
tree_of() {
    (cd "$1" && find . -path '*/user/.migration' -prune -o -type f -printf '%p %s\n' |
        LC_ALL=C sort | while read -r path size; do
            echo "$path $size $(sha256sum <"$path" | cut -d' ' -f1)"
        done)
}

same_output() {  # NAME
    diff <(masked "$out/$1.64") <(masked "$out/$1.32") >"$out/$1.diff" ||
        { echo "$1 (< 64-bit, > 32-bit):"; head -40 "$out/$1.diff"; return 1; }
}

run_both() {  # NAME COMMAND...: the command with each build's tammig, from a clean slate
    local name=$1 bits
    shift
    for bits in 64 32; do
        rm -rf "$work/demo" "$work/new" && mkdir -p "$work/new"
        local tammig="$b64/bin/tammig"
        [ $bits = 32 ] && tammig="$b32/bin/tammig"
        "$tammig" "$@" >"$out/$name.$bits" 2>"$out/$name.$bits.err" ||
            { echo "$name with the $bits-bit tammig failed:"; cat "$out/$name.$bits.err"; return 1; }
        [ -d "$work/new/user" ] && tree_of "$work/new" >"$out/$name.tree.$bits"
        [ -d "$work/demo" ] && tree_of "$work/demo" >"$out/$name.tree.$bits"
    done
    return 0
}

same_sample() {
    for bits in 64 32; do
        rm -rf "$work/old" "$work/shared"
        local tammig="$b64/bin/tammig"
        [ $bits = 32 ] && tammig="$b32/bin/tammig"
        "$tammig" sample "$work/old" --files 300 --views 9 --outside-views "$work/shared" \
            >/dev/null || return 1
        { tree_of "$work/old" && tree_of "$work/shared"; } >"$out/sample.$bits"
    done
    same_output sample
}

same_migration() {
    run_both migrate migrate --source "$work/old" --target "$work/new" --json "${owner[@]}" || return 1
    grep -q '"executed": true' "$out/migrate.64" || { echo "no migration ran"; return 1; }
    same_output migrate && same_output migrate.tree
}

same_demo() {
    run_both demo demo --keep "$work/demo" || return 1
    same_output demo && same_output demo.tree
}

# Dated after January 2038, where a 32-bit time_t ends: the same migration,
# and the 32-bit tammig takes it back whole.
same_after_2038() {
    find "$work/old" "$work/shared" -exec touch -d '2040-03-15 12:00:00 UTC' {} + || return 1
    run_both migrate-2040 migrate --source "$work/old" --target "$work/new" --json \
        "${owner[@]}" || return 1
    same_output migrate-2040 && same_output migrate-2040.tree || return 1
    "$b32/bin/tammig" undo --target "$work/new" "${owner[@]}" >"$out/undo-2040" 2>&1 ||
        { echo "undo with the 32-bit tammig failed:"; cat "$out/undo-2040"; return 1; }
    [ -z "$(ls -A "$work/new")" ] || { echo "left after undo:"; ls -A "$work/new"; return 1; }
}

check "both builds write the same sample installation" same_sample
check "both builds migrate it alike: the JSON report and the target's files" same_migration
check "both builds' demos report alike and leave the same files" same_demo
check "both builds migrate files dated 2040 alike; the 32-bit undo takes it back" same_after_2038

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
