// SPDX-License-Identifier: Apache-2.0
#include "platform/run/placement.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/change_listener.h"
#include "platform/dir_entry.h"
#include "platform/run/what_if.h"
#include "platform/run_policy.h"
#include "platform/stop_request.h"
#include "platform/sys_calls.h"

namespace tam_platform {

namespace {

// Where openat2 is missing (before Linux 5.6) or filtered, the directories
// are opened one by one.
bool bOpenat2Works = true;

// Whether aPath is aRoot or lies below it, by whole components.
bool IsWithin(std::string_view aPath, const std::string& rRoot) {
    if (rRoot.empty() || aPath.size() < rRoot.size() || aPath.substr(0, rRoot.size()) != rRoot)
        return false;
    return aPath.size() == rRoot.size() || rRoot == "/" || aPath[rRoot.size()] == '/';
}

void TellNotCreated(const std::string& rPath, int nErr) {
    if (ChangeListener* pListener = GetChangeListener())
        pListener->OnDirectoryNotCreated(rPath, nErr);
}

// Made by someone else between the look and mkdir: the intent told is
// settled, and the directory is not this run's.
void TellFound(const std::string& rPath) {
    if (ChangeListener* pListener = GetChangeListener()) pListener->OnDirectoryFound(rPath);
}

}  // namespace

std::string Absolute(const std::string& rPath) {
    DirEntry aEntry{std::string_view(rPath)};
    if (!aEntry.ToAbs()) return std::string();
    return aEntry.Text();
}

bool IsGuardedTarget(std::string_view aPath) {
    if (!IsPrivilegedRun()) return false;
    if (!aPath.empty() && aPath[0] == '/') return IsWithin(aPath, CurrentPolicy().aTarget);
    return IsWithin(Absolute(std::string(aPath)), CurrentPolicy().aTarget);
}

namespace {

// The directory aRel (a path below the held target root) opened from the
// root without following a link.
int OpenBelowRoot(std::string_view aRel) {
    const int nRootFd = CurrentPolicy().nRootFd;
    while (!aRel.empty() && aRel.front() == '/') aRel.remove_prefix(1);
    const std::string aBelow = aRel.empty() ? std::string(".") : std::string(aRel);
    // One call where the kernel resolves without links and stays beneath.
    if (bOpenat2Works) {
        open_how aHow{};
        aHow.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        aHow.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        const long nFd = tam::os::openat2(nRootFd, aBelow.c_str(), &aHow, sizeof aHow);
        if (nFd >= 0) return static_cast<int>(nFd);
        if (errno != ENOSYS && errno != E2BIG && errno != EPERM) return -1;
        bOpenat2Works = false;
    }
    int nFd = tam::os::fcntl(nRootFd, F_DUPFD_CLOEXEC, 0);
    size_t nPos = 0;
    while (nFd >= 0 && nPos < aBelow.size() && aBelow != ".") {
        size_t nEnd = aBelow.find('/', nPos);
        if (nEnd == std::string::npos) nEnd = aBelow.size();
        const std::string aName = aBelow.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        if (aName.empty()) continue;
        const int nNext = tam::os::openat(nFd, aName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const int nSaved = errno;
        tam::os::close(nFd);
        nFd = nNext;
        if (nFd < 0) {
            errno = nSaved;
            break;
        }
        struct stat aSt {};
        if (tam::os::fstat(nFd, &aSt) != 0 || !S_ISDIR(aSt.st_mode)) {
            const int nErr = S_ISLNK(aSt.st_mode) ? ELOOP : ENOTDIR;
            tam::os::close(nFd);
            nFd = -1;
            errno = nErr;
        }
    }
    return nFd;
}

}  // namespace

int OpenGuardedDir(const std::string& rDir) {
    const std::string aDir = !rDir.empty() && rDir[0] == '/' ? rDir : Absolute(rDir);
    RunPolicy& rPolicy = CurrentPolicy();
    const std::string& rRoot = rPolicy.aTarget;
    if (!IsPrivilegedRun() || !IsWithin(aDir, rRoot)) {
        errno = EINVAL;
        return -1;
    }
    // The root itself is the administrator's choice, links and all; it is
    // held for the run once it exists. Below it every step is a directory,
    // never a link.
    for (int nTry = 0; nTry < 2; ++nTry) {
        const bool bHeld = rPolicy.nRootFd >= 0;
        if (!bHeld)
            rPolicy.nRootFd = tam::os::open(rRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rPolicy.nRootFd < 0) return -1;
        const int nFd = OpenBelowRoot(std::string_view(aDir).substr(rRoot.size()));
        // A root held from before may have been removed and made anew.
        if (nFd >= 0 || errno != ENOENT || !bHeld) return nFd;
        tam::os::close(rPolicy.nRootFd);
        rPolicy.nRootFd = -1;
    }
    return -1;
}

bool OwnerForNew(std::string_view aPath, uid_t& rUid, gid_t& rGid) {
    if (!IsGuardedTarget(aPath) || !CurrentPolicy().bOwnsPrivilege) return false;
    rUid = CurrentPolicy().nUid;
    rGid = CurrentPolicy().nGid;
    return true;
}

bool IsReadableSource(int nFd) {
    if (!IsPrivilegedRun()) return true;
    char aProc[32];
    std::snprintf(aProc, sizeof aProc, "/proc/self/fd/%d", nFd);
    char aReal[4096];
    const ssize_t n = readlink(aProc, aReal, sizeof aReal);
    // Without /proc the opened file cannot be told by its place: refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof aReal) return false;
    return IsWithin(std::string_view(aReal, static_cast<size_t>(n)), CurrentPolicy().aSourceReal);
}

namespace {

// The file nPathFd (an O_PATH descriptor) looks at, opened for reading by
// way of it when it is a regular file: the same file, whatever has come at
// its name since.
int ReopenRegular(int nPathFd, int nFlags) {
    struct stat aSt {};
    int nFd = -1;
    if (tam::os::fstat(nPathFd, &aSt) != 0) {
        // errno stands
    } else if (S_ISLNK(aSt.st_mode)) {
        errno = ELOOP;
    } else if (!S_ISREG(aSt.st_mode)) {
        errno = EINVAL;
    } else {
        char aProc[32];
        std::snprintf(aProc, sizeof aProc, "/proc/self/fd/%d", nPathFd);
        nFd = tam::os::open(aProc, nFlags);
    }
    const int nErr = errno;
    tam::os::close(nPathFd);
    errno = nErr;
    return nFd;
}

}  // namespace

int OpenToRead(const std::string& rPath) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!IsPrivilegedRun()) return tam::os::open(rPath.c_str(), kFlags);
    const std::string aPath = !rPath.empty() && rPath[0] == '/' ? rPath : Absolute(rPath);
    const RunPolicy& rPolicy = CurrentPolicy();
    if (IsWithin(aPath, rPolicy.aTarget) && aPath != rPolicy.aTarget) {
        const DirEntry aFile{std::string_view(aPath)};
        const std::string aName(aFile.Name());
        const int nDir = OpenGuardedDir(aFile.GetPath().Text());
        if (nDir < 0) return -1;
        const int nLook = tam::os::openat(nDir, aName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const int nErr = errno;
        tam::os::close(nDir);
        if (nLook < 0) {
            errno = nErr;
            return -1;
        }
        return ReopenRegular(nLook, kFlags);
    }
    if (IsWithin(aPath, rPolicy.aSource)) {
        const int nLook = tam::os::open(aPath.c_str(), O_PATH | O_CLOEXEC);
        if (nLook < 0) return -1;
        if (!IsReadableSource(nLook)) {
            tam::os::close(nLook);
            errno = EACCES;
            return -1;
        }
        return ReopenRegular(nLook, kFlags);
    }
    return tam::os::open(aPath.c_str(), kFlags);
}

bool IsSourceDir(int nDirFd) {
    // A directory's opened path is read as a file's is; what lies in it
    // lies where it does.
    return IsReadableSource(nDirFd);
}

std::string TempName(std::string_view aPrefix) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char aRandom[6] = {};
    if (getrandom(aRandom, sizeof aRandom, GRND_NONBLOCK) != sizeof aRandom) {
        static unsigned nCounter = 0;
        unsigned n = static_cast<unsigned>(getpid()) * 2654435761u + ++nCounter * 40503u;
        for (unsigned char& c : aRandom) c = static_cast<unsigned char>(n >>= 5);
    }
    std::string aName(aPrefix);
    for (unsigned char c : aRandom) aName += kLetters[c % (sizeof kLetters - 1)];
    return aName;
}

std::string Beside(const std::string& rDir, const std::string& rName) {
    if (rDir == ".") return rName;
    return rDir.back() == '/' ? rDir + rName : rDir + "/" + rName;
}

namespace {

// Whether rPath is a directory already: 0 when it is, ENOENT when nothing
// is there (to be made), else the errno of what is in the way (a file, or
// below the target root of a privileged run a link), told as not created.
uint32_t LookForDir(const std::string& rPath, bool bBelowRoot) {
    if (bBelowRoot) {
        const int nFd = OpenGuardedDir(rPath);
        if (nFd >= 0) {
            tam::os::close(nFd);
            return FSYS_ERR_OK;
        }
        if (errno == ENOENT) return ENOENT;
        const int nErr = errno;
        TellNotCreated(rPath, nErr);
        return static_cast<uint32_t>(nErr);
    }
    struct stat aSt {};
    if (tam::os::stat(rPath.c_str(), &aSt) != 0) return ENOENT;
    if (S_ISDIR(aSt.st_mode)) return FSYS_ERR_OK;
    TellNotCreated(rPath, ENOTDIR);
    return ENOTDIR;
}

// MakeDirs in what-if mode: what would be made is told and kept in the
// overlay; whether it could be is judged by the parent's write permission.
uint32_t WhatIfMakeDirs(const DirEntry& aDir) {
    const std::string& rPath = aDir.Text();
    const bool bGuarded = IsGuardedTarget(rPath);
    const DirEntry aParent = aDir.GetPath();
    const bool bBelowRoot = bGuarded && IsGuardedTarget(aParent.Text());
    OverlayView aView;
    if (OverlayFind(rPath, aView) && aView.eKind != Seen::kGone) {
        if (aView.eKind == Seen::kDir) return FSYS_ERR_OK;
        TellNotCreated(rPath, ENOTDIR);
        return ENOTDIR;
    }
    // One the run would have removed is missing, whatever the disk holds.
    if (!OverlayFind(rPath, aView)) {
        if (const uint32_t nHave = LookForDir(rPath, bBelowRoot); nHave != ENOENT) return nHave;
    }
    if (rPath == "." || rPath == "/") return ENOENT;
    if (IsStopRequested()) return ECANCELED;
    if (const uint32_t nErr = WhatIfMakeDirs(aParent); nErr != FSYS_ERR_OK) return nErr;
    // A parent the run would have made is the run's own, and writable.
    if (!(OverlayFind(aParent.Text(), aView) && aView.eKind == Seen::kDir)) {
        const int nParent =
            bBelowRoot ? OpenGuardedDir(aParent.Text())
                       : tam::os::open(aParent.Text().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int nErr = nParent < 0 ? errno : 0;
        if (nParent >= 0) nErr = MayWriteInto(nParent);
        if (nParent >= 0) tam::os::close(nParent);
        if (nErr != 0) {
            TellNotCreated(rPath, nErr);
            return static_cast<uint32_t>(nErr);
        }
    }
    const mode_t nMask = umask(0);
    umask(nMask);
    OverlayPut(rPath, Seen::kDir, 0, 0777 & ~nMask, true);
    if (ChangeListener* pListener = GetChangeListener()) pListener->OnDirectoryCreated(rPath);
    return FSYS_ERR_OK;
}

}  // namespace

uint32_t MakeDirs(const std::string& rDir) {
    const DirEntry aDir{std::string_view(rDir)};
    if (IsWhatIfMode()) return WhatIfMakeDirs(aDir);
    const std::string& rPath = aDir.Text();
    const bool bGuarded = IsGuardedTarget(rPath);
    const DirEntry aParent = aDir.GetPath();
    // The target root itself is the administrator's choice: links in its
    // path are followed; below it, none.
    const bool bBelowRoot = bGuarded && IsGuardedTarget(aParent.Text());
    struct stat aSt {};
    if (const uint32_t nHave = LookForDir(rPath, bBelowRoot); nHave != ENOENT) return nHave;
    if (rPath == "." || rPath == "/") return ENOENT;
    if (IsStopRequested()) return ECANCELED;
    // Create the missing ancestors first, from the top down; one that fails
    // has told of itself.
    if (const uint32_t nErr = MakeDirs(aParent.Text()); nErr != FSYS_ERR_OK) return nErr;
    if (IsStopRequested()) return ECANCELED;
    if (ChangeListener* pListener = GetChangeListener()) {
        pListener->OnDirectoryCreating(rPath);
        // Not made where its record could not be kept.
        if (!pListener->IsPlacingRecorded(rPath)) return ECANCELED;
    }
    int nErr = 0;
    if (bBelowRoot) {
        const int nParent = OpenGuardedDir(aParent.Text());
        const std::string aName(aDir.Name());
        if (nParent < 0) {
            nErr = errno;
        } else if (tam::os::mkdirat(nParent, aName.c_str(), 0777) != 0) {
            nErr = errno;
        } else {
            // Given away through a descriptor of what was made, so that a
            // link put in its place meanwhile changes nothing. Where that
            // fails the directory stays root's; it is made all the same.
            uid_t nUid = 0;
            gid_t nGid = 0;
            const int nNew = tam::os::openat(nParent, aName.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (nNew >= 0 && OwnerForNew(rPath, nUid, nGid)) {
                const int nIgnored = tam::os::fchown(nNew, nUid, nGid);
                (void)nIgnored;
            }
            if (nNew >= 0) tam::os::close(nNew);
        }
        if (nParent >= 0) tam::os::close(nParent);
        if (nErr == EEXIST) {
            const int nFd = OpenGuardedDir(rPath);
            if (nFd >= 0) {
                tam::os::close(nFd);
                TellFound(rPath);
                return FSYS_ERR_OK;
            }
            nErr = errno;
        }
    } else if (tam::os::mkdir(rPath.c_str(), 0777) != 0) {
        nErr = errno;
        if (nErr == EEXIST && tam::os::stat(rPath.c_str(), &aSt) == 0 && S_ISDIR(aSt.st_mode)) {
            TellFound(rPath);
            return FSYS_ERR_OK;
        }
    } else if (uid_t nUid = 0, nGid = 0; OwnerForNew(rPath, nUid, nGid)) {
        // The target root, made anew by root: the owner's all the same.
        const int nIgnored = tam::os::lchown(rPath.c_str(), nUid, nGid);
        (void)nIgnored;
    }
    if (nErr != 0) {
        TellNotCreated(rPath, nErr);
        return static_cast<uint32_t>(nErr);
    }
    if (ChangeListener* pListener = GetChangeListener()) pListener->OnDirectoryCreated(rPath);
    return FSYS_ERR_OK;
}

}  // namespace tam_platform
