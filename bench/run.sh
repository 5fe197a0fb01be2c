#!/usr/bin/env bash
# The migration measured against the tools a person would use instead
# (du -sb, cp -a, cp), on the same trees, side by side. Usage:
#
#   bench/run.sh BUILD_DIR        (make bench builds BUILD_DIR first)
#
# Every pair is run BENCH_RUNS times (7; the 100,000-file pairs
# BENCH_RUNS_LARGE times, 5) after a warm-up run of each side, which also
# fills the page cache, the two sides taking turns to go first. A figure is
# the median of its runs; a ratio is the median of the ratios of the runs
# made one after the other, because the machine is shared and absolute times
# drift. The trees go into a scratch directory under $TMPDIR (or /tmp),
# removed at the end; BENCH_KEEP=1 keeps it. BENCH_SKIP_LARGE=1 leaves out
# the 100,000-file tree (about 1.9 GB, written and copied several times);
# BENCH_ONLY="copy20k views" (any of copy20k copy100k views profiles) runs
# only those groups of pairs.
#
# Execute mode runs "tammig migrate --no-journal": cp keeps no record to undo
# the copy with either; one more pair shows what tammig's undo journal
# (a SHA-256 of every file written) adds.
#
# The table is printed and written to BUILD_DIR/bench-results.md.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: bench/run.sh BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
BIN=$BUILD/bin
TAMMIG=$BIN/tammig
# As root, tammig acts as the target's owner and refuses a target of root's
# own without --owner; the scratch targets here are the runner's own.
AS_OWNER=()
if [ "$(id -u)" -eq 0 ]; then AS_OWNER=(--owner root); fi
TIME=$BIN/bench_time
for tool in "$TAMMIG" "$TIME" "$BIN/make_views" "$BIN/plugin_driver"; do
    [ -x "$tool" ] || { echo "bench: $tool is missing; build with -DTAM_BENCH=ON" >&2; exit 2; }
done
PLUGIN=$BUILD/lib/libtammigplugin.so
RUNS=${BENCH_RUNS:-7}
RUNS_LARGE=${BENCH_RUNS_LARGE:-5}

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/tam-bench.XXXXXX")
cleanup() {
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
        echo "bench: trees kept in $SCRATCH" >&2
    else
        rm -rf "$SCRATCH"
    fi
}
trap cleanup EXIT
RESULTS=$SCRATCH/results
: >"$RESULTS"

say() { echo "bench: $*" >&2; }

# The median of the numbers on stdin.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
largest() { sort -g | tail -n 1; }

# pair NAME RUNS TARGET OURS_PREP OURS THEIRS_PREP THEIRS CASE OURS_TEXT THEIRS_TEXT
# OURS and THEIRS are shell functions that print "seconds peak-KiB" (they
# call bench_time); the PREP functions put the target back as it was and are
# not timed. TARGET is the largest ratio that passes ("-" for none).
pair() {
    local name=$1 runs=$2 target=$3 ours_prep=$4 ours=$5 theirs_prep=$6 theirs=$7
    local text="$8|$9|${10}"
    local log=$SCRATCH/$name.runs
    : >"$log"
    say "$name: warm-up"
    $ours_prep; $ours >/dev/null
    $theirs_prep; $theirs >/dev/null
    local i a b
    for ((i = 1; i <= runs; ++i)); do
        if ((i % 2)); then
            $ours_prep; a=$($ours)
            $theirs_prep; b=$($theirs)
        else
            $theirs_prep; b=$($theirs)
            $ours_prep; a=$($ours)
        fi
        echo "$a $b" >>"$log"
        say "$name: run $i/$runs: ours ${a%% *} s, against ${b%% *} s"
    done
    local ours_s theirs_s ratio ours_kib
    ours_s=$(cut -d' ' -f1 "$log" | median)
    theirs_s=$(cut -d' ' -f3 "$log" | median)
    ratio=$(awk '{ print $1 / $3 }' "$log" | median)
    ours_kib=$(cut -d' ' -f2 "$log" | largest)
    echo "$name|$ours_s|$theirs_s|$ratio|$target|$ours_kib|$text" >>"$RESULTS"
}

timed() { "$TIME" "$@"; }

# --- The trees ---------------------------------------------------------

SCRIPT_WORK=$SCRATCH/work.ini   # one directory-key entry
SCRIPT_EMPTY=$SCRATCH/empty.ini # no entry: the other tasks alone
printf '[CopyFileTask]\nwork/=work/\n' >"$SCRIPT_WORK"
printf '[CopyFileTask]\n' >"$SCRIPT_EMPTY"

make_sample() { # DIR FILES
    say "writing a sample installation with $2 files"
    "$TAMMIG" sample "$1" --files "$2" --views 0 >/dev/null
}

# Two profiles of LINES lines: the old installation's, with the groups the
# migration reads at its head, and the new installation's, kept as
# tamlynerc.pristine to be put back before every run. The 20-line pair holds
# the same entries that matter; the large one adds filler groups.
make_profiles() { # DIR LINES
    local dir=$1 lines=$2
    mkdir -p "$dir/old" "$dir/new/user"
    {
        cat <<'EOF'
[User]
User-Id=jdoe
User-Name=Doe
User-FirstName=Jane
User-Company=Example Shipping Ltd
[Directories]
Work-Path=$(inst)/work;/home/jane/Documents
Template-Path=$(inst)/template;/srv/shared/templates
Backup-Path=$(inst)/backup
Download-Dir=/home/jane/Downloads
[INet]
ProxyName=proxy.example.org
ProxyPort=3128
SMTPServer=smtp.example.org
POPServer=pop.example.org
MailUserName=jdoe
MailPassword=s3cret
[Common]
AddressBookFields=FIRSTNAME:Vorname;LASTNAME:Name
EOF
        awk -v n=$((lines - 19)) 'BEGIN { for (i = 0; i < n; ++i)
            if (i % 50 == 0) print "[History-" int(i / 50) "]";
            else print "Entry-" i "=/home/jane/Documents/letters/letter-" i ".sdw" }'
    } >"$dir/old/tamlynerc"
    {
        cat <<'EOF'
; the new installation's profile
[Directories]
Work-Path=$(inst)/user/work
Template-Path=$(inst)/share/template
Gallery-Path=$(inst)/share/gallery
[INet]
ProxyType=0
UserAgent=Tamberlyne/6.0
[Window]
Position=0,0,1024,768
Maximized=0
[Common]
Locale=en-GB
[Setup]
Version=6.0
Build=6010
Language=en
Installed=1
Product=Tamberlyne
Vendor=Example
EOF
        awk -v n=$((lines - 20)) 'BEGIN { for (i = 0; i < n; ++i)
            if (i % 50 == 0) print "[Recent-" int(i / 50) "]";
            else print "File-" i "=/home/jane/new/doc-" i ".sdw" }'
    } >"$dir/new/user/tamlynerc.pristine"
}

# --- The cases -----------------------------------------------------------

S20=$SCRATCH/old20k
T=$SCRATCH/target
fresh_target() { rm -rf "$T" && mkdir "$T"; }
nothing() { :; }

wanted() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }

if wanted copy20k; then
    make_sample "$S20" 20000
    calc20_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --dry-run --quiet; }
    calc20_du() { timed du -sb "$S20/work"; }
    calc20_plugin() { timed "$BIN/plugin_driver" --calc "$PLUGIN" "$S20" "$T" "$SCRIPT_WORK"; }
    exec20_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet --no-journal; }
    exec20_journal() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet; }
    exec20_cp() { timed cp -a "$S20/work" "$T/"; }
    exec20_plugin() { timed "$BIN/plugin_driver" "$PLUGIN" "$S20" "$T" "$SCRIPT_WORK"; }
    exec20_plugin_execute() { timed "$BIN/plugin_driver" --execute-only "$PLUGIN" "$S20" "$T" "$SCRIPT_WORK"; }

    fresh_target
    pair calc20k "$RUNS" 1.5 nothing calc20_ours nothing calc20_du \
        "calculate mode, 20,000 files in 1,000 directories, one directory-key entry" \
        "tammig migrate --dry-run" "du -sb"
    pair calc20k-plugin "$RUNS" - nothing calc20_plugin nothing calc20_du \
        "(the plug-in alone: ExecuteCalc from a bare host)" "plugin_driver --calc" "du -sb"
    pair exec20k "$RUNS" 1.0 fresh_target exec20_ours fresh_target exec20_cp \
        "execute mode, the same tree, into an empty target" "tammig migrate --no-journal" "cp -a"
    pair exec20k-journal "$RUNS" - fresh_target exec20_journal fresh_target exec20_cp \
        "(the same, keeping tammig's undo journal)" "tammig migrate" "cp -a"
    pair exec20k-plugin "$RUNS" - fresh_target exec20_plugin fresh_target exec20_cp \
        "(the plug-in alone: ExecuteCalc and Execute from a bare host)" "plugin_driver" "cp -a"
    pair exec20k-execute "$RUNS" - fresh_target exec20_plugin_execute fresh_target exec20_cp \
        "(the plug-in's Execute alone, without ExecuteCalc)" "plugin_driver --execute-only" "cp -a"
    rm -rf "$S20" "$T"
fi

if [ "${BENCH_SKIP_LARGE:-0}" != 1 ] && wanted copy100k; then
    S100=$SCRATCH/old100k
    make_sample "$S100" 100000
    calc100_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S100" --target "$T" --script "$SCRIPT_WORK" --dry-run --quiet; }
    calc100_du() { timed du -sb "$S100/work"; }
    exec100_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S100" --target "$T" --script "$SCRIPT_WORK" --quiet --no-journal; }
    exec100_cp() { timed cp -a "$S100/work" "$T/"; }
    fresh_target
    pair calc100k "$RUNS_LARGE" 1.5 nothing calc100_ours nothing calc100_du \
        "calculate mode, 100,000 files in 5,000 directories" "tammig migrate --dry-run" "du -sb"
    pair exec100k "$RUNS_LARGE" 1.0 fresh_target exec100_ours fresh_target exec100_cp \
        "execute mode, 100,000 files, into an empty target" "tammig migrate --no-journal" "cp -a"
    rm -rf "$S100" "$T"
fi

if wanted views; then
    SV=$SCRATCH/views
    say "writing an installation with 5,000 views and 1,000 cache files"
    "$BIN/make_views" "$SV" 5000 999 >/dev/null
    views_ours_calc() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$SV" --target "$T" --script "$SCRIPT_EMPTY" --dry-run --quiet; }
    views_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$SV" --target "$T" --script "$SCRIPT_EMPTY" --quiet --no-journal; }
    # cp copies the files the views task copies, to the same places.
    VIEW_FILES=("$SV"/views/*.scv)
    STORE_CACHES=("$SV"/store/*.scs)
    CONFIG_CACHES=()
    for f in "$SV"/config/*.scs; do [ "${f##*/}" = rootstg.scs ] || CONFIG_CACHES+=("$f"); done
    views_cp_target() { fresh_target && mkdir -p "$T/user/views" "$T/user/config" "$T/user/store"; }
    views_cp() {
        timed cp -t "$T/user/views" "${VIEW_FILES[@]}" ";;" cp -t "$T/user/store" "${STORE_CACHES[@]}" \
            ";;" cp -t "$T/user/config" "${CONFIG_CACHES[@]}"
    }
    pair views-calc "$RUNS" 1.5 fresh_target views_ours_calc views_cp_target views_cp \
        "content views, 5,000 views and 1,000 cache files, calculate mode" \
        "tammig migrate --dry-run" "cp of the same files"
    pair views-exec "$RUNS" 1.5 fresh_target views_ours views_cp_target views_cp \
        "content views, execute mode" "tammig migrate --no-journal" "cp of the same files"
    rm -rf "$SV" "$T"
fi

if wanted profiles; then
    PL=$SCRATCH/profile-20000
    PS=$SCRATCH/profile-20
    make_profiles "$PL" 20000
    make_profiles "$PS" 20
    large_profile_back() { cp "$PL/new/user/tamlynerc.pristine" "$PL/new/user/tamlynerc"; }
    small_profile_back() { cp "$PS/new/user/tamlynerc.pristine" "$PS/new/user/tamlynerc"; }
    profile_large() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$PL/old" --target "$PL/new" --script "$SCRIPT_EMPTY" --quiet --no-journal; }
    profile_small() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$PS/old" --target "$PS/new" --script "$SCRIPT_EMPTY" --quiet --no-journal; }
    pair profiles "$RUNS" 1.5 large_profile_back profile_large small_profile_back profile_small \
        "20,000-line source and target profiles, empty copy script" "tammig migrate --no-journal" \
        "the same with 20-line profiles"
fi

# --- The table -----------------------------------------------------------

machine() {
    local mem disk fs
    mem=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
    fs=$(df -PT "$SCRATCH" | awk 'NR == 2 { print $2 }')
    disk=$(df -PT "$SCRATCH" | awk 'NR == 2 { print $1 }')
    echo "$(nproc) CPUs, $mem memory, scratch on $disk ($fs), Linux $(uname -r), $(cp --version | head -n 1)"
}

report() {
    echo "Machine: $(machine)"
    echo "Runs: $RUNS per pair ($RUNS_LARGE for 100,000 files), medians; ratios pair by pair."
    echo
    echo "| case | ours | against | ours (ms) | against (ms) | ratio | target | result |"
    echo "|---|---|---|---:|---:|---:|---:|---|"
    local name ours theirs ratio target kib desc ours_cmd theirs_cmd verdict
    while IFS='|' read -r name ours theirs ratio target kib desc ours_cmd theirs_cmd; do
        verdict=-
        if [ "$target" != - ]; then
            verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "pass" : "FAIL" }')
            target="≤ $target ×"
        fi
        printf '| %s | `%s` | `%s` | %.1f | %.1f | %.2f × | %s | %s |\n' "$desc" "$ours_cmd" "$theirs_cmd" \
            "$(awk -v s="$ours" 'BEGIN { print s * 1000 }')" \
            "$(awk -v s="$theirs" 'BEGIN { print s * 1000 }')" "$ratio" "$target" "$verdict"
    done <"$RESULTS"
    local k20 k100
    k20=$(awk -F'|' '$1 == "exec20k" { print $6 }' "$RESULTS")
    k100=$(awk -F'|' '$1 == "exec100k" { print $6 }' "$RESULTS")
    if [ -n "$k100" ]; then
        local c20 c100
        c20=$(awk -F'|' '$1 == "calc20k" { print $6 }' "$RESULTS")
        c100=$(awk -F'|' '$1 == "calc100k" { print $6 }' "$RESULTS")
        echo
        echo "| peak memory of tammig (largest of the runs) | 20,000 files | 100,000 files | more | target | result |"
        echo "|---|---:|---:|---:|---:|---|"
        local what k1 k2
        for what in calc exec; do
            if [ $what = calc ]; then k1=$c20 k2=$c100; else k1=$k20 k2=$k100; fi
            awk -v w="$what" -v a="$k1" -v b="$k2" 'BEGIN {
                d = (b - a) / 1024
                if (d < 0 && d > -0.05) d = 0
                printf "| %s | %.1f MiB | %.1f MiB | %.1f MiB | ≤ 8 MiB | %s |\n",
                    (w == "calc" ? "calculate mode" : "execute mode"), a / 1024, b / 1024, d,
                    (d <= 8 ? "pass" : "FAIL") }'
        done
    fi
}

report | tee "$BUILD/bench-results.md"

echo
say "micro-benchmarks"
for micro in "$BIN"/micro_*; do
    TMPDIR=$SCRATCH "$micro" --benchmark_min_time=0.2 2>&1 | grep -v -e '^\*\*\*WARNING' -e '^Load Average'
done | tee -a "$BUILD/bench-results.md"
