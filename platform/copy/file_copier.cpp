// SPDX-License-Identifier: Apache-2.0
#include "platform/file_copier.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/change_listener.h"
#include "platform/copy/copy_job.h"
#include "platform/fs/dir_anchor.h"
#include "platform/fs/source_view.h"
#include "platform/profile/config_session.h"
#include "platform/run/placement.h"
#include "platform/run/what_if.h"
#include "platform/run_policy.h"
#include "platform/stop_request.h"
#include "platform/sys_calls.h"

namespace {

constexpr size_t kChunk = size_t(8) << 20;  // progress is told at least this often

// Closes a descriptor when it goes out of scope.
struct Fd {
    int n = -1;
    Fd() = default;
    explicit Fd(int nFd) : n(nFd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (n >= 0) tam::os::close(n);
    }
};

FSysError Errno() {
    return static_cast<FSysError>(errno ? errno : EIO);
}

// Where the bytes written go besides the copy: to a listener that asked for
// them (ChangeListener::WantsCopyData), or nowhere.
struct DataSink {
    ChangeListener* pListener = nullptr;
    const std::string* pTarget = nullptr;
    bool Wanted() const { return pTarget != nullptr; }
    void Data(const void* p, size_t n) const {
        if (pTarget && n > 0) pListener->OnCopyData(*pTarget, p, n);
    }
};

// The buffer data moves through when it does not move by the kernel's copy,
// kept from copy to copy: a fresh one would be zeroed and mapped every time.
constexpr size_t kBufSize = size_t(256) << 10;
char* CopyBuffer() {
    static thread_local std::unique_ptr<char[]> p;
    if (!p) p.reset(new char[kBufSize]);
    return p.get();
}

// All of n bytes at p to nOut (at nAt, or where its offset stands when nAt
// is negative).
FSysError WriteAll(int nOut, const char* p, size_t n, off_t nAt) {
    for (size_t nOff = 0; nOff < n;) {
        const ssize_t w = nAt < 0 ? tam::os::write(nOut, p + nOff, n - nOff)
                                  : tam::os::pwrite(nOut, p + nOff, n - nOff, nAt + off_t(nOff));
        if (w < 0) {
            if (errno == EINTR) continue;
            return Errno();
        }
        nOff += static_cast<size_t>(w);
    }
    return FSYS_ERR_OK;
}

// Copies nIn into nOut, preferring the kernel's own copy unless rSink wants
// the bytes, and tells the listener how far it got. nSize is what the
// source claimed: a file of that size is copied as long as it was when it
// was opened, without a last call to find its end; one that claims 0
// (kernel files) is read to its end. rDone is the number of bytes written.
FSysError CopyContent(int nIn, int nOut, uint64_t nSize, ChangeListener* pListener,
                      const DataSink& rSink, uint64_t& rDone) {
    uint64_t nDone = 0;
    bool bKernelCopy = !rSink.Wanted();
    while (nSize == 0 || nDone < nSize) {
        if (IsStopRequested()) return ECANCELED;
        ssize_t n;
        if (bKernelCopy) {
            const size_t nWant =
                nSize == 0 ? kChunk : size_t(std::min<uint64_t>(kChunk, nSize - nDone));
            n = tam::os::copy_file_range(nIn, nullptr, nOut, nullptr, nWant, 0);
            if (n < 0 && errno == EINTR) continue;
            // Not possible between these two files; or nothing at once, which
            // some kernel files answer although they have content: read them.
            if ((n < 0 && nDone == 0 &&
                 (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                  errno == EBADF)) ||
                (n == 0 && nDone == 0)) {
                bKernelCopy = false;
                continue;
            }
            if (n < 0) return Errno();
        } else {
            char* pBuf = CopyBuffer();
            // A file of known size is read in pieces that end where it does,
            // so that no last read is needed to find its end.
            const size_t nWant =
                nSize == 0 ? kBufSize : size_t(std::min<uint64_t>(kBufSize, nSize - nDone));
            n = tam::os::read(nIn, pBuf, nWant);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Errno();
            }
            if (FSysError nErr = WriteAll(nOut, pBuf, static_cast<size_t>(n), -1);
                nErr != FSYS_ERR_OK)
                return nErr;
            rSink.Data(pBuf, static_cast<size_t>(n));
        }
        if (n == 0) break;
        nDone += static_cast<uint64_t>(n);
        // The last chunk is told below, with the end.
        if (pListener && nDone < nSize) pListener->OnCopyProgress(nDone, nSize);
    }
    rDone = nDone;
    if (pListener) pListener->OnCopyProgress(nDone, std::max(nSize, nDone));
    return FSYS_ERR_OK;
}

// Copies the bytes [nFrom, nTo) of nIn to the same place in nOut, by the
// kernel's copy where it can, else by pread and pwrite (and then tells
// rSink); rKernel says which and is turned off for good once the kernel
// cannot copy between the two. rEnd is where the copy ended: nTo, or less
// when the source ended sooner.
FSysError CopyRange(int nIn, int nOut, uint64_t nFrom, uint64_t nTo, bool& rKernel,
                    const DataSink& rSink, uint64_t& rEnd) {
    off_t nInOff = static_cast<off_t>(nFrom), nOutOff = static_cast<off_t>(nFrom);
    while (static_cast<uint64_t>(nInOff) < nTo) {
        const size_t nWant = size_t(std::min<uint64_t>(kChunk, nTo - uint64_t(nInOff)));
        ssize_t n;
        if (rKernel) {
            n = tam::os::copy_file_range(nIn, &nInOff, nOut, &nOutOff, nWant, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                rKernel = false;
                continue;
            }
            if (n < 0) return Errno();
        } else {
            char* pBuf = CopyBuffer();
            n = tam::os::pread(nIn, pBuf, std::min(nWant, kBufSize), nInOff);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Errno();
            if (FSysError nErr = WriteAll(nOut, pBuf, static_cast<size_t>(n), nOutOff);
                nErr != FSYS_ERR_OK)
                return nErr;
            rSink.Data(pBuf, static_cast<size_t>(n));
            nInOff += n;
            nOutOff += n;
        }
        if (n == 0) break;  // the file became shorter: the holes below make up its size
    }
    rEnd = static_cast<uint64_t>(nInOff);
    return FSYS_ERR_OK;
}

// A file with holes (fewer blocks than its size needs) is copied extent by
// extent, as the source's SEEK_DATA and SEEK_HOLE find them, and the copy
// gets the same holes: what reads as zeros is not written. The copy has
// the source's size. ENOTSUP when the source's file system cannot tell
// where its data lies: then the file is copied whole. Progress counts the
// holes as done.
FSysError CopySparse(int nIn, int nOut, uint64_t nSize, ChangeListener* pListener,
                     const DataSink& rSink, uint64_t& rDone) {
    bool bKernel = !rSink.Wanted();
    uint64_t nPos = 0;
    // The sink hears the copy as it will read: the data, and zeros for each
    // hole and for what a source that became shorter left out, up to the
    // copy's size (the truncate below).
    uint64_t nTold = 0;
    auto fZerosTo = [&](uint64_t nTo) {
        if (nTo > nTold) rSink.Data(nullptr, size_t(nTo - nTold));
        nTold = std::max(nTold, nTo);
    };
    while (nPos < nSize) {
        if (IsStopRequested()) return ECANCELED;
        const off_t nData = tam::os::lseek(nIn, static_cast<off_t>(nPos), SEEK_DATA);
        if (nData < 0 && errno == ENXIO) break;  // nothing but a hole to the end
        if (nData < 0) return nPos == 0 && errno == EINVAL ? ENOTSUP : Errno();
        const off_t nHole = tam::os::lseek(nIn, nData, SEEK_HOLE);
        if (nHole < 0) return Errno();
        const uint64_t nTo = std::min<uint64_t>(uint64_t(nHole), nSize);
        if (uint64_t(nData) >= nTo) break;
        for (uint64_t nFrom = uint64_t(nData); nFrom < nTo;) {
            const uint64_t nStep = std::min<uint64_t>(nTo, nFrom + kChunk);
            if (rSink.Wanted()) fZerosTo(nFrom);
            uint64_t nEnd = nFrom;
            if (FSysError nErr = CopyRange(nIn, nOut, nFrom, nStep, bKernel, rSink, nEnd);
                nErr != FSYS_ERR_OK)
                return nErr;
            if (rSink.Wanted()) nTold = nEnd;
            nFrom = nStep;
            if (IsStopRequested()) return ECANCELED;
            if (pListener && nFrom < nSize) pListener->OnCopyProgress(nFrom, nSize);
        }
        nPos = nTo;
    }
    if (tam::os::ftruncate(nOut, static_cast<off_t>(nSize)) != 0) return Errno();
    fZerosTo(nSize);
    rDone = nSize;
    if (pListener) pListener->OnCopyProgress(nSize, nSize);
    return FSYS_ERR_OK;
}

// The copy's owner, mode and times, as the copier gives them. The umask
// or a default ACL may have taken bits away; changing the mode costs a
// write of the inode, looking at it does not. The owner goes before the
// mode, as a change of owner clears some bits, and only where the copy is
// not the right one's already (bGuarded: nUid, nGid). A copy that belongs
// to another than its source's owner does not run as either. A named copy
// was made with 0600 and always gets its mode.
// pMade, when given, gets the copy as it stands afterwards, all but its
// change time (its device and inode, size, owner, mode and times); false
// there when it could not be looked at.
FSysError SetAttributes(int nOut, const struct stat& rSt, bool bGuarded, uid_t nUid, gid_t nGid,
                        bool bNamed, struct stat* pMade = nullptr) {
    const mode_t nMode = rSt.st_mode & 07777;
    struct stat aMade {};
    const bool bLooked = tam::os::fstat(nOut, &aMade) == 0;
    if (pMade) pMade->st_ino = 0;
    bool bChowned = false;
    if (bGuarded && (!bLooked || aMade.st_uid != nUid || aMade.st_gid != nGid)) {
        if (tam::os::fchown(nOut, nUid, nGid) != 0) return Errno();
        aMade.st_uid = nUid;
        aMade.st_gid = nGid;
        bChowned = true;
    }
    mode_t nWanted = nMode;
    if (bLooked && (aMade.st_uid != rSt.st_uid || aMade.st_gid != rSt.st_gid))
        nWanted &= ~mode_t(S_ISUID | S_ISGID);
    if ((bNamed || bChowned || !bLooked || (aMade.st_mode & 07777) != nWanted) &&
        tam::os::fchmod(nOut, nWanted) != 0)
        return Errno();
    struct timespec aTimes[2] = {rSt.st_atim, rSt.st_mtim};
    if (tam::os::futimens(nOut, aTimes) != 0) return Errno();
    if (pMade && bLooked) {
        *pMade = aMade;
        pMade->st_mode = (aMade.st_mode & ~mode_t(07777)) | nWanted;
        pMade->st_atim = rSt.st_atim;
        pMade->st_mtim = rSt.st_mtim;
    }
    return FSYS_ERR_OK;
}

// Copies nIn's data to nOut as the copier does: a file that takes fewer
// blocks than its size has holes, and keeps them (as cp does).
FSysError CopyData(int nIn, int nOut, const struct stat& rSt, ChangeListener* pListener,
                   const DataSink& rSink, uint64_t& rCopied) {
    const uint64_t nSize = static_cast<uint64_t>(rSt.st_size);
    FSysError nErr = ENOTSUP;
    if (nSize > 0 && uint64_t(rSt.st_blocks) * 512 < nSize)
        nErr = CopySparse(nIn, nOut, nSize, pListener, rSink, rCopied);
    if (nErr == ENOTSUP) nErr = CopyContent(nIn, nOut, nSize, pListener, rSink, rCopied);
    return nErr;
}

constexpr int kNameTries = 100;

// How an unnamed file gets a name: through its descriptor, which needs a
// privilege, or through /proc, which needs /proc. The one that worked last
// is tried first.
std::atomic<bool> bLinkByProc{false};

int LinkUnnamed(int nFd, int nDirFd, const char* pName) {
    char aProc[32];
    std::snprintf(aProc, sizeof aProc, "/proc/self/fd/%d", nFd);
    for (int nTry = 0; nTry < 2; ++nTry) {
        int nRes = bLinkByProc ? tam::os::linkat(AT_FDCWD, aProc, nDirFd, pName, AT_SYMLINK_FOLLOW)
                               : tam::os::linkat(nFd, "", nDirFd, pName, AT_EMPTY_PATH);
        if (nRes == 0 || errno != ENOENT) return nRes;
        // ENOENT: this way is closed to us (or the directory is gone, and
        // the other way says so again).
        bLinkByProc = !bLinkByProc.load();
    }
    return -1;
}

// Unnamed files need support from the file system (and a way to name them);
// once they failed, the copier makes named temporary files.
std::atomic<bool> bUnnamedWorks{true};

// A new named temporary file in nDirFd, for file systems without unnamed
// ones; the listener hears of its name before it exists.
int CreateNamed(int nDirFd, const DirEntry& rDir, const std::string& rTarget,
                ChangeListener* pListener, std::string& rName) {
    for (int nTry = 0; nTry < kNameTries; ++nTry) {
        rName = tam_platform::TempName(".tam-copy-");
        if (pListener) pListener->OnFilePlacing(rTarget, tam_platform::Beside(rDir.Text(), rName));
        if (pListener && !pListener->IsPlacingRecorded(rTarget)) {
            errno = ECANCELED;
            return -1;
        }
        int nFd =
            tam::os::openat(nDirFd, rName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (nFd >= 0 || errno != EEXIST) return nFd;
    }
    errno = EEXIST;
    return -1;
}

// What-if mode: whether a copy could be put at aName in rDir, as far as
// looking can tell (the directory is there, or would have been made, and
// may be written; no directory or, under the policy, link in the way).
// bReplaced when something stands there for the run.
FSysError WhatIfTarget(const std::string& rPath, const DirEntry& rTargetDir, std::string_view aName,
                       bool bGuarded, bool& rReplaced) {
    using tam_platform::OverlayFind;
    using tam_platform::Seen;
    const std::string_view aPath = rPath;
    const std::string& rDir = rTargetDir.Text();
    tam_platform::OverlayView aView;
    if (OverlayFind(aPath, aView) && aView.eKind != Seen::kGone) {
        rReplaced = true;
        return aView.eKind == Seen::kDir ? EISDIR : FSYS_ERR_OK;
    }
    if (OverlayFind(rDir, aView)) {
        // A directory the run would have made: new, and the run's own.
        if (aView.eKind != Seen::kDir) return aView.eKind == Seen::kGone ? ENOENT : ENOTDIR;
        rReplaced = false;
        return FSYS_ERR_OK;
    }
    Fd aDir(bGuarded ? tam_platform::OpenGuardedDir(rDir)
                     : tam::os::open(rDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (aDir.n < 0) return Errno();
    struct stat aOld {};
    const std::string aName0(aName);
    rReplaced = tam::os::fstatat(aDir.n, aName0.c_str(), &aOld, AT_SYMLINK_NOFOLLOW) == 0 &&
                !(OverlayFind(aPath, aView) && aView.eKind == Seen::kGone);
    if (rReplaced && S_ISDIR(aOld.st_mode)) return EISDIR;
    if (rReplaced && bGuarded && S_ISLNK(aOld.st_mode)) return ELOOP;
    // The rights the process has: a real run would need to write there.
    if (const int nErr = MayWriteInto(aDir.n); nErr != 0) return static_cast<FSysError>(nErr);
    return FSYS_ERR_OK;
}

// What looking at a copy's source came to: its status, and the source open
// for reading where the mode reads it. A source that is not copied has
// nErr set, and pSkipped when that is told as a skip (no source, or none a
// copy is meant for) rather than as a failure; aSt then still tells the
// size of a file that could not be read, where it is known.
struct SourceLook {
    FSysError nErr = FSYS_ERR_OK;
    const char* pSkipped = nullptr;
    struct stat aSt {};
    Fd aIn;    // open for reading
    Fd aPath;  // a privileged run's look at it, not open for reading
    void Skip(FSysError n, const char* pReason) {
        nErr = n;
        pSkipped = pReason;
    }
    void Fail(FSysError n) { nErr = n; }
};

// An open for reading failed with nErr: a source that is not there, or is
// there but no regular file, is skipped; only a file that is there as a
// regular one was meant to arrive, and that one failed.
void NotOpened(const tam_platform::ResolvedPath& rFrom, FSysError nErr, SourceLook& r) {
    if (nErr == ENOENT || nErr == ENOTDIR) return r.Skip(nErr, "no source file");
    if (tam::os::fstatat(rFrom.nDirFd, rFrom.pName, &r.aSt, 0) == 0 && !S_ISREG(r.aSt.st_mode))
        return r.Skip(nErr, "not a regular file");
    r.Fail(nErr);
}

// A plain run opens the source for reading as the process may, and looks
// at what it opened. Without blocking, so that a FIFO cannot stall the
// copy; it is refused like every other file that is no regular one.
void OpenPlainSource(const tam_platform::ResolvedPath& rFrom, SourceLook& r) {
    r.aIn.n =
        tam::os::openat(rFrom.nDirFd, rFrom.pName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (r.aIn.n < 0) return NotOpened(rFrom, Errno(), r);
    if (tam::os::fstat(r.aIn.n, &r.aSt) != 0) return r.Fail(Errno());
    if (!S_ISREG(r.aSt.st_mode)) r.Skip(EINVAL, "not a regular file");
}

// Whether openat2 can be had; once it could not (an old kernel, a filter
// that refuses it), a privileged source is looked at before it is opened.
std::atomic<bool> bOpenat2Works{true};

// A name in a held source directory opened for reading in one call: no
// link followed, on the way or at its end (ELOOP), nothing outside the
// directory. -1 with errno set; bOpenat2Works false when the kernel has
// no such call.
int OpenSourceBeneath(int nDirFd, const char* pName) {
    open_how aHow{};
    aHow.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    aHow.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long nFd = tam::os::openat2(nDirFd, pName, &aHow, sizeof aHow);
    if (nFd >= 0) return static_cast<int>(nFd);
    if (errno == ENOSYS || errno == E2BIG || errno == EPERM) bOpenat2Works = false;
    return -1;
}

// How a copy worker opens an early copy's source: as the process may, as
// a name that is no link (a run handed on to the target owner), or by
// OpenSourceBeneath (a process that holds the privilege).
constexpr int kOpenPlain = 0, kOpenNoLink = 1, kOpenBeneath = 2;

// Whether the held directory's listing saw rFrom's name as a regular file
// (not a link, no device, no FIFO).
bool IsListedFile(const tam_platform::ResolvedPath& rFrom) {
    const tam_platform::Listing* pListing = tam_platform::HeldListing(rFrom.nDirFd);
    return pListing && tam_platform::ListedType(*pListing, rFrom.pName) == DT_REG;
}

// A privileged run reads no file outside the source installation (a link
// that leads out). A name in a held directory is looked at without
// following a link: a file that is no link lies where its directory does,
// which is asked once per directory; a link is followed and judged by
// where it leads. A process that holds the privilege itself opens nothing
// it has not seen first, so that it opens no device: what passes is
// opened for reading by OpenPrivilegedSource, once it is known that a copy
// is wanted. One that was handed the run and acts as the target owner
// opens with the owner's rights: a name in a source directory is opened
// for reading at once, without following a link, one call per file, and
// only a link is looked at first.
void LookAtPrivilegedSource(const tam_platform::ResolvedPath& rFrom, SourceLook& r) {
    bool bByDir = rFrom.nDirFd != AT_FDCWD;
    bool bInside = false;
    const bool bOwns = tam_platform::CurrentPolicy().bOwnsPrivilege;
    // A process that holds the privilege opens at once only what its
    // listing saw as a regular file, and only to copy it (skip mode asks
    // first whether it need be copied at all).
    if (bByDir && (!bOwns || (bOpenat2Works && !IsSkipPlacedMode() && IsListedFile(rFrom))) &&
        tam_platform::IsHeldDirInSource(rFrom.nDirFd, bInside) && bInside) {
        r.aIn.n = bOwns
                      ? OpenSourceBeneath(rFrom.nDirFd, rFrom.pName)
                      : tam::os::openat(rFrom.nDirFd, rFrom.pName,
                                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        if (r.aIn.n >= 0) {
            if (tam::os::fstat(r.aIn.n, &r.aSt) != 0) return r.Fail(Errno());
            if (!S_ISREG(r.aSt.st_mode)) r.Skip(EINVAL, "not a regular file");
            return;
        }
        // A link is judged below by where it leads; where the kernel has no
        // openat2, the file is looked at first, as below.
        if (errno != ELOOP && !(bOwns && !bOpenat2Works)) return NotOpened(rFrom, Errno(), r);
    }
    for (;;) {
        r.aPath.n = tam::os::openat(rFrom.nDirFd, rFrom.pName,
                                    O_PATH | O_CLOEXEC | (bByDir ? O_NOFOLLOW : 0));
        if (r.aPath.n < 0) {
            const FSysError nErr = Errno();
            if (nErr == ENOENT || nErr == ENOTDIR) return r.Skip(nErr, "no source file");
            return r.Fail(nErr);
        }
        if (tam::os::fstat(r.aPath.n, &r.aSt) != 0) return r.Fail(Errno());
        if (!bByDir || !S_ISLNK(r.aSt.st_mode)) break;
        tam::os::close(r.aPath.n);
        bByDir = false;
    }
    if (!S_ISREG(r.aSt.st_mode)) return r.Skip(EINVAL, "not a regular file");
    if (!bByDir || !tam_platform::IsHeldDirInSource(rFrom.nDirFd, bInside))
        bInside = tam_platform::IsReadableSource(r.aPath.n);
    if (!bInside) r.Fail(EACCES);
}

// The file LookAtPrivilegedSource looked at, opened for reading: the same
// file, by way of its descriptor, so its status stands.
void OpenPrivilegedSource(const tam_platform::ResolvedPath& rFrom, SourceLook& r) {
    if (r.aIn.n >= 0) return;  // opened at once
    char aProc[32];
    std::snprintf(aProc, sizeof aProc, "/proc/self/fd/%d", r.aPath.n);
    r.aIn.n = tam::os::open(aProc, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    tam::os::close(r.aPath.n);
    r.aPath.n = -1;
    if (r.aIn.n < 0) NotOpened(rFrom, Errno(), r);
}

// What-if mode reads nothing: the source is judged from its status (the
// walk's last look at it, when it is that, or what the run's calculation
// saw of it, see fs/source_view.h) as the real run would find it,
// failing with the errno that run would meet. Under the policy, a file that
// is no link lies where its directory does; a link is judged by where it
// leads. Read rights: root's, or the owner's by the owner's bits, on a
// local file system; any other case is asked of the system.
void JudgeWhatIfSource(const DirEntry& rSource, const tam_platform::ResolvedPath& rFrom,
                       SourceLook& r) {
    struct stat& rSt = r.aSt;
    int nErr = 0;
    if (!tam_platform::LastLook(rSource.Text(), rSt, nErr) &&
        !tam_platform::KeptLook(rFrom.nDirFd, rFrom.pName, rSt, nErr)) {
        nErr = tam::os::fstatat(rFrom.nDirFd, rFrom.pName, &rSt, 0) == 0 ? 0 : errno;
        if (!tam_platform::KeepLook(rFrom.nDirFd, rFrom.pName, rSt, nErr))
            tam_platform::NoteLook(rSource.Text(), rSt, nErr);
    }
    if (nErr == ENOENT || nErr == ENOTDIR)
        return r.Skip(static_cast<FSysError>(nErr), "no source file");
    if (nErr != 0) return r.Fail(static_cast<FSysError>(nErr));
    if (!S_ISREG(rSt.st_mode)) return r.Skip(EINVAL, "not a regular file");
    const tam_platform::Listing* pListing =
        rFrom.nDirFd != AT_FDCWD ? tam_platform::HeldListing(rFrom.nDirFd) : nullptr;
    if (IsPrivilegedRun()) {
        // As listed, or else as it is now.
        unsigned char nType = DT_UNKNOWN;
        if (pListing) nType = tam_platform::ListedType(*pListing, rSource.Name());
        struct stat aLink {};
        if (nType == DT_UNKNOWN &&
            tam::os::fstatat(rFrom.nDirFd, rFrom.pName, &aLink, AT_SYMLINK_NOFOLLOW) == 0)
            nType = S_ISLNK(aLink.st_mode) ? DT_LNK : DT_REG;
        bool bInside = false;
        if (nType == DT_LNK || !tam_platform::IsHeldDirInSource(rFrom.nDirFd, bInside)) {
            Fd aPath(tam::os::openat(rFrom.nDirFd, rFrom.pName, O_PATH | O_CLOEXEC));
            if (aPath.n < 0) return r.Fail(Errno());
            bInside = tam_platform::IsReadableSource(aPath.n);
        }
        if (!bInside) return r.Fail(EACCES);
    }
    const uid_t nUid = tam_platform::WhatIfUser();
    const bool bLocal = pListing && tam_platform::IsLocalFileSystem(pListing->nFsType);
    if (bLocal && nUid == 0) return;
    if (bLocal && nUid == rSt.st_uid) {
        if (!(rSt.st_mode & S_IRUSR)) r.Fail(EACCES);
        return;
    }
    if (tam::os::faccessat(rFrom.nDirFd, rFrom.pName, R_OK, AT_EACCESS) != 0) r.Fail(Errno());
}

// Tells the listener who the source is, before anything of the copy is
// made; in skip mode, true when the target still holds an earlier run's
// copy of this very source, which is then not made again.
bool IsPlacedAlready(ChangeListener* pListener, const std::string& rSource,
                     const std::string& rTarget, const struct stat& rSt) {
    if (!pListener) return false;
    const SourceIdentity aIdentity{
        static_cast<uint64_t>(rSt.st_dev),         static_cast<uint64_t>(rSt.st_ino),
        static_cast<uint64_t>(rSt.st_size),        static_cast<int64_t>(rSt.st_mtim.tv_sec),
        static_cast<int64_t>(rSt.st_mtim.tv_nsec), static_cast<int64_t>(rSt.st_ctim.tv_sec),
        static_cast<int64_t>(rSt.st_ctim.tv_nsec)};
    pListener->OnSourceIdentified(rSource, rTarget, aIdentity);
    return IsSkipPlacedMode() && pListener->IsAlreadyPlaced(rSource, rTarget, aIdentity);
}

// A copy's intent, with what the copier last saw at its target where that
// look is the last one before it (bSeen), else for the listener to look.
void Intent(ChangeListener* pListener, const std::string& rTarget, const std::string& rTemporary,
            bool bSeen, bool bThere, const struct stat& rStood) {
    if (!bSeen) return pListener->OnFilePlacing(rTarget, rTemporary);
    pListener->OnCopyPlacing(rTarget, rTemporary, bThere,
                             bThere ? tam_platform::WrittenOf(rStood) : WrittenIdentity{});
}

// The copy workers' hold of the target directory: the descriptor the
// anchors hold is let go when the walk moves on, so the copies handed on
// share one of their own, made once for the directory's run of copies.
// Calling thread only.
struct LastSharedDir {
    std::string aText;
    int nFrom = -1;  // the descriptor it was made from
    std::shared_ptr<tam_platform::HeldDirFd> p;
};
LastSharedDir& SharedDir() {
    static LastSharedDir a;
    return a;
}
// The same for the source directory of the copies the workers open.
LastSharedDir& SharedSourceDir() {
    static LastSharedDir a;
    return a;
}

std::shared_ptr<tam_platform::HeldDirFd> SharedDirFd(const std::string& rDir, int nDirFd,
                                                     int& rOwned, LastSharedDir& r = SharedDir()) {
    using tam_platform::HeldDirFd;
    if (rOwned >= 0) return std::make_shared<HeldDirFd>(std::exchange(rOwned, -1));
    if (r.p && r.nFrom == nDirFd && r.aText == rDir) return r.p;
    const int nOwn = tam::os::fcntl(nDirFd, F_DUPFD_CLOEXEC, nullptr);
    if (nOwn < 0) return nullptr;
    r.p = std::make_shared<HeldDirFd>(nOwn);
    r.aText = rDir;
    r.nFrom = nDirFd;
    return r.p;
}

}  // namespace

namespace tam_platform {

HeldDirFd::~HeldDirFd() {
    if (n >= 0) tam::os::close(n);
}

CopyJob::~CopyJob() {
    Release();
}

void CopyJob::Release() {
    if (nOut >= 0) tam::os::close(nOut);
    if (nIn >= 0) tam::os::close(nIn);
    nOut = nIn = -1;
    pDir.reset();
    pFromDir.reset();
    bDispatch = false;
}

void ForgetSharedDirs() {
    SharedDir() = LastSharedDir();
    SharedSourceDir() = LastSharedDir();
}

WrittenIdentity WrittenOf(const struct stat& rSt) {
    return WrittenIdentity{
        {static_cast<uint64_t>(rSt.st_dev), static_cast<uint64_t>(rSt.st_ino),
         static_cast<uint64_t>(rSt.st_size), static_cast<int64_t>(rSt.st_mtim.tv_sec),
         static_cast<int64_t>(rSt.st_mtim.tv_nsec), static_cast<int64_t>(rSt.st_ctim.tv_sec),
         static_cast<int64_t>(rSt.st_ctim.tv_nsec)}};
}

void RunCopyJobData(CopyJob& r) noexcept {
    auto fRedo = [&]() {
        r.bRedo = true;
        r.Release();
    };
    constexpr int kRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (r.nOpenAs == kOpenBeneath)
        r.nIn = OpenSourceBeneath(r.pFromDir->n, r.aFromName.c_str());
    else
        r.nIn = tam::os::openat(r.pFromDir->n, r.aFromName.c_str(),
                                kRead | (r.nOpenAs == kOpenNoLink ? O_NOFOLLOW : 0));
    // Anything but a regular file that opens as one is the calling
    // thread's to judge and tell, as a copy made there would.
    if (r.nIn < 0 || tam::os::fstat(r.nIn, &r.aSt) != 0 || !S_ISREG(r.aSt.st_mode)) return fRedo();
    r.nOut =
        tam::os::openat(r.pDir->n, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, r.aSt.st_mode & 07777);
    if (r.nOut < 0) return fRedo();
    if (CopyData(r.nIn, r.nOut, r.aSt, nullptr, DataSink{}, r.nBytes) != FSYS_ERR_OK ||
        tam::os::fstat(r.nOut, &r.aReady) != 0)
        return fRedo();
    tam::os::close(r.nIn);
    r.nIn = -1;
    r.bDataDone = true;
}

void RunCopyJob(CopyJob& r) noexcept {
    const int nDir = r.pDir->n;
    FSysError nErr = FSYS_ERR_OK;
    bool bTemp = false;  // the temporary name stands in the directory
    if (r.bNamed) {
        r.nOut =
            tam::os::openat(nDir, r.aTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (r.nOut < 0) nErr = Errno();
        bTemp = r.nOut >= 0;
    }
    if (nErr == FSYS_ERR_OK && !r.bDataDone)
        nErr = CopyData(r.nIn, r.nOut, r.aSt, nullptr, DataSink{}, r.nBytes);
    if (nErr == FSYS_ERR_OK)
        nErr = SetAttributes(r.nOut, r.aSt, r.bGuarded, r.nUid, r.nGid, r.bNamed);
    // Stopped while the data moved: not placed.
    if (nErr == FSYS_ERR_OK && IsStopRequested()) nErr = ECANCELED;
    auto fClose = [&]() {
        // close() reports the last write errors of some file systems (NFS):
        // a copy they spoiled must not take the old file's place.
        const int nClosed = tam::os::close(r.nOut);
        r.nOut = -1;
        if (nErr == FSYS_ERR_OK && nClosed != 0) nErr = Errno();
    };
    if (r.bNamed && r.nOut >= 0) fClose();
    if (nErr == FSYS_ERR_OK && !r.bNamed && !r.bReplaced) {
        // In place of nothing, as it was when the copy was prepared; what
        // came since is not replaced unseen.
        if (LinkUnnamed(r.nOut, nDir, r.aName.c_str()) != 0) nErr = Errno();
        if (nErr == FSYS_ERR_OK) r.bMade = tam::os::fstat(r.nOut, &r.aMade) == 0;
        fClose();
        if (nErr != FSYS_ERR_OK && r.bMade) {
            tam::os::unlinkat(nDir, r.aName.c_str(), 0);
            r.bMade = false;
        }
    } else if (nErr == FSYS_ERR_OK) {
        if (!r.bNamed) {
            // Named beside the target, closed, then renamed over it.
            if (LinkUnnamed(r.nOut, nDir, r.aTemp.c_str()) != 0)
                nErr = Errno();
            else
                bTemp = true;
            fClose();
        }
        if (nErr == FSYS_ERR_OK) {
            int nRes = r.bReplaced ? tam::os::renameat(nDir, r.aTemp.c_str(), nDir, r.aName.c_str())
                                   : tam::os::renameat2(nDir, r.aTemp.c_str(), nDir,
                                                        r.aName.c_str(), RENAME_NOREPLACE);
            // A file system that cannot rename without replacing: a link,
            // which never replaces, then the temporary name goes.
            if (nRes != 0 && !r.bReplaced && errno == EINVAL) {
                nRes = tam::os::linkat(nDir, r.aTemp.c_str(), nDir, r.aName.c_str(), 0);
                if (nRes == 0) tam::os::unlinkat(nDir, r.aTemp.c_str(), 0);
            }
            if (nRes == 0)
                bTemp = false;
            else
                nErr = Errno();
        }
        if (nErr == FSYS_ERR_OK)
            r.bMade = tam::os::fstatat(nDir, r.aName.c_str(), &r.aMade, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (bTemp) tam::os::unlinkat(nDir, r.aTemp.c_str(), 0);
    if (r.nOut >= 0) {
        tam::os::close(r.nOut);
        r.nOut = -1;
    }
    if (r.nIn >= 0) tam::os::close(r.nIn);
    r.nIn = -1;
    r.nErr = nErr;
}

}  // namespace tam_platform

// A complete copy waiting for its place.
struct FileCopier::Prepared {
    Fd aOut;            // the copy; closed already for a named one
    Fd aOwnDir;         // the target's directory, when not held by the anchors
    int nDirFd = -1;    // the target's directory
    std::string aTemp;  // the named temporary, empty for an unnamed copy
    uint64_t nBytes = 0;
    // Nothing to place: the target holds the copy already (skip mode), or
    // the copy is one of what-if mode, which only tells what it would do.
    bool bAlreadyPlaced = false;
    bool bWhatIf = false;
    bool bVacant = false;    // nothing stood at the target when the copy was made
    bool bSeen = false;      // the last look at the target saw it empty, or aStood
    struct stat aStood {};   // what stood there then
    bool bHeld = false;      // made by Prepare: its place may be taken later
    struct stat aReady {};   // the finished copy, its change time aside (st_ino 0: unknown)
    bool bToldData = false;  // the listener has had the copy's bytes
    bool bReplaced = false;  // what-if: something stands at the target
    mode_t nMode = 0;        // what-if: the copy's mode
};

FileCopier::FileCopier(const DirEntry& rSource, const DirEntry& rTarget)
    : aSource(rSource), aTarget(rTarget) {}

FileCopier::~FileCopier() {
    Discard();
}

FileCopier::FileCopier(FileCopier&&) noexcept = default;

FileCopier& FileCopier::operator=(FileCopier&& r) noexcept {
    if (this != &r) {
        Discard();
        aSource = std::move(r.aSource);
        aTarget = std::move(r.aTarget);
        pPrepared = std::move(r.pPrepared);
    }
    return *this;
}

uint64_t FileCopier::PreparedBytes() const {
    return pPrepared ? pPrepared->nBytes : 0;
}

FSysError FileCopier::Execute(FSysAction) {
    Discard();
    FSysError nErr = DoPrepare(false);
    return nErr != FSYS_ERR_OK ? nErr : Place();
}

FSysError FileCopier::PrepareJob(tam_platform::CopyJob& rJob) {
    return DoPrepare(false, &rJob);
}

bool FileCopier::PrepareEarlyJob(tam_platform::CopyJob& rJob) {
    if (IsStopRequested() || IsWhatIfMode() || !bUnnamedWorks) return false;
    const tam_platform::ResolvedPath aFrom = tam_platform::Resolve(aSource);
    if (!aFrom.pName || aFrom.nDirFd == AT_FDCWD || !IsListedFile(aFrom)) return false;
    int nOpenAs = kOpenPlain;
    if (IsPrivilegedRun()) {
        // Only a name in a directory of the source installation, opened
        // without following a link, is sure to lie inside it.
        bool bInside = false;
        if (!tam_platform::IsHeldDirInSource(aFrom.nDirFd, bInside) || !bInside) return false;
        const bool bOwns = tam_platform::CurrentPolicy().bOwnsPrivilege;
        if (bOwns && !bOpenat2Works) return false;
        nOpenAs = bOwns ? kOpenBeneath : kOpenNoLink;
    }
    const std::string& rTarget = aTarget.Text();
    if (IsSkipPlacedMode()) {
        // Whether an earlier run's copy of this very source still stands
        // is known before anything is made. One look by name, no link
        // followed: what it shows of a privileged run's source is its
        // identity, nothing of its content; the worker opens it with its
        // own checks. Anything but a regular file is copied (or
        // refused) on the calling thread, as without workers.
        struct stat aSt {};
        if (tam::os::fstatat(aFrom.nDirFd, aFrom.pName, &aSt, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(aSt.st_mode))
            return false;
        if (IsPlacedAlready(GetChangeListener(), aSource.Text(), rTarget, aSt)) {
            // Told by the queue in its turn, as every outcome is.
            rJob.bPlacedAlready = true;
            rJob.aSource = aSource.Text();
            rJob.aTarget = rTarget;
            return true;
        }
    }
    const std::string_view aName = aTarget.Name();
    if (aName.empty() || rTarget.find('\0') != std::string::npos) return false;
    tam_platform::SaveProfileBeforeReplacing(rTarget);
    const DirEntry aTargetDir = aTarget.GetPath();
    const bool bGuarded = tam_platform::IsGuardedTarget(rTarget);
    int nOwned = -1;
    const int nDirFd = tam_platform::TargetDirFd(aTargetDir.Text(), nOwned, bGuarded);
    if (nDirFd < 0) return false;
    rJob.pDir = SharedDirFd(aTargetDir.Text(), nDirFd, nOwned);
    if (nOwned >= 0) tam::os::close(nOwned);
    int nNone = -1;
    const DirEntry aSourceDir = aSource.GetPath();
    rJob.pFromDir = SharedDirFd(aSourceDir.Text(), aFrom.nDirFd, nNone, SharedSourceDir());
    if (!rJob.pDir || !rJob.pFromDir) {
        rJob.Release();
        return false;
    }
    rJob.bEarly = true;
    rJob.nOpenAs = nOpenAs;
    rJob.aFromName = aFrom.pName;
    rJob.aSource = aSource.Text();
    rJob.aTarget = rTarget;
    rJob.aName = std::string(aName);
    rJob.bGuarded = bGuarded && tam_platform::CurrentPolicy().bOwnsPrivilege;
    return true;
}

FSysError FileCopier::Prepare() {
    Discard();
    return DoPrepare(true);
}

void FileCopier::Discard(FSysError nReason) {
    if (!pPrepared) return;
    std::unique_ptr<Prepared> p = std::move(pPrepared);
    if (!p->aTemp.empty()) tam::os::unlinkat(p->nDirFd, p->aTemp.c_str(), 0);
    ChangeListener* pListener = GetChangeListener();
    if (pListener && nReason != FSYS_ERR_OK && !p->bAlreadyPlaced) {
        pListener->OnCopyProgress(0, p->nBytes);
        pListener->OnFileNotCopied(aSource.Text(), aTarget.Text(), p->nBytes,
                                   static_cast<int>(nReason));
    }
}

FSysError FileCopier::DoPrepare(bool bHoldDir, tam_platform::CopyJob* pJob) {
    if (IsStopRequested()) return ECANCELED;
    ChangeListener* pListener = GetChangeListener();
    const std::string& rTarget = aTarget.Text();
    const std::string& rSource = aSource.Text();
    auto fSkipped = [&](FSysError nErr, const char* pReason) {
        if (pListener) pListener->OnFileSkipped(rSource, rTarget, pReason);
        return nErr;
    };
    uint64_t nSize = 0;
    auto fFailed = [&](FSysError nErr) {
        if (pListener) pListener->OnFileNotCopied(rSource, rTarget, nSize, static_cast<int>(nErr));
        return nErr;
    };

    // The source, looked at as the run's mode looks: opened for reading,
    // looked at before it is opened, or only judged.
    const tam_platform::ResolvedPath aFrom = tam_platform::Resolve(aSource);
    if (!aFrom.pName) return fSkipped(ENOENT, "no source file");
    const bool bWhatIf = IsWhatIfMode();
    const bool bPrivileged = !bWhatIf && IsPrivilegedRun();
    SourceLook aLook;
    if (bWhatIf)
        JudgeWhatIfSource(aSource, aFrom, aLook);
    else if (bPrivileged)
        LookAtPrivilegedSource(aFrom, aLook);
    else
        OpenPlainSource(aFrom, aLook);
    const struct stat& aSt = aLook.aSt;
    auto fNotCopied = [&]() {
        if (aLook.pSkipped) return fSkipped(aLook.nErr, aLook.pSkipped);
        nSize = static_cast<uint64_t>(aSt.st_size);
        return fFailed(aLook.nErr);
    };
    if (aLook.nErr != FSYS_ERR_OK) return fNotCopied();
    if (IsPlacedAlready(pListener, rSource, rTarget, aSt)) {
        pListener->OnFileSkipped(rSource, rTarget, "already placed");
        if (pJob) return FSYS_ERR_OK;  // done: nothing to hand on
        pPrepared = std::make_unique<Prepared>();
        pPrepared->bAlreadyPlaced = true;
        return FSYS_ERR_OK;
    }
    // A privileged run opens for reading only what is to be copied.
    if (bPrivileged) OpenPrivilegedSource(aFrom, aLook);
    if (aLook.nErr != FSYS_ERR_OK) return fNotCopied();
    nSize = static_cast<uint64_t>(aSt.st_size);
    const Fd& aIn = aLook.aIn;

    // The target as a name in its directory's descriptor: the directory is
    // looked up once, not for every step.
    const std::string_view aName = aTarget.Name();
    if (aName.empty()) return fFailed(EISDIR);  // "/" or "."
    if (rTarget.find('\0') != std::string::npos) return fFailed(ENOENT);
    auto p = std::make_unique<Prepared>();
    // A profile with changes still to be saved is saved before the copy
    // takes its place, so that the copy wins.
    tam_platform::SaveProfileBeforeReplacing(rTarget);
    const DirEntry aTargetDir = aTarget.GetPath();
    const bool bGuarded = tam_platform::IsGuardedTarget(rTarget);
    // A run handed on by the host is the target owner's already: what it
    // makes is its own, as in a plain run, and it could give nothing away.
    const bool bGiveAway = bGuarded && tam_platform::CurrentPolicy().bOwnsPrivilege;
    if (bWhatIf) {
        p->bWhatIf = true;
        p->nBytes = nSize;
        p->nMode = aSt.st_mode & 07777;
        const FSysError nErr = WhatIfTarget(rTarget, aTargetDir, aName, bGuarded, p->bReplaced);
        if (nErr != FSYS_ERR_OK) return fFailed(nErr);
        // The copy would belong to the process, or under the policy to the
        // target owner or the replaced file's: not to the source's owner.
        uid_t nUid = tam_platform::WhatIfUser();
        if (bGuarded && !p->bReplaced) {
            gid_t nGid = 0;
            tam_platform::OwnerForNew(rTarget, nUid, nGid);
        }
        if (nUid != aSt.st_uid) p->nMode &= ~mode_t(S_ISUID | S_ISGID);
        pPrepared = std::move(p);
        return FSYS_ERR_OK;
    }
    // Under the policy the directory is reached from the target root
    // without a link; held, it stays the directory so reached.
    p->nDirFd = tam_platform::TargetDirFd(aTargetDir.Text(), p->aOwnDir.n, bGuarded);
    if (p->nDirFd < 0) return fFailed(Errno());
    // Under the policy a file keeps its owner when it is replaced, and a
    // new one gets the target owner; a link in the target's place is not
    // replaced.
    // A directory in the target's place cannot be replaced: known before
    // any data moves.
    uid_t nUid = 0;
    gid_t nGid = 0;
    struct stat aOld {};
    // What stands there is looked at before any data moves, and the look
    // goes with the copy's intent, which a journal records as what stood
    // there: an unnamed copy is linked into a place seen empty, which fails
    // rather than replace what came since, and a copy that waited to be
    // placed (Prepare) is looked at again.
    bool bSerialLook = false;
    auto fLookAtTarget = [&]() -> FSysError {
        if (tam::os::fstatat(p->nDirFd, aName.data(), &aOld, AT_SYMLINK_NOFOLLOW) != 0) {
            p->bVacant = errno == ENOENT;
            p->bSeen = p->bVacant;
            // What cannot be looked at is left to the copier's own steps,
            // which look again as they place.
            if (pJob && !p->bVacant) bSerialLook = true;
            if (bGuarded) tam_platform::OwnerForNew(rTarget, nUid, nGid);
            return FSYS_ERR_OK;
        }
        p->bVacant = false;
        if (S_ISDIR(aOld.st_mode)) return EISDIR;
        if (bGuarded && S_ISLNK(aOld.st_mode)) return ELOOP;
        p->bSeen = true;
        p->aStood = aOld;
        nUid = aOld.st_uid;
        nGid = aOld.st_gid;
        return FSYS_ERR_OK;
    };
    if (const FSysError nErr = fLookAtTarget(); nErr != FSYS_ERR_OK) return fFailed(nErr);
    if (bSerialLook) {
        pJob->bSerial = true;
        return FSYS_ERR_OK;
    }

    // The copy is made in a file without a name, which nobody can see and
    // which vanishes by itself when the copy fails; where the file system
    // cannot make one, in a named temporary file. An unnamed file can have
    // the source's permissions from the start: nobody can open it.
    const mode_t nMode = aSt.st_mode & 07777;
    for (int nTry = 0; bUnnamedWorks && nTry < 2; ++nTry) {
        p->aOut.n = tam::os::openat(p->nDirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, nMode);
        if (p->aOut.n >= 0) break;
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) bUnnamedWorks = false;
        // A directory held from an earlier copy that has been removed since:
        // the path may name a new one.
        if (errno != ENOENT || p->aOwnDir.n >= 0) break;
        tam_platform::DropTargetDir();
        p->nDirFd = tam_platform::TargetDirFd(aTargetDir.Text(), p->aOwnDir.n, bGuarded);
        if (p->nDirFd < 0) return fFailed(Errno());
    }
    if (pJob) {
        // A worker makes a named copy itself, once its intent is told.
        if (p->aOut.n < 0 && bUnnamedWorks) return fFailed(Errno());
        pJob->pDir = SharedDirFd(aTargetDir.Text(), p->nDirFd, p->aOwnDir.n);
        if (!pJob->pDir) return fFailed(Errno());
        pJob->bNamed = p->aOut.n < 0;
        pJob->bReplaced = !p->bVacant;
        pJob->aOld = aOld;
        if (pJob->bNamed || pJob->bReplaced) {
            pJob->aTemp = tam_platform::TempName(".tam-copy-");
            pJob->aTempPath = tam_platform::Beside(aTargetDir.Text(), pJob->aTemp);
        }
        pJob->aSource = rSource;
        pJob->aTarget = rTarget;
        pJob->aName = std::string(aName);
        pJob->nOut = std::exchange(p->aOut.n, -1);
        pJob->nIn = std::exchange(aLook.aIn.n, -1);
        pJob->bGuarded = bGiveAway;
        pJob->nUid = nUid;
        pJob->nGid = nGid;
        pJob->aSt = aSt;
        pJob->bDispatch = true;
        return FSYS_ERR_OK;
    }
    // The held directory may be let go by the next copy into another one
    // before this one is placed: a copy that waits holds its own.
    p->bHeld = bHoldDir;
    if (bHoldDir && p->aOwnDir.n < 0) {
        p->aOwnDir.n = tam::os::fcntl(p->nDirFd, F_DUPFD_CLOEXEC, 0);
        if (p->aOwnDir.n < 0) return fFailed(Errno());
        p->nDirFd = p->aOwnDir.n;
    }
    const bool bNamed = p->aOut.n < 0 && !bUnnamedWorks;
    if (bNamed) p->aOut.n = CreateNamed(p->nDirFd, aTargetDir, rTarget, pListener, p->aTemp);
    if (p->aOut.n < 0) {
        p->aTemp.clear();
        return fFailed(Errno());
    }

    uint64_t nCopied = 0;
    // A listener may have the bytes of a copy without a name, which nobody
    // else can reach to change before it is placed.
    DataSink aSink;
    if (pListener && !bNamed && pListener->WantsCopyData(rTarget)) {
        aSink = DataSink{pListener, &rTarget};
        p->bToldData = true;
    }
    FSysError nErr = CopyData(aIn.n, p->aOut.n, aSt, pListener, aSink, nCopied);
    if (nErr == FSYS_ERR_OK)
        nErr = SetAttributes(p->aOut.n, aSt, bGiveAway, nUid, nGid, bNamed, &p->aReady);
    // close() reports the last write errors of some file systems (NFS); a
    // named copy is finished with here.
    if (bNamed) {
        const int nClosed = tam::os::close(p->aOut.n);
        p->aOut.n = -1;
        if (nErr == FSYS_ERR_OK && nClosed != 0) nErr = Errno();
    }
    p->nBytes = nCopied;
    if (nErr != FSYS_ERR_OK) {
        if (!p->aTemp.empty()) tam::os::unlinkat(p->nDirFd, p->aTemp.c_str(), 0);
        if (pListener) pListener->OnCopyProgress(0, nSize);
        // A stop while the data moved: not placed, and nothing to report.
        return nErr == ECANCELED ? nErr : fFailed(nErr);
    }
    pPrepared = std::move(p);
    return FSYS_ERR_OK;
}

FSysError FileCopier::Place() {
    if (!pPrepared) return EINVAL;
    Prepared& r = *pPrepared;
    ChangeListener* pListener = GetChangeListener();
    const std::string& rTarget = aTarget.Text();
    if (r.bAlreadyPlaced || r.bWhatIf) {
        const std::unique_ptr<Prepared> pDone = std::move(pPrepared);
        if (pDone->bAlreadyPlaced) return FSYS_ERR_OK;
        tam_platform::OverlayPut(rTarget, tam_platform::Seen::kFile, pDone->nBytes, pDone->nMode);
        if (pListener) {
            pListener->OnCopyProgress(pDone->nBytes, pDone->nBytes);
            pListener->OnFileCopied(aSource.Text(), rTarget, pDone->nBytes, pDone->bReplaced,
                                    std::string());
        }
        return FSYS_ERR_OK;
    }
    const char* pName = rTarget.c_str() + (rTarget.size() - aTarget.Name().size());
    const DirEntry aTargetDir = aTarget.GetPath();

    // What stands at the target: looked at unless nothing stood there when
    // the copy was made, for an unnamed copy, whose linking fails rather
    // than replace what may have come since.
    struct stat aOld {};
    FSysError nErr = FSYS_ERR_OK;
    // The look goes with the intent; one of the copy's making serves while
    // nothing came between (Execute), not for a copy that waited (Prepare).
    bool bSeenThere = !r.bVacant;
    bool bSeen = r.bSeen && !r.bHeld;
    if (bSeen) aOld = r.aStood;
    auto fLookAtOld = [&]() {
        const bool bThere = tam::os::fstatat(r.nDirFd, pName, &aOld, AT_SYMLINK_NOFOLLOW) == 0;
        bSeen = bThere || errno == ENOENT;
        bSeenThere = bThere;
        // A directory cannot be replaced by a file; the old one is not offered.
        if (bThere && S_ISDIR(aOld.st_mode)) nErr = EISDIR;
        if (bThere && S_ISLNK(aOld.st_mode) && tam_platform::IsGuardedTarget(rTarget)) nErr = ELOOP;
        return bThere;
    };
    bool bReplaced = r.aTemp.empty() && r.bVacant && !r.bHeld ? false
                     : r.aTemp.empty() && bSeen               ? bSeenThere
                                                              : fLookAtOld();
    std::string aKept;
    struct stat aMade {};  // the copy as it stands in place
    bool bMade = false;
    if (nErr == FSYS_ERR_OK && r.aTemp.empty()) {
        // Who the finished copy is, before its intent: a journal can then
        // know it in place, whatever comes between.
        struct stat aReady = r.aReady;
        if (pListener && (aReady.st_ino != 0 || tam::os::fstat(r.aOut.n, &aReady) == 0))
            pListener->OnCopyReady(rTarget, tam_platform::WrittenOf(aReady));
        // The unnamed copy gets the target's name where nothing stands there;
        // otherwise it is named beside the target and renamed over it.
        bool bPlaced = false;
        if (!bReplaced) {
            if (pListener) Intent(pListener, rTarget, std::string(), bSeen, false, aOld);
            if (pListener && !pListener->IsPlacingRecorded(rTarget))
                nErr = ECANCELED;
            else if (LinkUnnamed(r.aOut.n, r.nDirFd, pName) == 0)
                bPlaced = true;
            else if (errno == EEXIST) {
                // Something came since: replaced as it would have been.
                fLookAtOld();
                bReplaced = true;
            } else
                nErr = Errno();
        }
        // What stands there is kept first, then the intent told: a record
        // of it names where the file it replaces is.
        bool bKept = false;
        for (int nTry = 0; nErr == FSYS_ERR_OK && !bPlaced && nTry < kNameTries; ++nTry) {
            const std::string aTemp = tam_platform::TempName(".tam-copy-");
            if (pListener && !bKept) aKept = pListener->OnFileReplacing(rTarget);
            bKept = true;
            if (pListener)
                Intent(pListener, rTarget, tam_platform::Beside(aTargetDir.Text(), aTemp), bSeen,
                       bSeenThere, aOld);
            if (pListener && !pListener->IsPlacingRecorded(rTarget)) {
                nErr = ECANCELED;
                break;
            }
            if (LinkUnnamed(r.aOut.n, r.nDirFd, aTemp.c_str()) != 0) {
                if (errno == EEXIST) continue;
                nErr = Errno();
                break;
            }
            // close() reports the last write errors of some file systems
            // (NFS): a copy they spoiled must not take the old file's place,
            // so it is closed while it has only its temporary name.
            const int nClosed = tam::os::close(r.aOut.n);
            r.aOut.n = -1;
            if (nClosed != 0) {
                nErr = Errno();
                tam::os::unlinkat(r.nDirFd, aTemp.c_str(), 0);
                break;
            }
            if (tam::os::renameat(r.nDirFd, aTemp.c_str(), r.nDirFd, pName) == 0) {
                bPlaced = true;
                break;
            }
            nErr = Errno();
            tam::os::unlinkat(r.nDirFd, aTemp.c_str(), 0);
        }
        if (nErr == FSYS_ERR_OK && !bPlaced) nErr = EEXIST;
        // What the copy is once placed: a copy that went in place of nothing
        // is looked at through the descriptor that wrote it, one renamed
        // over a file by its name, once the rename (which changes the change
        // time) is done.
        if (nErr == FSYS_ERR_OK && r.aOut.n >= 0 && pListener)
            bMade = tam::os::fstat(r.aOut.n, &aMade) == 0;
        // A copy that went in place of nothing is closed there; should that
        // report a write error, it is taken out again.
        if (r.aOut.n >= 0) {
            const int nClosed = tam::os::close(r.aOut.n);
            r.aOut.n = -1;
            if (nErr == FSYS_ERR_OK && nClosed != 0) {
                nErr = Errno();
                tam::os::unlinkat(r.nDirFd, pName, 0);
            }
        }
    } else if (nErr == FSYS_ERR_OK) {
        struct stat aReady {};
        if (pListener &&
            tam::os::fstatat(r.nDirFd, r.aTemp.c_str(), &aReady, AT_SYMLINK_NOFOLLOW) == 0)
            pListener->OnCopyReady(rTarget, tam_platform::WrittenOf(aReady));
        // The last moment the old file is there to be kept.
        if (bReplaced && pListener) aKept = pListener->OnFileReplacing(rTarget);
        if (tam::os::renameat(r.nDirFd, r.aTemp.c_str(), r.nDirFd, pName) == 0)
            r.aTemp.clear();
        else
            nErr = Errno();
    }
    if (nErr != FSYS_ERR_OK) {
        Discard(nErr);
        return nErr;
    }
    if (!bMade && pListener)
        bMade = tam::os::fstatat(r.nDirFd, pName, &aMade, AT_SYMLINK_NOFOLLOW) == 0;
    const uint64_t nBytes = r.nBytes;
    pPrepared.reset();
    if (pListener && bMade) pListener->OnCopyPlaced(rTarget, tam_platform::WrittenOf(aMade));
    if (pListener) pListener->OnFileCopied(aSource.Text(), rTarget, nBytes, bReplaced, aKept);
    return FSYS_ERR_OK;
}
