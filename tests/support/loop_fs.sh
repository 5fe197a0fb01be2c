#!/usr/bin/env bash
# A btrfs or XFS file system in an image file, mounted through a loop device,
# for the checks and benchmarks that need a file system that can share data
# between files (reflinks). Usage:
#
#   loop_fs.sh make KIND DIR [SIZE]   KIND btrfs or xfs; SIZE as truncate takes
#                                     it (default 1G). Makes the sparse image
#                                     DIR/KIND.img, mounts it on DIR/KIND and
#                                     prints that mount point.
#   loop_fs.sh remove MOUNTPOINT      Unmounts it, detaches its loop device and
#                                     deletes its image (what make made).
#
# Exit status of make: 0 when the file system is mounted; 77 when this machine
# cannot make one (not root, a tool missing, no loop device, the kernel or a
# container refusing the mount), with the reason on one line on stderr, for a
# caller to skip with; 1 for wrong arguments. Nothing is left behind on
# failure. The image is sparse: it takes on disk what is written into it.
set -uo pipefail

usage() {
    echo "usage: loop_fs.sh make btrfs|xfs DIR [SIZE] | loop_fs.sh remove MOUNTPOINT" >&2
    exit 1
}

cannot() {
    echo "loop_fs: $*" >&2
    exit 77
}

# The first line of a command's complaint, for the reason given.
first_line() { grep -m 1 . "$1" | cut -c1-200; }

make_fs() {
    local kind=$1 dir=$2 size=${3:-1G}
    local package mkfs_args
    case $kind in
        btrfs) package=btrfs-progs mkfs_args=(-q) ;;
        # Sharing asked for by name: older mkfs.xfs made file systems without it.
        xfs) package=xfsprogs mkfs_args=(-q -f -m reflink=1) ;;
        *) usage ;;
    esac
    [ -d "$dir" ] || usage
    dir=$(cd "$dir" && pwd)
    local img=$dir/$kind.img mnt=$dir/$kind
    [ -e "$img" ] || [ -e "$mnt" ] && { echo "loop_fs: $img or $mnt exists already" >&2; exit 1; }

    [ "$(id -u)" -eq 0 ] || cannot "making a $kind loop image needs root (losetup, mount)"
    export PATH=$PATH:/usr/sbin:/sbin
    local tool
    for tool in losetup mount umount mountpoint truncate numfmt; do
        command -v "$tool" >/dev/null 2>&1 || cannot "$tool is not installed"
    done
    command -v "mkfs.$kind" >/dev/null 2>&1 || cannot "mkfs.$kind is not installed (Debian: $package)"
    [ -e /dev/loop-control ] || ls /dev/loop[0-9]* >/dev/null 2>&1 || cannot "this machine has no loop devices (/dev/loop-control)"

    local want have
    want=$(numfmt --from=iec "${size%B}" 2>/dev/null) || usage
    have=$(df -B1 --output=avail "$dir" | tail -n 1 | tr -d ' ')
    [ "$have" -ge "$want" ] ||
        cannot "$size image wanted, only $((have / 1048576)) MiB free in $dir"

    local log=$dir/.$kind.log dev
    # Gives up with the first line of the step's complaint, leaving nothing.
    undo() {
        local why
        why=$(first_line "$log")
        rm -f "$img" "$log"
        cannot "$1$why"
    }
    truncate -s "$size" "$img" 2>"$log" || undo "truncate: "
    "mkfs.$kind" "${mkfs_args[@]}" "$img" >"$log" 2>&1 || undo "mkfs.$kind: "
    # Direct I/O to the image, where the loop driver allows it, keeps its
    # blocks out of the page cache a second time (once above, once below).
    dev=$(losetup --find --show --direct-io=on "$img" 2>"$log") ||
        dev=$(losetup --find --show "$img" 2>"$log") || undo "no loop device: "
    mkdir "$mnt"
    if ! mount -t "$kind" "$dev" "$mnt" 2>"$log"; then
        grep -qw "$kind" /proc/filesystems || echo "(the kernel lists no $kind in /proc/filesystems)" >>"$log"
        losetup -d "$dev"
        rmdir "$mnt"
        undo "cannot mount a $kind loop image here: "
    fi
    rm -f "$log"
    echo "$dev" >"$dir/.$kind.loop"
    echo "$mnt"
}

remove_fs() {
    local mnt=$1
    [ -n "$mnt" ] || usage
    mnt=${mnt%/}
    local dir=${mnt%/*} kind=${mnt##*/}
    local img=$dir/$kind.img state=$dir/.$kind.loop dev=""
    [ -f "$state" ] && dev=$(cat "$state")
    export PATH=$PATH:/usr/sbin:/sbin
    if mountpoint -q "$mnt" 2>/dev/null; then
        # A file system still busy a moment after its last user exits (a
        # FUSE daemon closing, a sync) gets a few tries.
        local i
        for i in 1 2 3 4 5; do
            umount "$mnt" 2>/dev/null && break
            sleep 0.2
        done
        mountpoint -q "$mnt" && { echo "loop_fs: $mnt is busy; left mounted" >&2; exit 1; }
    fi
    [ -n "$dev" ] && losetup -d "$dev" 2>/dev/null
    rm -f "$state"
    [ -d "$mnt" ] && rmdir "$mnt"
    rm -f "$img"
    return 0
}

case ${1:-} in
    make) [ $# -ge 3 ] && [ $# -le 4 ] || usage; make_fs "$2" "$3" "${4:-}" ;;
    remove) [ $# -eq 2 ] || usage; remove_fs "$2" ;;
    *) usage ;;
esac
