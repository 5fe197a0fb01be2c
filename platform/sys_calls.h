// SPDX-License-Identifier: Apache-2.0
// The system calls of our libraries that can fail in the field, through one
// table of function pointers per process.
//
// Every open, read, write, status, rename, link, unlink, change of owner or
// mode, sync and close of the runtime and of the storage library goes through
// tam::os::aSysCalls, not to the C library directly, so that a test can make
// any one of them fail: the Nth rename of a copy, a close that reports EIO, a
// full disk at the Nth write (tests/support/sys_fault.h swaps an entry and
// puts it back). The header is exported, so that tammig's own writes can go
// the same way. Each entry has the arguments, the result and
// the errno of the system's function of that name; the table starts out
// holding those functions, so a release build pays one indirect call per
// system call, and nothing else: no lock, no allocation, no check.
//
// The functions below the table are what the code calls: tam::os::openat and
// the others as the system has them, and the forms by path (open, stat,
// lstat, access, rename, link, unlink, rmdir, mkdir, lchown) as the *at call
// from the current directory, which is what the C library does for them
// too. So one entry stands for one kind of step, however it is named: a
// fault on fstatat reaches every stat, one on renameat every rename.
//
// The table lives in libtamos.so, the one library below both the runtime and
// the storage library, so that the process has one table whichever of our
// libraries it loads. An entry is swapped only while no other thread makes
// calls through it (tests do it before the steps they watch); the table is
// not the place for a program's own policy. SQLite's own reads and writes go
// through SQLite's file system layer, not through this table.
#ifndef TAM_PLATFORM_SYS_CALLS_H
#define TAM_PLATFORM_SYS_CALLS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>   // renameat, renameat2
#include <cstdlib>  // realpath, mkdtemp, mkstemp

#define TAM_OS_API __attribute__((visibility("default")))

struct open_how;  // <linux/openat2.h>

namespace tam::os {

struct SysCallTable {
    // Opening and reading. The variadic calls of the C library (openat,
    // fcntl, ioctl) take their last argument always here.
    int (*openat)(int nDirFd, const char* pPath, int nFlags, mode_t nMode);
    long (*openat2)(int nDirFd, const char* pPath, struct open_how* pHow, size_t nSize);
    ssize_t (*read)(int nFd, void* p, size_t n);
    ssize_t (*pread)(int nFd, void* p, size_t n, off_t nAt);
    ssize_t (*getdents64)(int nFd, void* p, size_t n);
    off_t (*lseek)(int nFd, off_t nOffset, int nWhence);
    DIR* (*opendir)(const char* pPath);
    DIR* (*fdopendir)(int nFd);
    struct dirent* (*readdir)(DIR* pDir);
    void* (*mmap)(void* pAt, size_t n, int nProtection, int nFlags, int nFd, off_t nOffset);
    int (*dup)(int nFd);
    int (*fcntl)(int nFd, int nCommand, void* pArgument);
    int (*ioctl)(int nFd, unsigned long nRequest, void* pArgument);
    // Status.
    int (*fstat)(int nFd, struct stat* pSt);
    int (*fstatat)(int nDirFd, const char* pPath, struct stat* pSt, int nFlags);
    int (*fstatfs)(int nFd, struct statfs* pFs);
    int (*faccessat)(int nDirFd, const char* pPath, int nMode, int nFlags);
    char* (*realpath)(const char* pPath, char* pResolved);
    // Writing.
    ssize_t (*write)(int nFd, const void* p, size_t n);
    ssize_t (*writev)(int nFd, const struct iovec* pIov, int nIov);
    ssize_t (*pwrite)(int nFd, const void* p, size_t n, off_t nAt);
    ssize_t (*copy_file_range)(int nIn, off_t* pInAt, int nOut, off_t* pOutAt, size_t n,
                               unsigned nFlags);
    int (*ftruncate)(int nFd, off_t nSize);
    int (*fsync)(int nFd);
    int (*fdatasync)(int nFd);
    int (*close)(int nFd);
    // Names in directories.
    int (*renameat)(int nFromDir, const char* pFrom, int nToDir, const char* pTo);
    int (*renameat2)(int nFromDir, const char* pFrom, int nToDir, const char* pTo, unsigned nFlags);
    int (*linkat)(int nFromDir, const char* pFrom, int nToDir, const char* pTo, int nFlags);
    int (*unlinkat)(int nDirFd, const char* pPath, int nFlags);
    int (*mkdirat)(int nDirFd, const char* pPath, mode_t nMode);
    char* (*mkdtemp)(char* pTemplate);
    int (*mkstemp)(char* pTemplate);
    // Owner, mode and times.
    int (*fchown)(int nFd, uid_t nUid, gid_t nGid);
    int (*fchownat)(int nDirFd, const char* pPath, uid_t nUid, gid_t nGid, int nFlags);
    int (*fchmod)(int nFd, mode_t nMode);
    int (*fchmodat)(int nDirFd, const char* pPath, mode_t nMode, int nFlags);
    int (*futimens)(int nFd, const struct timespec* pTimes);
};

// The process's one table.
extern TAM_OS_API SysCallTable aSysCalls;

inline int openat(int nDirFd, const char* pPath, int nFlags, mode_t nMode = 0) {
    return aSysCalls.openat(nDirFd, pPath, nFlags, nMode);
}
inline int open(const char* pPath, int nFlags, mode_t nMode = 0) {
    return aSysCalls.openat(AT_FDCWD, pPath, nFlags, nMode);
}
inline long openat2(int nDirFd, const char* pPath, struct open_how* pHow, size_t nSize) {
    return aSysCalls.openat2(nDirFd, pPath, pHow, nSize);
}
inline ssize_t read(int nFd, void* p, size_t n) {
    return aSysCalls.read(nFd, p, n);
}
inline ssize_t pread(int nFd, void* p, size_t n, off_t nAt) {
    return aSysCalls.pread(nFd, p, n, nAt);
}
inline ssize_t getdents64(int nFd, void* p, size_t n) {
    return aSysCalls.getdents64(nFd, p, n);
}
inline off_t lseek(int nFd, off_t nOffset, int nWhence) {
    return aSysCalls.lseek(nFd, nOffset, nWhence);
}
inline DIR* opendir(const char* pPath) {
    return aSysCalls.opendir(pPath);
}
inline DIR* fdopendir(int nFd) {
    return aSysCalls.fdopendir(nFd);
}
inline struct dirent* readdir(DIR* pDir) {
    return aSysCalls.readdir(pDir);
}
inline void* mmap(void* pAt, size_t n, int nProtection, int nFlags, int nFd, off_t nOffset) {
    return aSysCalls.mmap(pAt, n, nProtection, nFlags, nFd, nOffset);
}
inline int dup(int nFd) {
    return aSysCalls.dup(nFd);
}
inline int fcntl(int nFd, int nCommand) {
    return aSysCalls.fcntl(nFd, nCommand, nullptr);
}
inline int fcntl(int nFd, int nCommand, int nArgument) {
    return aSysCalls.fcntl(nFd, nCommand,
                           reinterpret_cast<void*>(static_cast<intptr_t>(nArgument)));
}
inline int fcntl(int nFd, int nCommand, struct flock* pLock) {
    return aSysCalls.fcntl(nFd, nCommand, pLock);
}
inline int ioctl(int nFd, unsigned long nRequest, void* pArgument) {
    return aSysCalls.ioctl(nFd, nRequest, pArgument);
}
inline int fstat(int nFd, struct stat* pSt) {
    return aSysCalls.fstat(nFd, pSt);
}
inline int fstatat(int nDirFd, const char* pPath, struct stat* pSt, int nFlags) {
    return aSysCalls.fstatat(nDirFd, pPath, pSt, nFlags);
}
inline int stat(const char* pPath, struct stat* pSt) {
    return aSysCalls.fstatat(AT_FDCWD, pPath, pSt, 0);
}
inline int lstat(const char* pPath, struct stat* pSt) {
    return aSysCalls.fstatat(AT_FDCWD, pPath, pSt, AT_SYMLINK_NOFOLLOW);
}
inline int fstatfs(int nFd, struct statfs* pFs) {
    return aSysCalls.fstatfs(nFd, pFs);
}
inline int faccessat(int nDirFd, const char* pPath, int nMode, int nFlags) {
    return aSysCalls.faccessat(nDirFd, pPath, nMode, nFlags);
}
inline int access(const char* pPath, int nMode) {
    return aSysCalls.faccessat(AT_FDCWD, pPath, nMode, 0);
}
inline char* realpath(const char* pPath, char* pResolved) {
    return aSysCalls.realpath(pPath, pResolved);
}
inline ssize_t write(int nFd, const void* p, size_t n) {
    return aSysCalls.write(nFd, p, n);
}
inline ssize_t writev(int nFd, const struct iovec* pIov, int nIov) {
    return aSysCalls.writev(nFd, pIov, nIov);
}
inline ssize_t pwrite(int nFd, const void* p, size_t n, off_t nAt) {
    return aSysCalls.pwrite(nFd, p, n, nAt);
}
inline ssize_t copy_file_range(int nIn, off_t* pInAt, int nOut, off_t* pOutAt, size_t n,
                               unsigned nFlags) {
    return aSysCalls.copy_file_range(nIn, pInAt, nOut, pOutAt, n, nFlags);
}
inline int ftruncate(int nFd, off_t nSize) {
    return aSysCalls.ftruncate(nFd, nSize);
}
inline int fsync(int nFd) {
    return aSysCalls.fsync(nFd);
}
inline int fdatasync(int nFd) {
    return aSysCalls.fdatasync(nFd);
}
inline int close(int nFd) {
    return aSysCalls.close(nFd);
}
inline int renameat(int nFromDir, const char* pFrom, int nToDir, const char* pTo) {
    return aSysCalls.renameat(nFromDir, pFrom, nToDir, pTo);
}
inline int rename(const char* pFrom, const char* pTo) {
    return aSysCalls.renameat(AT_FDCWD, pFrom, AT_FDCWD, pTo);
}
inline int renameat2(int nFromDir, const char* pFrom, int nToDir, const char* pTo,
                     unsigned nFlags) {
    return aSysCalls.renameat2(nFromDir, pFrom, nToDir, pTo, nFlags);
}
inline int linkat(int nFromDir, const char* pFrom, int nToDir, const char* pTo, int nFlags) {
    return aSysCalls.linkat(nFromDir, pFrom, nToDir, pTo, nFlags);
}
inline int link(const char* pFrom, const char* pTo) {
    return aSysCalls.linkat(AT_FDCWD, pFrom, AT_FDCWD, pTo, 0);
}
inline int unlinkat(int nDirFd, const char* pPath, int nFlags) {
    return aSysCalls.unlinkat(nDirFd, pPath, nFlags);
}
inline int unlink(const char* pPath) {
    return aSysCalls.unlinkat(AT_FDCWD, pPath, 0);
}
inline int rmdir(const char* pPath) {
    return aSysCalls.unlinkat(AT_FDCWD, pPath, AT_REMOVEDIR);
}
inline int mkdirat(int nDirFd, const char* pPath, mode_t nMode) {
    return aSysCalls.mkdirat(nDirFd, pPath, nMode);
}
inline int mkdir(const char* pPath, mode_t nMode) {
    return aSysCalls.mkdirat(AT_FDCWD, pPath, nMode);
}
inline char* mkdtemp(char* pTemplate) {
    return aSysCalls.mkdtemp(pTemplate);
}
inline int mkstemp(char* pTemplate) {
    return aSysCalls.mkstemp(pTemplate);
}
inline int fchown(int nFd, uid_t nUid, gid_t nGid) {
    return aSysCalls.fchown(nFd, nUid, nGid);
}
inline int fchownat(int nDirFd, const char* pPath, uid_t nUid, gid_t nGid, int nFlags) {
    return aSysCalls.fchownat(nDirFd, pPath, nUid, nGid, nFlags);
}
inline int lchown(const char* pPath, uid_t nUid, gid_t nGid) {
    return aSysCalls.fchownat(AT_FDCWD, pPath, nUid, nGid, AT_SYMLINK_NOFOLLOW);
}
inline int fchmod(int nFd, mode_t nMode) {
    return aSysCalls.fchmod(nFd, nMode);
}
inline int fchmodat(int nDirFd, const char* pPath, mode_t nMode, int nFlags) {
    return aSysCalls.fchmodat(nDirFd, pPath, nMode, nFlags);
}
inline int futimens(int nFd, const struct timespec aTimes[2]) {
    return aSysCalls.futimens(nFd, aTimes);
}

}  // namespace tam::os

#endif
