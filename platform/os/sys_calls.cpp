// SPDX-License-Identifier: Apache-2.0
#include "platform/sys_calls.h"

#include <sys/ioctl.h>
#include <sys/syscall.h>

namespace tam::os {

namespace {

// The C library's variadic calls, and the one it has no function for, with
// their last argument always given.
int OpenAt(int nDirFd, const char* pPath, int nFlags, mode_t nMode) {
    return ::openat(nDirFd, pPath, nFlags, nMode);
}

long OpenAt2(int nDirFd, const char* pPath, struct open_how* pHow, size_t nSize) {
    return ::syscall(SYS_openat2, nDirFd, pPath, pHow, nSize);
}

int Fcntl(int nFd, int nCommand, void* pArgument) {
    return ::fcntl(nFd, nCommand, pArgument);
}

int Ioctl(int nFd, unsigned long nRequest, void* pArgument) {
    return ::ioctl(nFd, nRequest, pArgument);
}

}  // namespace

// Filled in before any code of the process runs: the addresses are the
// dynamic linker's to resolve, there is no constructor to order.
constinit SysCallTable aSysCalls = {
    .openat = OpenAt,
    .openat2 = OpenAt2,
    .read = ::read,
    .pread = ::pread,
    .getdents64 = ::getdents64,
    .lseek = ::lseek,
    .opendir = ::opendir,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .mmap = ::mmap,
    .dup = ::dup,
    .fcntl = Fcntl,
    .ioctl = Ioctl,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fstatfs = ::fstatfs,
    .faccessat = ::faccessat,
    .realpath = ::realpath,
    .write = ::write,
    .writev = ::writev,
    .pwrite = ::pwrite,
    .copy_file_range = ::copy_file_range,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .fdatasync = ::fdatasync,
    .close = ::close,
    .renameat = ::renameat,
    .renameat2 = ::renameat2,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .mkdirat = ::mkdirat,
    .mkdtemp = ::mkdtemp,
    .mkstemp = ::mkstemp,
    .fchown = ::fchown,
    .fchownat = ::fchownat,
    .fchmod = ::fchmod,
    .fchmodat = ::fchmodat,
    .futimens = ::futimens,
};

}  // namespace tam::os
