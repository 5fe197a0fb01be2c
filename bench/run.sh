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
# The headline execute row is the run a user runs: plain "tammig migrate",
# which keeps its undo journal (an intent before every placement, an
# XXH3-128 digest and identity of every file written). The same again pinned
# to two CPUs (taskset -c 0,1), with CPU time beside wall time, stands for
# small machines and CI; "--no-journal" shows the migration without it. Then
# the reruns: a second migrate of a target migrated already, a run after
# one killed halfway (SIGKILL once its journal notes 10,000 of the 20,000
# copies), and the dry run that lists every change.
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
# OURS and THEIRS are shell functions that print "seconds peak-KiB
# cpu-seconds" (they call bench_time); the PREP functions put the target
# back as it was and are not timed. TARGET is the largest ratio that passes
# ("-" for none).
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
    local ours_s theirs_s ratio ours_kib ours_cpu theirs_cpu
    ours_s=$(cut -d' ' -f1 "$log" | median)
    theirs_s=$(cut -d' ' -f4 "$log" | median)
    ratio=$(awk '{ print $1 / $4 }' "$log" | median)
    ours_kib=$(cut -d' ' -f2 "$log" | largest)
    ours_cpu=$(cut -d' ' -f3 "$log" | median)
    theirs_cpu=$(cut -d' ' -f6 "$log" | median)
    echo "$name|$ours_s|$theirs_s|$ratio|$target|$ours_kib|$text|$ours_cpu|$theirs_cpu" >>"$RESULTS"
    # The single ratios, for the spread.
    echo "$name|$(awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 / $4 }' "$log")" >>"$SCRATCH/spread"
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
    exec20_pinned() { timed taskset -c 0,1 "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet; }
    exec20_cp_pinned() { timed taskset -c 0,1 cp -a "$S20/work" "$T/"; }
    list20_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --dry-run --list; }
    # A second migrate of a target migrated already; cp copies into another.
    T2=$SCRATCH/target2
    again20_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet; }
    again20_cp_target() { rm -rf "$T2" && mkdir "$T2"; }
    again20_cp() { timed cp -a "$S20/work" "$T2/"; }
    # A run killed halfway: SIGKILL once its journal notes half the copies.
    killed_halfway() {
        fresh_target
        "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet \
            >/dev/null 2>&1 &
        local pid=$! copies=0
        while kill -0 "$pid" 2>/dev/null && [ "$copies" -lt 10000 ]; do
            sleep 0.02
            copies=$(cat "$T"/user/.migration/*.jsonl 2>/dev/null | grep -c '"change":"copy"' || true)
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    }

    fresh_target
    pair calc20k "$RUNS" 1.5 nothing calc20_ours nothing calc20_du \
        "calculate mode, 20,000 files in 1,000 directories, one directory-key entry" \
        "tammig migrate --dry-run" "du -sb"
    pair calc20k-plugin "$RUNS" - nothing calc20_plugin nothing calc20_du \
        "(the plug-in alone: ExecuteCalc from a bare host)" "plugin_driver --calc" "du -sb"
    pair exec20k-journal "$RUNS" 1.0 fresh_target exec20_journal fresh_target exec20_cp \
        "execute mode, the same tree, into an empty target (the default run, journal kept)" \
        "tammig migrate" "cp -a"
    pair exec20k-pinned "$RUNS" 1.0 fresh_target exec20_pinned fresh_target exec20_cp_pinned \
        "the same on two CPUs" "taskset -c 0,1 tammig migrate" "taskset -c 0,1 cp -a"
    pair exec20k "$RUNS" 0.95 fresh_target exec20_ours fresh_target exec20_cp \
        "the same without the journal" "tammig migrate --no-journal" "cp -a"
    pair exec20k-plugin "$RUNS" - fresh_target exec20_plugin fresh_target exec20_cp \
        "(the plug-in alone: ExecuteCalc and Execute from a bare host)" "plugin_driver" "cp -a"
    pair exec20k-execute "$RUNS" - fresh_target exec20_plugin_execute fresh_target exec20_cp \
        "(the plug-in's Execute alone, without ExecuteCalc)" "plugin_driver --execute-only" "cp -a"
    fresh_target
    pair list20k "$RUNS" 2.0 nothing list20_ours nothing calc20_du \
        "the dry run that lists every change, 20,000 files" "tammig migrate --dry-run --list" "du -sb"
    fresh_target
    exec20_journal >/dev/null
    pair again20k "$RUNS" 0.05 nothing again20_ours again20_cp_target again20_cp \
        "a second migrate of a target migrated already" "tammig migrate" "cp -a of the tree"
    pair resumed20k "$RUNS" 0.6 killed_halfway exec20_journal fresh_target exec20_journal \
        "a run after one killed halfway" "tammig migrate" "the full run"
    rm -rf "$S20" "$T" "$T2"
fi

if [ "${BENCH_SKIP_LARGE:-0}" != 1 ] && wanted copy100k; then
    S100=$SCRATCH/old100k
    make_sample "$S100" 100000
    calc100_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S100" --target "$T" --script "$SCRIPT_WORK" --dry-run --quiet; }
    calc100_du() { timed du -sb "$S100/work"; }
    exec100_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S100" --target "$T" --script "$SCRIPT_WORK" --quiet --no-journal; }
    exec100_cp() { timed cp -a "$S100/work" "$T/"; }
    list100_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S100" --target "$T" --script "$SCRIPT_WORK" --dry-run --list; }
    fresh_target
    pair calc100k "$RUNS_LARGE" 1.5 nothing calc100_ours nothing calc100_du \
        "calculate mode, 100,000 files in 5,000 directories" "tammig migrate --dry-run" "du -sb"
    pair exec100k "$RUNS_LARGE" 0.95 fresh_target exec100_ours fresh_target exec100_cp \
        "execute mode, 100,000 files, into an empty target, without the journal" \
        "tammig migrate --no-journal" "cp -a"
    fresh_target
    pair list100k "$RUNS_LARGE" - nothing list100_ours nothing calc100_du \
        "(the listing dry run, 100,000 files)" "tammig migrate --dry-run --list" "du -sb"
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
    echo "Load average when the table was made: $(cut -d' ' -f1-3 /proc/loadavg)."
    echo
    echo "| case | ours | against | ours (ms) | against (ms) | CPU ours / against (ms) | ratio | target | result |"
    echo "|---|---|---|---:|---:|---:|---:|---:|---|"
    local name ours theirs ratio target kib desc ours_cmd theirs_cmd ours_cpu theirs_cpu why verdict
    while IFS='|' read -r name ours theirs ratio target kib desc ours_cmd theirs_cmd ours_cpu theirs_cpu why; do
        verdict=-
        if [ "$ours" = - ]; then
            printf '| %s | `%s` | `%s` | - | - | - | - | ≤ %s × | not yet measurable: %s |\n' \
                "$desc" "$ours_cmd" "$theirs_cmd" "$target" "$why"
            continue
        fi
        if [ "$target" != - ]; then
            verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "pass" : "FAIL" }')
            target="≤ $target ×"
        fi
        printf '| %s | `%s` | `%s` | %.1f | %.1f | %.0f / %.0f | %.2f × | %s | %s |\n' "$desc" "$ours_cmd" \
            "$theirs_cmd" "$(awk -v s="$ours" 'BEGIN { print s * 1000 }')" \
            "$(awk -v s="$theirs" 'BEGIN { print s * 1000 }')" \
            "$(awk -v s="$ours_cpu" 'BEGIN { print s * 1000 }')" \
            "$(awk -v s="$theirs_cpu" 'BEGIN { print s * 1000 }')" "$ratio" "$target" "$verdict"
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
        local l20 l100
        l20=$(awk -F'|' '$1 == "list20k" { print $6 }' "$RESULTS")
        l100=$(awk -F'|' '$1 == "list100k" { print $6 }' "$RESULTS")
        local label
        for what in calc exec list; do
            case $what in
                calc) k1=$c20 k2=$c100 label="calculate mode (the dry run)" ;;
                exec) k1=$k20 k2=$k100 label="execute mode (no journal)" ;;
                list) k1=$l20 k2=$l100 label="the dry run that lists every change" ;;
            esac
            [ -n "$k1" ] && [ -n "$k2" ] || continue
            awk -v w="$label" -v a="$k1" -v b="$k2" 'BEGIN {
                d = (b - a) / 1024
                if (d < 0 && d > -0.05) d = 0
                verdict = d <= 8 ? "pass" : "FAIL"
                printf "| %s | %.1f MiB | %.1f MiB | %.1f MiB | ≤ 8 MiB | %s |\n", w, a / 1024, b / 1024, d, verdict }'
        done
    fi
    if [ -s "$SCRATCH/spread" ]; then
        echo
        echo "| case | ratios of the single runs, in the order they ran |"
        echo "|---|---|"
        awk -F'|' '{ printf "| %s | %s |\n", $1, $2 }' "$SCRATCH/spread"
    fi
}

report | tee "$BUILD/bench-results.md"

echo
say "micro-benchmarks"
for micro in "$BIN"/micro_*; do
    TMPDIR=$SCRATCH "$micro" --benchmark_min_time=0.2 2>&1 | grep -v -e '^\*\*\*WARNING' -e '^Load Average'
done | tee -a "$BUILD/bench-results.md"
