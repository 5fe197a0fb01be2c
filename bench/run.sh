#!/usr/bin/env bash
# The migration measured against the tools a person would use instead
# (du -sb, cp -a, cp), on the same trees, side by side. Usage:
#
#   bench/run.sh BUILD_DIR        (make bench builds BUILD_DIR first)
#
# Every pair is run BENCH_RUNS times (7; the 100,000-file pairs and those
# over the latency file system BENCH_RUNS_LARGE times, 5) after a warm-up run
# of each side, which also fills the page cache, the two sides taking turns
# to go first. A figure is the median of its runs; a ratio is the median of
# the ratios of the runs made one after the other, because the machine is
# shared and absolute times drift; min-max is the spread of those ratios.
# The trees go into a scratch directory under $TMPDIR (or /tmp), removed at
# the end; BENCH_KEEP=1 keeps it.
#
#   BENCH_QUICK=1             small trees (1,000 and 3,000 files, 200 over
#                             FUSE), one pair per row, no micro-benchmarks:
#                             checks the harness in a minute or two
#   BENCH_SKIP_LARGE=1        without the 100,000-file tree (about 1.9 GB,
#                             written and copied several times)
#   BENCH_ONLY="copy20k fuse" only these groups: copy20k copy100k btrfs xfs
#                             fuse views profiles (copy20k and copy100k name
#                             the small and large trees in quick mode too)
#   BENCH_LOAD_LIMIT=4        a row run while other processes kept more tasks
#                             than this running is marked to be measured again
#
# The headline rows are the run a user runs: plain "tammig migrate", which
# keeps its undo journal, at tammig's default number of jobs and at
# --jobs 1, on all CPUs and pinned to two (taskset -c 0,1, for small
# machines and CI), on 20,000 and 100,000 files; the same on btrfs and XFS
# loop images (tests/support/loop_fs.sh) with the space each side's copy
# took; and a 2,000-file tree over latency_fs, a FUSE passthrough that adds
# 0.2 ms to each request. A tammig without --jobs is measured as it runs,
# and those rows say so. A file system this machine cannot make gives rows
# that say why. Then the dry runs against du -sb, the reruns (a second
# migrate, a run after one killed halfway), the views and the profiles.
#
# The table is printed and written to BUILD_DIR/bench-results.md
# (bench-results-quick.md in quick mode).
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: bench/run.sh BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
LOOP_FS=$HERE/../tests/support/loop_fs.sh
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
export PATH=$PATH:/usr/sbin:/sbin

QUICK=${BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then
    RUNS=${BENCH_RUNS:-1} RUNS_LARGE=${BENCH_RUNS_LARGE:-1}
    N_SMALL=1000 N_LARGE=3000 N_FUSE=200 N_VIEWS=500 N_CACHES=99 PROFILE_LINES=2000
    RESULTS_FILE=$BUILD/bench-results-quick.md
else
    RUNS=${BENCH_RUNS:-7} RUNS_LARGE=${BENCH_RUNS_LARGE:-5}
    N_SMALL=20000 N_LARGE=100000 N_FUSE=2000 N_VIEWS=5000 N_CACHES=999 PROFILE_LINES=20000
    RESULTS_FILE=$BUILD/bench-results.md
fi
LOAD_LIMIT=${BENCH_LOAD_LIMIT:-4}
FUSE_DELAY_US=200

# tammig's number of jobs, where it has one to set.
HAS_JOBS=0
if "$TAMMIG" migrate --help 2>/dev/null | grep -q -e '--jobs'; then HAS_JOBS=1; fi

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/tam-bench.XXXXXX")
FUSE_PID=""
FUSE_MNT=""
LOOP_MNT=""
SAMPLER_PID=""
say() { echo "bench: $*" >&2; }

fuse_stop() {
    [ -n "$FUSE_PID" ] || return 0
    local i
    for i in 1 2 3 4 5 6 7 8 9 10; do
        mountpoint -q "$FUSE_MNT" || break
        umount "$FUSE_MNT" 2>/dev/null || fusermount3 -u "$FUSE_MNT" 2>/dev/null || sleep 0.3
    done
    # The daemon leaves once its mount is gone; one that does not is ended.
    for i in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$FUSE_PID" 2>/dev/null || break
        sleep 0.2
    done
    kill "$FUSE_PID" 2>/dev/null || true
    wait "$FUSE_PID" 2>/dev/null || true
    FUSE_PID=""
}

loop_stop() {
    [ -n "$LOOP_MNT" ] || return 0
    "$LOOP_FS" remove "$LOOP_MNT" || say "could not remove the loop image at $LOOP_MNT"
    LOOP_MNT=""
}

REPORTED=0
cleanup() {
    # A run cut short still shows what it measured.
    if [ "$REPORTED" = 0 ] && [ -s "${RESULTS:-}" ] && declare -F report >/dev/null; then
        say "cut short: the rows measured so far, also in $RESULTS_FILE.partial"
        report | tee "$RESULTS_FILE.partial"
    fi
    fuse_stop
    loop_stop
    if [ -n "$SAMPLER_PID" ]; then
        kill "$SAMPLER_PID" 2>/dev/null || true
        wait "$SAMPLER_PID" 2>/dev/null || true
    fi
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
        say "trees kept in $SCRATCH"
    elif grep -q " ${SCRATCH}[/ ]" /proc/mounts; then
        say "something is still mounted in $SCRATCH; left in place"
    else
        rm -rf --one-file-system "$SCRATCH"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
RESULTS=$SCRATCH/results
: >"$RESULTS"

# --- The machine's load ------------------------------------------------

# The load average counts the harness's own work too (eight threads for a
# run with eight jobs), so what decides whether a row was measured on a busy
# machine is the others' part: every half second, the tasks running or
# waiting for the disk outside the harness's process group. A row keeps the
# mean of the samples taken while it ran, beside the 1-minute load average
# at its start.
PGID=$(ps -o pgid= -p $$ | tr -d ' ')
others_running() {
    cat /proc/[0-9]*/task/[0-9]*/stat 2>/dev/null | awk -v me="$PGID" '{
        s = $0; sub(/^.*\) /, "", s); split(s, f, " ")
        if ((f[1] == "R" || f[1] == "D") && f[3] != me) n++
    } END { print n + 0 }'
}
LOAD_LOG=$SCRATCH/load
while :; do
    echo "$EPOCHREALTIME $(others_running)" >>"$LOAD_LOG"
    sleep 0.5
done </dev/null >/dev/null 2>&1 &
SAMPLER_PID=$!

# --- Pairs ---------------------------------------------------------------

# The median of the numbers on stdin (of an even count, the mean of the two
# in the middle).
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else if (NR) print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
largest() { sort -g | tail -n 1; }

# Bytes in use on the file system at $1, with what is pending written out
# (btrfs counts freed and written extents at its commit).
used_bytes() { sync -f "$1" && df -B1 --output=used "$1" | tail -n 1 | tr -d ' '; }

# One measured side: PREP, then the timed command, which prints "seconds
# peak-KiB cpu-seconds"; with PAIR_SPACE set, the bytes the run added to
# that file system follow.
side() {
    local prep=$1 run=$2 before after out
    $prep
    if [ -n "${PAIR_SPACE:-}" ]; then
        before=$(used_bytes "$PAIR_SPACE")
        out=$($run)
        after=$(used_bytes "$PAIR_SPACE")
        echo "$out $((after - before))"
    else
        echo "$($run) -"
    fi
}

# pair NAME RUNS TARGET OURS_PREP OURS THEIRS_PREP THEIRS CASE OURS_TEXT THEIRS_TEXT
# OURS and THEIRS are shell functions that print "seconds peak-KiB
# cpu-seconds" (they call bench_time); the PREP functions put the target
# back as it was and are not timed. TARGET is the largest ratio that passes
# ("-" for none). With PAIR_SPACE=DIR, each run's extra space on DIR's file
# system is taken too, and PAIR_DATA (bytes copied) and PAIR_SPACE_TARGET
# (the largest share of them that passes) go with the row.
pair() {
    local name=$1 runs=$2 target=$3 ours_prep=$4 ours=$5 theirs_prep=$6 theirs=$7
    local text="$8|$9|${10}"
    local log=$SCRATCH/$name.runs
    : >"$log"
    say "$name: warm-up"
    $ours_prep; $ours >/dev/null
    $theirs_prep; $theirs >/dev/null
    local load_start t0 t1
    load_start=$(cut -d' ' -f1 /proc/loadavg)
    t0=$EPOCHREALTIME
    echo "$t0 $(others_running)" >>"$LOAD_LOG"
    local i a b
    for ((i = 1; i <= runs; ++i)); do
        if ((i % 2)); then
            a=$(side "$ours_prep" "$ours")
            b=$(side "$theirs_prep" "$theirs")
        else
            b=$(side "$theirs_prep" "$theirs")
            a=$(side "$ours_prep" "$ours")
        fi
        echo "$a $b" >>"$log"
        say "$name: run $i/$runs: ours ${a%% *} s, against ${b%% *} s"
    done
    t1=$EPOCHREALTIME
    echo "$t1 $(others_running)" >>"$LOAD_LOG"
    # Fields of a run: ours seconds KiB cpu space, theirs seconds KiB cpu space.
    local ours_s theirs_s ratio lo hi ours_kib theirs_kib ours_cpu theirs_cpu
    ours_s=$(cut -d' ' -f1 "$log" | median)
    theirs_s=$(cut -d' ' -f5 "$log" | median)
    ratio=$(awk '{ print $1 / $5 }' "$log" | median)
    lo=$(awk '{ print $1 / $5 }' "$log" | sort -g | head -n 1)
    hi=$(awk '{ print $1 / $5 }' "$log" | largest)
    ours_kib=$(cut -d' ' -f2 "$log" | largest)
    theirs_kib=$(cut -d' ' -f6 "$log" | largest)
    ours_cpu=$(cut -d' ' -f3 "$log" | median)
    theirs_cpu=$(cut -d' ' -f7 "$log" | median)
    local others space_ours=- space_theirs=-
    others=$(awk -v a="$t0" -v b="$t1" '$1 >= a && $1 <= b { s += $2; ++n }
        END { printf "%.1f", n ? s / n : 0 }' "$LOAD_LOG")
    if [ -n "${PAIR_SPACE:-}" ]; then
        space_ours=$(cut -d' ' -f4 "$log" | median)
        space_theirs=$(cut -d' ' -f8 "$log" | median)
    fi
    echo "$name|$ours_s|$theirs_s|$ratio|$lo|$hi|$target|$ours_kib|$theirs_kib|$text|$ours_cpu|$theirs_cpu|$load_start|$others|$space_ours|$space_theirs|${PAIR_DATA:--}|${PAIR_SPACE_TARGET:--}|" >>"$RESULTS"
    # The single ratios, for the spread.
    echo "$name|$(awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 / $5 }' "$log")" >>"$SCRATCH/spread"
}

# A row that cannot be measured on this machine, and why.
unmeasured() { # NAME TARGET CASE OURS_TEXT THEIRS_TEXT WHY
    echo "$1|-|-|-|-|-|$2|-|-|$3|$4|$5|-|-|-|-|-|-|-|-|${6//|//}" >>"$RESULTS"
    say "$1: not measured: $6"
}

timed() { "$TIME" "$@"; }

# --- The trees ---------------------------------------------------------

SCRIPT_WORK=$SCRATCH/work.ini   # one directory-key entry
SCRIPT_EMPTY=$SCRATCH/empty.ini # no entry: the other tasks alone
printf '[CopyFileTask]\nwork/=work/\n' >"$SCRIPT_WORK"
printf '[CopyFileTask]\n' >"$SCRIPT_EMPTY"

# 20000 as "20k" (row names), and as "20,000" (the table's text).
short() { if (($1 % 1000 == 0)); then echo "$(($1 / 1000))k"; else echo "$1"; fi; }
commas() { echo "$1" | sed ':a; s/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/; ta'; }
KS=$(short "$N_SMALL")
KL=$(short "$N_LARGE")

make_sample() { # DIR FILES
    say "writing a sample installation with $(commas "$2") files in $1"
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

# --- The default run, side by side with cp -a ----------------------------

# What the copy sides run on: the source installation, the target, and for
# each row the pinning and the number of jobs.
CUR_S=""
CUR_T=""
PIN=()
JOBS_ARG=()
fresh_cur() { rm -rf "$CUR_T" && mkdir "$CUR_T"; }
run_migrate() { timed "${PIN[@]}" "$TAMMIG" migrate "${AS_OWNER[@]}" "${JOBS_ARG[@]}" --source "$CUR_S" --target "$CUR_T" --script "$SCRIPT_WORK" --quiet; }
run_cp() { timed "${PIN[@]}" cp -a "$CUR_S/work" "$CUR_T/"; }

# row_setup PREFIX FILES WHERE JOBS PIN: the name, text and commands of one
# row of the default run (JOBS "default" or 1, PIN "all" or 2), in ROW_NAME,
# ROW_TEXT, ROW_OURS and ROW_THEIRS, and what the sides run with in PIN and
# JOBS_ARG.
row_setup() {
    local prefix=$1 files=$2 where=$3 jobs=$4 pin=$5
    ROW_NAME=${prefix}exec$(short "$files")-jobs-$jobs
    ROW_TEXT="the default run (journal kept), $(commas "$files") files$where, --jobs $jobs"
    ROW_OURS="tammig migrate" ROW_THEIRS="cp -a"
    PIN=() JOBS_ARG=()
    if [ "$jobs" = 1 ] && [ "$HAS_JOBS" = 1 ]; then JOBS_ARG=(--jobs 1) ROW_OURS="tammig migrate --jobs 1"; fi
    if [ "$pin" = 2 ]; then
        PIN=(taskset -c 0,1) ROW_NAME=$ROW_NAME-pinned ROW_TEXT="$ROW_TEXT, pinned to 2 CPUs"
        ROW_OURS="taskset -c 0,1 $ROW_OURS" ROW_THEIRS="taskset -c 0,1 cp -a"
    else
        ROW_TEXT="$ROW_TEXT, all CPUs"
    fi
    [ "$HAS_JOBS" = 1 ] || ROW_TEXT="$ROW_TEXT (this tammig has no --jobs: measured as it runs)"
}

# exec_rows PREFIX SOURCE TARGET FILES RUNS WHERE TARGET_DEFAULT
#     TARGET_DEFAULT_PINNED TARGET_SERIAL TARGET_SERIAL_PINNED
# The four rows of the default run over one tree: tammig's default number of
# jobs and --jobs 1, each on all CPUs and on two. WHERE names the file
# system in the rows' text.
exec_rows() {
    local prefix=$1 files=$4 runs=$5 where=$6
    CUR_S=$2 CUR_T=$3
    local targets=("$7" "$8" "$9" "${10}")
    local jobs pin k=0
    for jobs in default 1; do
        for pin in all 2; do
            row_setup "$prefix" "$files" "$where" "$jobs" "$pin"
            pair "$ROW_NAME" "$runs" "${targets[k]}" fresh_cur run_migrate fresh_cur run_cp \
                "$ROW_TEXT" "$ROW_OURS" "$ROW_THEIRS"
            k=$((k + 1))
        done
    done
    PIN=() JOBS_ARG=()
}

# The same rows, unmeasured, with the reason.
exec_rows_unmeasured() { # PREFIX FILES WHERE WHY TARGET
    local jobs pin
    for jobs in default 1; do
        for pin in all 2; do
            row_setup "$1" "$2" "$3" "$jobs" "$pin"
            unmeasured "$ROW_NAME" "$5" "$ROW_TEXT" "$ROW_OURS" "$ROW_THEIRS" "$4"
        done
    done
    PIN=() JOBS_ARG=()
}

# --- The table -----------------------------------------------------------

machine() {
    local mem disk fs
    mem=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
    fs=$(df -PT "$SCRATCH" | awk 'NR == 2 { print $2 }')
    disk=$(df -PT "$SCRATCH" | awk 'NR == 2 { print $1 }')
    echo "$(nproc) CPUs, $mem memory, scratch on $disk ($fs), Linux $(uname -r), $(cp --version | head -n 1)"
}

# The result of a row: pass or FAIL against its target, and a mark when
# others kept the machine busy while it ran.
verdict() { # RATIO TARGET OTHERS
    awk -v r="$1" -v t="$2" -v o="$3" -v lim="$LOAD_LIMIT" 'BEGIN {
        v = (t == "-") ? "-" : ((r <= t) ? "pass" : "FAIL")
        if (o + 0 > lim) v = v "; busy machine (others " o "): measure again"
        print v }'
}

report() {
    echo "Machine: $(machine)"
    echo "Runs: $RUNS per pair ($RUNS_LARGE for $(commas "$N_LARGE") files and over FUSE), medians; ratios pair by pair, min–max of them."
    if [ "$HAS_JOBS" = 1 ]; then
        echo "tammig has --jobs."
    else
        echo "tammig has no --jobs: its rows at a number of jobs are its run as it is."
    fi
    echo
    echo "Load average when the table was made: $(cut -d' ' -f1-3 /proc/loadavg). The load column: the 1-minute"
    echo "load average at the row's start; the mean number of other processes' tasks running or waiting for the disk"
    echo "while it ran (a row above $LOAD_LIMIT is marked to be measured again)."
    echo
    echo "| case | ours | against | ours (ms) | against (ms) | CPU ours / against (ms) | peak MiB ours / against | ratio | min–max | target | result | load; others |"
    echo "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|"
    local name ours theirs ratio lo hi target kib tkib desc ours_cmd theirs_cmd ours_cpu theirs_cpu
    local load others sp_ours sp_theirs data sp_target why
    while IFS='|' read -r name ours theirs ratio lo hi target kib tkib desc ours_cmd theirs_cmd ours_cpu \
        theirs_cpu load others sp_ours sp_theirs data sp_target why; do
        local shown_target=-
        [ "$target" = - ] || shown_target="≤ $target ×"
        if [ "$ours" = - ]; then
            printf '| %s | `%s` | `%s` | - | - | - | - | - | - | %s | not measured: %s | - |\n' \
                "$desc" "$ours_cmd" "$theirs_cmd" "$shown_target" "$why"
            continue
        fi
        printf '| %s | `%s` | `%s` | %.1f | %.1f | %.0f / %.0f | %.1f / %.1f | %.2f × | %.2f–%.2f | %s | %s | %s; %s |\n' \
            "$desc" "$ours_cmd" "$theirs_cmd" \
            "$(awk -v s="$ours" 'BEGIN { print s * 1000 }')" \
            "$(awk -v s="$theirs" 'BEGIN { print s * 1000 }')" \
            "$(awk -v s="$ours_cpu" 'BEGIN { print s * 1000 }')" \
            "$(awk -v s="$theirs_cpu" 'BEGIN { print s * 1000 }')" \
            "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$(awk -v k="$tkib" 'BEGIN { print k / 1024 }')" \
            "$ratio" "$lo" "$hi" "$shown_target" "$(verdict "$ratio" "$target" "$others")" "$load" "$others"
    done <"$RESULTS"

    # The space the copies took on the loop images.
    if awk -F'|' '$17 != "-" && $17 != "" { f = 1 } END { exit !f }' "$RESULTS"; then
        echo
        echo "| extra space (df before and after, median of the runs) | data copied | ours | \`cp -a\` | ours / data | target | result |"
        echo "|---|---:|---:|---:|---:|---:|---|"
        awk -F'|' '$17 != "-" && $17 != "" {
            share = $17 / $19
            printf "| %s | %.1f MiB | %.1f MiB | %.1f MiB | %.1f %% | ≤ %.0f %% | %s |\n",
                $10, $19 / 1048576, $17 / 1048576, $18 / 1048576, share * 100, $20 * 100,
                (share <= $20) ? "pass" : "FAIL" }' "$RESULTS"
    fi

    kib_of() { awk -F'|' -v n="$1" '$1 == n && $8 != "-" { print $8 }' "$RESULTS"; }
    local k1 k2 what label
    local printed=0
    for what in default calc exec list; do
        case $what in
            default) k1=$(kib_of "exec$KS-jobs-default") k2=$(kib_of "exec$KL-jobs-default") label="the default run (journal kept, --jobs default, all CPUs)" ;;
            calc) k1=$(kib_of "calc$KS") k2=$(kib_of "calc$KL") label="calculate mode (the dry run)" ;;
            exec) k1=$(kib_of "exec$KS") k2=$(kib_of "exec$KL") label="execute mode without the journal" ;;
            list) k1=$(kib_of "list$KS") k2=$(kib_of "list$KL") label="the dry run that lists every change" ;;
        esac
        [ -n "$k1" ] && [ -n "$k2" ] || continue
        if [ "$printed" = 0 ]; then
            echo
            echo "| peak memory of tammig (largest of the runs) | $(commas "$N_SMALL") files | $(commas "$N_LARGE") files | more | target | result |"
            echo "|---|---:|---:|---:|---:|---|"
            printed=1
        fi
        awk -v w="$label" -v a="$k1" -v b="$k2" 'BEGIN {
            d = (b - a) / 1024
            if (d < 0 && d > -0.05) d = 0
            verdict = d <= 8 ? "pass" : "FAIL"
            printf "| %s | %.1f MiB | %.1f MiB | %.1f MiB | ≤ 8 MiB | %s |\n", w, a / 1024, b / 1024, d, verdict }'
    done
    if [ -s "$SCRATCH/spread" ]; then
        echo
        echo "| case | ratios of the single runs, in the order they ran |"
        echo "|---|---|"
        awk -F'|' '{ printf "| %s | %s |\n", $1, $2 }' "$SCRATCH/spread"
    fi
}

# --- The cases -----------------------------------------------------------

S20=$SCRATCH/old$KS
T=$SCRATCH/target
fresh_target() { rm -rf "$T" && mkdir "$T"; }
nothing() { :; }

wanted() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }
large_wanted() { [ "${BENCH_SKIP_LARGE:-0}" != 1 ]; }

if wanted copy20k; then
    make_sample "$S20" "$N_SMALL"
    calc20_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --dry-run --quiet; }
    calc20_du() { timed du -sb "$S20/work"; }
    calc20_plugin() { timed "$BIN/plugin_driver" --calc "$PLUGIN" "$S20" "$T" "$SCRIPT_WORK"; }
    exec20_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet --no-journal; }
    exec20_journal() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet; }
    exec20_cp() { timed cp -a "$S20/work" "$T/"; }
    exec20_plugin() { timed "$BIN/plugin_driver" "$PLUGIN" "$S20" "$T" "$SCRIPT_WORK"; }
    exec20_plugin_execute() { timed "$BIN/plugin_driver" --execute-only "$PLUGIN" "$S20" "$T" "$SCRIPT_WORK"; }
    list20_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --dry-run --list; }
    # A second migrate of a target migrated already; cp copies into another.
    T2=$SCRATCH/target2
    again20_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet; }
    again20_cp_target() { rm -rf "$T2" && mkdir "$T2"; }
    again20_cp() { timed cp -a "$S20/work" "$T2/"; }
    # A run killed halfway: SIGKILL once its journal notes half the copies.
    HALF=$((N_SMALL / 2))
    killed_halfway() {
        fresh_target
        "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S20" --target "$T" --script "$SCRIPT_WORK" --quiet \
            >/dev/null 2>&1 &
        local pid=$! copies=0
        while kill -0 "$pid" 2>/dev/null && [ "$copies" -lt "$HALF" ]; do
            sleep 0.02
            copies=$(cat "$T"/user/.migration/*.jsonl 2>/dev/null | grep -c '"change":"copy"' || true)
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    }

    fresh_target
    pair "calc$KS" "$RUNS" 1.5 nothing calc20_ours nothing calc20_du \
        "calculate mode (the dry run), $(commas "$N_SMALL") files in $(commas $((N_SMALL / 20))) directories, one directory-key entry" \
        "tammig migrate --dry-run" "du -sb"
    pair "calc$KS-plugin" "$RUNS" - nothing calc20_plugin nothing calc20_du \
        "(the plug-in alone: ExecuteCalc from a bare host)" "plugin_driver --calc" "du -sb"
    exec_rows "" "$S20" "$T" "$N_SMALL" "$RUNS" "" 0.5 0.8 1.0 -
    pair "exec$KS" "$RUNS" 0.95 fresh_target exec20_ours fresh_target exec20_cp \
        "the same without the journal" "tammig migrate --no-journal" "cp -a"
    pair "exec$KS-plugin" "$RUNS" - fresh_target exec20_plugin fresh_target exec20_cp \
        "(the plug-in alone: ExecuteCalc and Execute from a bare host)" "plugin_driver" "cp -a"
    pair "exec$KS-execute" "$RUNS" - fresh_target exec20_plugin_execute fresh_target exec20_cp \
        "(the plug-in's Execute alone, without ExecuteCalc)" "plugin_driver --execute-only" "cp -a"
    fresh_target
    pair "list$KS" "$RUNS" 2.0 nothing list20_ours nothing calc20_du \
        "the dry run that lists every change, $(commas "$N_SMALL") files" "tammig migrate --dry-run --list" "du -sb"
    fresh_target
    exec20_journal >/dev/null
    pair "again$KS" "$RUNS" 0.05 nothing again20_ours again20_cp_target again20_cp \
        "a second migrate of a target migrated already" "tammig migrate" "cp -a of the tree"
    pair "resumed$KS" "$RUNS" 0.6 killed_halfway exec20_journal fresh_target exec20_journal \
        "a run after one killed halfway" "tammig migrate" "the full run"
    rm -rf "$S20" "$T" "$T2"
fi

if large_wanted && wanted copy100k; then
    S100=$SCRATCH/old$KL
    make_sample "$S100" "$N_LARGE"
    calc100_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S100" --target "$T" --script "$SCRIPT_WORK" --dry-run --quiet; }
    calc100_du() { timed du -sb "$S100/work"; }
    exec100_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S100" --target "$T" --script "$SCRIPT_WORK" --quiet --no-journal; }
    exec100_cp() { timed cp -a "$S100/work" "$T/"; }
    list100_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$S100" --target "$T" --script "$SCRIPT_WORK" --dry-run --list; }
    fresh_target
    pair "calc$KL" "$RUNS_LARGE" 1.5 nothing calc100_ours nothing calc100_du \
        "calculate mode (the dry run), $(commas "$N_LARGE") files in $(commas $((N_LARGE / 20))) directories" \
        "tammig migrate --dry-run" "du -sb"
    exec_rows "" "$S100" "$T" "$N_LARGE" "$RUNS_LARGE" "" 0.5 0.8 - -
    pair "exec$KL" "$RUNS_LARGE" 0.95 fresh_target exec100_ours fresh_target exec100_cp \
        "the same without the journal" "tammig migrate --no-journal" "cp -a"
    fresh_target
    pair "list$KL" "$RUNS_LARGE" - nothing list100_ours nothing calc100_du \
        "(the listing dry run, $(commas "$N_LARGE") files)" "tammig migrate --dry-run --list" "du -sb"
    rm -rf "$S100" "$T"
fi

# The default run on a loop image of btrfs or XFS, which cp -a copies by
# sharing the data (reflinks); each run's extra space on it is taken with df.
for kind in btrfs xfs; do
    wanted "$kind" || continue
    where=" on $kind (a loop image)"
    label=$kind
    [ "$kind" = xfs ] && label=XFS where=" on XFS (a loop image)"
    sizes=("$N_SMALL")
    large_wanted && sizes+=("$N_LARGE")
    # Room for the source, one copy not shared, and a margin for metadata.
    largest_files=${sizes[${#sizes[@]} - 1]}
    image_mib=$(((largest_files * 19 * 3 / 1000) + 768))
    say "making a $(commas "$image_mib") MiB $label loop image"
    if ! LOOP_MNT=$("$LOOP_FS" make "$kind" "$SCRATCH" "${image_mib}M" 2>"$SCRATCH/loop.why"); then
        LOOP_MNT=""
        why=$(sed 's/^loop_fs: //' "$SCRATCH/loop.why" | head -n 1)
        [ -n "$why" ] || why="tests/support/loop_fs.sh failed"
        for files in "${sizes[@]}"; do
            exec_rows_unmeasured "$kind-" "$files" "$where" "$why" 1.0
        done
        continue
    fi
    for files in "${sizes[@]}"; do
        src=$LOOP_MNT/old$(short "$files")
        make_sample "$src" "$files"
        runs=$RUNS
        [ "$files" = "$N_LARGE" ] && runs=$RUNS_LARGE
        PAIR_SPACE=$LOOP_MNT PAIR_DATA=$(du -sb "$src/work" | cut -f1) PAIR_SPACE_TARGET=0.10 \
            exec_rows "$kind-" "$src" "$LOOP_MNT/target" "$files" "$runs" "$where" 1.0 1.0 1.0 1.0
        rm -rf "$src" "$LOOP_MNT/target"
    done
    loop_stop
done

# The default run over latency_fs: a FUSE passthrough to a directory of the
# scratch file system that waits before each request, as a network home
# directory does. Both installations are on it.
if wanted fuse; then
    fuse_text="$(commas "$N_FUSE") files on a FUSE passthrough that adds 0.2 ms to each request"
    why=""
    if [ ! -x "$BIN/latency_fs" ]; then
        why="bench/latency_fs is not built (libfuse3-dev was missing at configure time; make bench installs it)"
    elif [ ! -e /dev/fuse ]; then
        why="this machine has no /dev/fuse"
    else
        FUSE_BACK=$SCRATCH/fuse-backing
        FUSE_MNT=$SCRATCH/fuse
        mkdir -p "$FUSE_BACK" "$FUSE_MNT"
        make_sample "$FUSE_BACK/old" "$N_FUSE"
        "$BIN/latency_fs" "$FUSE_BACK" "$FUSE_MNT" -f -o default_permissions,delay_us=$FUSE_DELAY_US \
            2>"$SCRATCH/latency_fs.log" &
        FUSE_PID=$!
        for _ in $(seq 50); do
            mountpoint -q "$FUSE_MNT" && break
            kill -0 "$FUSE_PID" 2>/dev/null || break
            sleep 0.1
        done
        if ! mountpoint -q "$FUSE_MNT"; then
            fuse_stop
            why="latency_fs could not mount here: $(grep -v 'max threads' "$SCRATCH/latency_fs.log" | head -n 1)"
        fi
    fi
    if [ -n "$why" ]; then
        unmeasured "fuse$(short "$N_FUSE")-jobs-default" 0.3 "the default run (journal kept), $fuse_text, --jobs default" \
            "tammig migrate" "cp -a" "$why"
        unmeasured "fuse$(short "$N_FUSE")-jobs-1" - "the same, --jobs 1" "tammig migrate --jobs 1" "cp -a" "$why"
    else
        CUR_S=$FUSE_MNT/old CUR_T=$FUSE_MNT/target PIN=() JOBS_ARG=()
        note=""
        [ "$HAS_JOBS" = 1 ] || note=" (this tammig has no --jobs: measured as it runs)"
        pair "fuse$(short "$N_FUSE")-jobs-default" "$RUNS_LARGE" 0.3 fresh_cur run_migrate fresh_cur run_cp \
            "the default run (journal kept), $fuse_text, --jobs default$note" "tammig migrate" "cp -a"
        ours_text="tammig migrate"
        if [ "$HAS_JOBS" = 1 ]; then JOBS_ARG=(--jobs 1) ours_text="tammig migrate --jobs 1"; fi
        pair "fuse$(short "$N_FUSE")-jobs-1" "$RUNS_LARGE" - fresh_cur run_migrate fresh_cur run_cp \
            "the same, --jobs 1$note" "$ours_text" "cp -a"
        JOBS_ARG=()
        rm -rf "$CUR_T"
        fuse_stop
    fi
fi

if wanted views; then
    SV=$SCRATCH/views
    say "writing an installation with $(commas "$N_VIEWS") views and $(commas $((N_CACHES + 1))) cache files"
    "$BIN/make_views" "$SV" "$N_VIEWS" "$N_CACHES" >/dev/null
    views_ours_calc() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$SV" --target "$T" --script "$SCRIPT_EMPTY" --dry-run --quiet; }
    views_ours() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$SV" --target "$T" --script "$SCRIPT_EMPTY" --quiet --no-journal; }
    views_journal() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$SV" --target "$T" --script "$SCRIPT_EMPTY" --quiet; }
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
    views_text="content views, $(commas "$N_VIEWS") views and $(commas $((N_CACHES + 1))) cache files"
    pair views-calc "$RUNS" 1.5 fresh_target views_ours_calc views_cp_target views_cp \
        "$views_text, calculate mode" "tammig migrate --dry-run" "cp of the same files"
    pair views-exec-journal "$RUNS" 1.2 fresh_target views_journal views_cp_target views_cp \
        "content views, execute mode, the default run (journal kept)" "tammig migrate" "cp of the same files"
    pair views-exec "$RUNS" 1.2 fresh_target views_ours views_cp_target views_cp \
        "content views, execute mode, without the journal" "tammig migrate --no-journal" "cp of the same files"
    rm -rf "$SV" "$T"
fi

if wanted profiles; then
    PL=$SCRATCH/profile-$PROFILE_LINES
    PS=$SCRATCH/profile-20
    make_profiles "$PL" "$PROFILE_LINES"
    make_profiles "$PS" 20
    large_profile_back() { cp "$PL/new/user/tamlynerc.pristine" "$PL/new/user/tamlynerc"; }
    small_profile_back() { cp "$PS/new/user/tamlynerc.pristine" "$PS/new/user/tamlynerc"; }
    profile_large() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$PL/old" --target "$PL/new" --script "$SCRIPT_EMPTY" --quiet --no-journal; }
    profile_small() { timed "$TAMMIG" migrate "${AS_OWNER[@]}" --source "$PS/old" --target "$PS/new" --script "$SCRIPT_EMPTY" --quiet --no-journal; }
    pair profiles "$RUNS" 1.5 large_profile_back profile_large small_profile_back profile_small \
        "$(commas "$PROFILE_LINES")-line source and target profiles, empty copy script" "tammig migrate --no-journal" \
        "the same with 20-line profiles"
fi

report | tee "$RESULTS_FILE"
REPORTED=1

if [ "$QUICK" != 1 ]; then
    echo
    say "micro-benchmarks"
    for micro in "$BIN"/micro_*; do
        TMPDIR=$SCRATCH "$micro" --benchmark_min_time=0.2 2>&1 | grep -v -e '^\*\*\*WARNING' -e '^Load Average'
    done | tee -a "$RESULTS_FILE"
fi
