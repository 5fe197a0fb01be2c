// SPDX-License-Identifier: Apache-2.0
/* latency_fs: a passthrough file system that waits a fixed time before it
 * answers each request, as a network home directory does. The bench runs the
 * migration and cp -a over it to see what the round trips cost them.
 *
 *   latency_fs BACKING MOUNTPOINT [-o delay_us=N] [FUSE options, e.g. -f]
 *
 * Every request that reaches this process (lookups, status, opens, reads,
 * writes, directory listings, renames, ...) first sleeps delay_us
 * microseconds (default 200), then does its work on the same name below
 * BACKING. What the kernel answers from its own caches (attributes and names
 * for a second, as libfuse sets them, and the page cache while a file stays
 * open) costs nothing, as on NFS. Requests are served by libfuse's pool of
 * threads, so concurrent requests wait concurrently, as on a network.
 *
 * Unmount with "fusermount3 -u MOUNTPOINT" (or umount as root); the process
 * then exits.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

struct options {
    unsigned delay_us;
};

static struct options opts = {200};
static int backing_fd = -1;
static char backing_path[PATH_MAX];

static const struct fuse_opt option_spec[] = {
    {"delay_us=%u", offsetof(struct options, delay_us), 0},
    FUSE_OPT_END,
};

/* The round trip every request pays. */
static void wait_round_trip(void) {
    if (opts.delay_us == 0) return;
    struct timespec ts = {(time_t)(opts.delay_us / 1000000u),
                          (long)(opts.delay_us % 1000000u) * 1000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

/* A mount-relative path ("/a/b") as a name relative to the backing
 * directory's descriptor. */
static const char* rel(const char* path) {
    while (*path == '/') ++path;
    return *path ? path : ".";
}

/* The same as a full path, for the calls that have no *at form. */
static int full(char* out, size_t size, const char* path) {
    int n = snprintf(out, size, "%s/%s", backing_path, rel(path));
    return n < 0 || (size_t)n >= size ? -ENAMETOOLONG : 0;
}

#define RET(expr) return (expr) < 0 ? -errno : 0

static void* lfs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    /* The backing file system's inode numbers, so that a file's identity
     * (device, inode) stays what it was from one look to the next. */
    cfg->use_ino = 1;
    /* Unlinked open files go at once; the requests use descriptors. */
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    return NULL;
}

static int lfs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    wait_round_trip();
    if (fi) RET(fstat((int)fi->fh, st));
    RET(fstatat(backing_fd, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int lfs_access(const char* path, int mask) {
    wait_round_trip();
    RET(faccessat(backing_fd, rel(path), mask, AT_SYMLINK_NOFOLLOW));
}

static int lfs_readlink(const char* path, char* buf, size_t size) {
    wait_round_trip();
    if (size == 0) return -EINVAL;
    ssize_t n = readlinkat(backing_fd, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

static int lfs_opendir(const char* path, struct fuse_file_info* fi) {
    wait_round_trip();
    int fd = openat(backing_fd, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        return -err;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

static int lfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                       struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)offset;
    (void)flags;
    wait_round_trip();
    DIR* dir = (DIR*)(uintptr_t)fi->fh;
    rewinddir(dir);
    struct dirent* d;
    errno = 0;
    while ((d = readdir(dir)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = d->d_ino;
        st.st_mode = (mode_t)(DTTOIF(d->d_type));
        if (filler(buf, d->d_name, &st, 0, 0)) break;
    }
    return errno ? -errno : 0;
}

static int lfs_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    wait_round_trip();
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int lfs_mknod(const char* path, mode_t mode, dev_t rdev) {
    wait_round_trip();
    RET(mknodat(backing_fd, rel(path), mode, rdev));
}

static int lfs_mkdir(const char* path, mode_t mode) {
    wait_round_trip();
    RET(mkdirat(backing_fd, rel(path), mode));
}

static int lfs_unlink(const char* path) {
    wait_round_trip();
    RET(unlinkat(backing_fd, rel(path), 0));
}

static int lfs_rmdir(const char* path) {
    wait_round_trip();
    RET(unlinkat(backing_fd, rel(path), AT_REMOVEDIR));
}

static int lfs_symlink(const char* target, const char* path) {
    wait_round_trip();
    RET(symlinkat(target, backing_fd, rel(path)));
}

static int lfs_rename(const char* from, const char* to, unsigned int flags) {
    wait_round_trip();
    RET(renameat2(backing_fd, rel(from), backing_fd, rel(to), flags));
}

static int lfs_link(const char* from, const char* to) {
    wait_round_trip();
    RET(linkat(backing_fd, rel(from), backing_fd, rel(to), 0));
}

static int lfs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    wait_round_trip();
    if (fi) RET(fchmod((int)fi->fh, mode));
    RET(fchmodat(backing_fd, rel(path), mode, 0));
}

static int lfs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    wait_round_trip();
    if (fi) RET(fchown((int)fi->fh, uid, gid));
    RET(fchownat(backing_fd, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int lfs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    wait_round_trip();
    if (fi) RET(ftruncate((int)fi->fh, size));
    int fd = openat(backing_fd, rel(path), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -errno;
    int r = ftruncate(fd, size) < 0 ? -errno : 0;
    close(fd);
    return r;
}

static int lfs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    wait_round_trip();
    if (fi) RET(futimens((int)fi->fh, tv));
    RET(utimensat(backing_fd, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int lfs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    wait_round_trip();
    int fd = openat(backing_fd, rel(path), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int lfs_open(const char* path, struct fuse_file_info* fi) {
    wait_round_trip();
    int fd = openat(backing_fd, rel(path), fi->flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int lfs_read(const char* path, char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
    (void)path;
    wait_round_trip();
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int lfs_write(const char* path, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
    (void)path;
    wait_round_trip();
    ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int lfs_statfs(const char* path, struct statvfs* st) {
    (void)path;
    wait_round_trip();
    RET(fstatvfs(backing_fd, st));
}

static int lfs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    wait_round_trip();
    close((int)fi->fh);
    return 0;
}

static int lfs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    wait_round_trip();
    RET(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int lfs_fallocate(const char* path, int mode, off_t offset, off_t length,
                         struct fuse_file_info* fi) {
    (void)path;
    wait_round_trip();
    RET(fallocate((int)fi->fh, mode, offset, length));
}

static int lfs_setxattr(const char* path, const char* name, const char* value, size_t size,
                        int flags) {
    wait_round_trip();
    char p[PATH_MAX];
    int r = full(p, sizeof p, path);
    if (r) return r;
    RET(lsetxattr(p, name, value, size, flags));
}

static int lfs_getxattr(const char* path, const char* name, char* value, size_t size) {
    wait_round_trip();
    char p[PATH_MAX];
    int r = full(p, sizeof p, path);
    if (r) return r;
    ssize_t n = lgetxattr(p, name, value, size);
    return n < 0 ? -errno : (int)n;
}

static int lfs_listxattr(const char* path, char* list, size_t size) {
    wait_round_trip();
    char p[PATH_MAX];
    int r = full(p, sizeof p, path);
    if (r) return r;
    ssize_t n = llistxattr(p, list, size);
    return n < 0 ? -errno : (int)n;
}

static int lfs_removexattr(const char* path, const char* name) {
    wait_round_trip();
    char p[PATH_MAX];
    int r = full(p, sizeof p, path);
    if (r) return r;
    RET(lremovexattr(p, name));
}

static ssize_t lfs_copy_file_range(const char* path_in, struct fuse_file_info* fi_in, off_t off_in,
                                   const char* path_out, struct fuse_file_info* fi_out,
                                   off_t off_out, size_t len, int flags) {
    (void)path_in;
    (void)path_out;
    wait_round_trip();
    loff_t in = off_in, out = off_out;
    ssize_t n = copy_file_range((int)fi_in->fh, &in, (int)fi_out->fh, &out, len, (unsigned)flags);
    return n < 0 ? -errno : n;
}

static off_t lfs_lseek(const char* path, off_t off, int whence, struct fuse_file_info* fi) {
    (void)path;
    wait_round_trip();
    off_t r = lseek((int)fi->fh, off, whence);
    return r < 0 ? -errno : r;
}

static const struct fuse_operations operations = {
    .getattr = lfs_getattr,
    .readlink = lfs_readlink,
    .mknod = lfs_mknod,
    .mkdir = lfs_mkdir,
    .unlink = lfs_unlink,
    .rmdir = lfs_rmdir,
    .symlink = lfs_symlink,
    .rename = lfs_rename,
    .link = lfs_link,
    .chmod = lfs_chmod,
    .chown = lfs_chown,
    .truncate = lfs_truncate,
    .open = lfs_open,
    .read = lfs_read,
    .write = lfs_write,
    .statfs = lfs_statfs,
    .release = lfs_release,
    .fsync = lfs_fsync,
    .setxattr = lfs_setxattr,
    .getxattr = lfs_getxattr,
    .listxattr = lfs_listxattr,
    .removexattr = lfs_removexattr,
    .opendir = lfs_opendir,
    .readdir = lfs_readdir,
    .releasedir = lfs_releasedir,
    .init = lfs_init,
    .access = lfs_access,
    .create = lfs_create,
    .utimens = lfs_utimens,
    .fallocate = lfs_fallocate,
    .copy_file_range = lfs_copy_file_range,
    .lseek = lfs_lseek,
};

int main(int argc, char* argv[]) {
    if (argc < 3 || argv[1][0] == '-') {
        fprintf(stderr, "usage: latency_fs BACKING MOUNTPOINT [-o delay_us=N] [FUSE options]\n");
        return 2;
    }
    if (!realpath(argv[1], backing_path)) {
        perror(argv[1]);
        return 1;
    }
    backing_fd = open(backing_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing_fd < 0) {
        perror(backing_path);
        return 1;
    }
    /* The backing directory is taken out; the rest is libfuse's. */
    argv[1] = argv[0];
    struct fuse_args args = FUSE_ARGS_INIT(argc - 1, argv + 1);
    if (fuse_opt_parse(&args, &opts, option_spec, NULL) == -1) return 2;
    /* Sleeps as short as asked: the worker threads inherit this slack. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    /* The files are made with the modes asked for, as on any file system. */
    umask(0);
    int r = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    return r;
}
