#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the Debian package that `make deb` built.
#
#   deb-test.sh PACKAGE.deb            changes nothing on the machine: the
#       package's fields and contents, lintian, a simulated apt install, and
#       tammig run from the package unpacked into a scratch root
#   deb-test.sh --install PACKAGE.deb  installs the package for real, runs
#       tammig from the installed paths and removes the package again, with
#       whatever apt installed along with it
set -euo pipefail

install=no
if [ "${1:-}" = "--install" ]; then
    install=yes
    shift
fi
[ $# -eq 1 ] || { echo "usage: deb-test.sh [--install] PACKAGE.deb" >&2; exit 2; }
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)

failures=0
fail() {
    echo "deb-test: FAILED: $*"
    failures=$((failures + 1))
}
pass() { echo "deb-test: ok: $*"; }
# check TEXT NEEDLE WHAT: TEXT holds the line NEEDLE, whole.
check_line() {
    if grep -qxF -- "$2" <<<"$1"; then pass "$3"; else fail "$3: no line \"$2\" in:"$'\n'"$1"; fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
scratch=$(realpath "$scratch")

version=$(sed -n 's/^project(tammig VERSION \([^ ]*\).*/\1/p' "$here/CMakeLists.txt")
# The package's architecture: the machine's, or TAMMIG_DEB_ARCH's (i386 for
# the package of the 32-bit build).
arch=${TAMMIG_DEB_ARCH:-$(dpkg --print-architecture)}
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
private="usr/lib/$triplet/tammig"

# run_tammig ROOT: tammig as installed under ROOT (/ or a scratch root) shows
# its version and its manual page, and migrates the demo with the plug-in and
# the copy script of that same installation.
run_tammig() {
    local root=$1 prefix=${1%/}
    local tammig="$prefix/usr/bin/tammig"
    local out
    out=$("$tammig" --version 2>&1) || fail "tammig --version exits with $?"
    check_line "$out" "tammig $version" "tammig --version under $root"

    # Every library of ours comes from this installation, none from elsewhere.
    out=$(LD_TRACE_LOADED_OBJECTS=1 "$tammig" 2>&1)
    local lib loaded
    for lib in libtamplatform.so libtamstore.so libtamos.so; do
        loaded=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" {print $3}' <<<"$out")
        if [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$prefix/$private/$lib" ]; then
            pass "$lib is loaded from $root$private"
        else
            fail "$lib is not loaded from $root$private:"$'\n'"$out"
        fi
    done

    local demo="$scratch/demo-${root//\//_}"
    out=$("$tammig" demo --keep "$demo" 2>&1) || fail "tammig demo under $root exits with $?:"$'\n'"$out"
    check_line "$out" "Plug-in:      $prefix/$private/libtammigplugin.so" "demo uses the plug-in under $root"
    check_line "$out" "Copy script:  $prefix/usr/share/tammig/copyscript.ini" "demo uses the copy script under $root"
    if grep -q '^Done: [1-9][0-9]* files' <<<"$out" && [ -f "$demo/new-installation/user/tamlynerc" ]; then
        pass "demo under $root migrated files and the profile"
    else
        fail "demo under $root migrated nothing:"$'\n'"$out"
    fi

    local page
    if [ "$root" = / ]; then
        page=$(man -w tammig 2>&1) || true
        check_line "$page" "/usr/share/man/man1/tammig.1.gz" "man finds the installed page"
    else
        page="$prefix/usr/share/man/man1/tammig.1.gz"
    fi
    out=$(MANPAGER=cat MANWIDTH=80 man -l "$page" 2>&1) || fail "man -l $page exits with $?"
    if grep -q "tammig - carry a user's data" <<<"$out" && grep -q '^SYNOPSIS' <<<"$out"; then
        pass "man -l shows the page under $root"
    else
        fail "man -l $page shows no manual page:"$'\n'"$out"
    fi
    # Dated by the changelog's newest entry, whatever the page's source says.
    local dated
    dated=$(date -u -d "$(dpkg-parsechangelog -l "$here/debian/changelog" -S Date)" +%Y-%m-%d)
    if [ "$(tail -n 1 <<<"$out" | awk '{print $(NF-1)}')" = "$dated" ]; then
        pass "the manual page under $root is dated $dated, as debian/changelog"
    else
        fail "the manual page under $root is not dated $dated:"$'\n'"$(tail -n 1 <<<"$out")"
    fi
    # ENVIRONMENT names every variable tammig reads.
    local variable
    for variable in $(grep -rhoE 'getenv\("[A-Z_]+"\)' --include='*.cpp' --exclude-dir=tests "$here/cli" "$here/platform" |
        sed 's/getenv("\(.*\)")/\1/' | sort -u); do
        if sed -n '/^ENVIRONMENT/,/^FILES/p' <<<"$out" | grep -qw "$variable"; then
            pass "ENVIRONMENT names $variable"
        else
            fail "ENVIRONMENT does not name $variable"
        fi
    done
    # The manual page points to the documents the package holds.
    for doc in tammig.md copy-script.md; do
        if [ -f "$prefix/usr/share/doc/tammig/$doc.gz" ] && grep -q "copy-script.md" <<<"$out" &&
            grep -q "/usr/share/doc/tammig/" <<<"$out"; then
            pass "$doc is in /usr/share/doc/tammig under $root, where the manual page points"
        else
            fail "$doc is not in $prefix/usr/share/doc/tammig, or the manual page points elsewhere"
        fi
    done
    # The bash completion as installed completes commands and options.
    local completion="$prefix/usr/share/bash-completion/completions/tammig"
    out=$(bash --norc --noprofile -c '
        source "$1" || exit 1
        complete -p tammig || exit 1
        words() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tammig; echo "${COMPREPLY[*]}"; }
        echo "mi: $(words tammig mi)"
        echo "so: $(words tammig migrate --so)"
        echo "undo: $(words tammig undo --a)"' completion "$completion" 2>&1) || true
    check_line "$out" "complete -F _tammig tammig" "the bash completion under $root registers for tammig"
    check_line "$out" "mi: migrate" "bash completes \"tammig mi\" to migrate"
    check_line "$out" "so: --source --source-version" "bash completes \"tammig migrate --so\" to --source and --source-version"
    check_line "$out" "undo: --all" "bash completes \"tammig undo --a\" to --all"
}

if [ "$install" = yes ]; then
    if dpkg-query -W -f='${Status}' tammig 2>/dev/null | grep -q "ok installed"; then
        echo "deb-test: tammig is installed already; this test installs and removes it," \
            "so remove it first (apt remove tammig)" >&2
        exit 2
    fi
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    dpkg-query -W -f='${Package}\n' | sort >"$scratch/before"
    # Whatever the install brought is taken away again, even when a check
    # fails or the test is interrupted.
    removed=no
    remove() {
        [ "$removed" = no ] || return 0
        removed=yes
        dpkg-query -W -f='${Package}\n' | sort >"$scratch/after"
        mapfile -t added < <(comm -13 "$scratch/before" "$scratch/after")
        if [ ${#added[@]} -gt 0 ]; then
            echo "deb-test: removing ${added[*]}"
            $sudo apt-get purge -y -qq "${added[@]}" >/dev/null
        fi
    }
    trap 'remove; rm -rf "$scratch"' EXIT
    $sudo apt-get install -y -qq "$deb" >"$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log"; fail "apt-get install $deb"; exit 1; }
    check_line "$(command -v tammig)" "/usr/bin/tammig" "tammig is on the PATH as /usr/bin/tammig"
    run_tammig /
    remove
    for gone in /usr/bin/tammig "/$private" /usr/share/tammig /usr/share/man/man1/tammig.1.gz; do
        if [ -e "$gone" ]; then fail "$gone is left after the removal"; else pass "$gone is gone"; fi
    done
else
    # The fields: name, version and architecture as the build says, and the
    # libraries it runs with declared.
    info=$(dpkg-deb -I "$deb")
    [ "$(basename "$deb")" = "tammig_${version}_${arch}.deb" ] && pass "file name $(basename "$deb")" ||
        fail "file name $(basename "$deb"), not tammig_${version}_${arch}.deb"
    check_line "$(dpkg-deb -f "$deb" Package Version Architecture)" "Version: $version" "version $version"
    depends=$(dpkg-deb -f "$deb" Depends)
    names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
    for dep in libc6 libstdc++6 libsqlite3-0 liburiparser1 libxxhash0 libssl3; do
        if grep -qxF "$dep" <<<"$names"; then pass "depends on $dep"; else fail "no $dep in Depends: $depends"; fi
    done
    grep -q '^ Description: ' <<<"$info" || fail "no description in:"$'\n'"$info"

    # The contents: everything under /usr, owned by root, our libraries in
    # their private folder and nowhere else.
    contents=$(dpkg-deb -c "$deb")
    files=$(awk '{print $6}' <<<"$contents" | sed 's|^\./||; /\/$/d; /^$/d' | sort)
    expected=$(sort <<EOF
usr/bin/tammig
$private/libtammigplugin.so
$private/libtamos.so
$private/libtamplatform.so
$private/libtamstore.so
usr/share/bash-completion/completions/tammig
usr/share/doc/tammig/changelog.gz
usr/share/doc/tammig/copy-script.md.gz
usr/share/doc/tammig/copyright
usr/share/doc/tammig/tammig.md.gz
usr/share/man/man1/tammig.1.gz
usr/share/tammig/copyscript.ini
usr/share/tammig/tammig.schema.json
usr/share/lintian/overrides/tammig
EOF
    )
    expected=$(sed '/^$/d' <<<"$expected")
    if [ "$files" = "$expected" ]; then pass "the package holds exactly the expected files"; else
        fail "the package's files differ from the expected ones:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
    fi
    others=$(awk '$2 != "root/root"' <<<"$contents")
    [ -z "$others" ] && pass "every file is owned by root" || fail "not owned by root:"$'\n'"$others"

    # lintian, at every level it has: not a word.
    rc=0
    said=$(lintian --pedantic --display-info --display-experimental "$deb" 2>"$scratch/lintian.err") || rc=$?
    if [ "$rc" -eq 0 ] && [ -z "$said" ]; then pass "lintian has nothing to say"; else
        fail "lintian exits with $rc and says:"$'\n'"$said"$'\n'"$(cat "$scratch/lintian.err")"
    fi

    # apt can resolve what it depends on, without installing anything.
    out=$(apt-get install -s "$deb" 2>&1) || fail "apt-get install -s exits with $?:"$'\n'"$out"
    if grep -qE '^Inst tammig(:[a-z0-9]+)? |^tammig(:[a-z0-9]+)? is already the newest version' <<<"$out"; then
        pass "apt-get install -s resolves the package"
    else
        fail "apt-get install -s installs no tammig:"$'\n'"$out"
    fi

    # The package unpacked anywhere runs from there: every path is relative.
    root="$scratch/root"
    dpkg -x "$deb" "$root"
    # Each binary searches only its own folder or tammig's private one, and
    # was linked with relocations read-only and bound at load time.
    for elf in "$root/usr/bin/tammig" "$root/$private"/*.so; do
        name=$(basename "$elf")
        want='$ORIGIN'
        [ "$name" = tammig ] && want="\$ORIGIN/../lib/$triplet/tammig"
        dynamic=$(readelf -d "$elf")
        if grep -qF "Library runpath: [$want]" <<<"$dynamic" && ! grep -q '(RPATH)' <<<"$dynamic"; then
            pass "$name's RUNPATH is $want"
        else
            fail "$name's search path is not $want:"$'\n'"$dynamic"
        fi
        if grep -q 'BIND_NOW' <<<"$dynamic" && readelf -lW "$elf" | grep -q GNU_RELRO; then
            pass "$name is linked with relro and bindnow"
        else
            fail "$name lacks relro or bindnow"
        fi
    done
    run_tammig "$root/"
fi

if [ "$failures" -ne 0 ]; then
    echo "deb-test: $failures check(s) failed" >&2
    exit 1
fi
echo "deb-test: every check passed"
