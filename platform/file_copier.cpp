#include "platform/file_copier.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/config_session.h"
#include "platform/dir_anchor.h"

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
        if (n >= 0) close(n);
    }
};

FSysError Errno() {
    return static_cast<FSysError>(errno ? errno : EIO);
}

// Copies nIn into nOut, preferring the kernel's own copy, and tells the
// listener how far it got. nSize is what the source claimed: a file of that
// size is copied as long as it was when it was opened, without a last call
// to find its end; one that claims 0 (kernel files) is read to its end.
// rDone is the number of bytes written.
FSysError CopyContent(int nIn, int nOut, uint64_t nSize, ChangeListener* pListener,
                      uint64_t& rDone) {
    uint64_t nDone = 0;
    bool bKernelCopy = true;
    std::vector<char> aBuf;
    while (nSize == 0 || nDone < nSize) {
        ssize_t n;
        if (bKernelCopy) {
            const size_t nWant =
                nSize == 0 ? kChunk : size_t(std::min<uint64_t>(kChunk, nSize - nDone));
            n = copy_file_range(nIn, nullptr, nOut, nullptr, nWant, 0);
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
            if (aBuf.empty()) aBuf.resize(size_t(256) << 10);
            n = read(nIn, aBuf.data(), aBuf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return Errno();
            }
            for (ssize_t nOff = 0; nOff < n;) {
                ssize_t w = write(nOut, aBuf.data() + nOff, static_cast<size_t>(n - nOff));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return Errno();
                }
                nOff += w;
            }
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

// A short name for a temporary entry beside the target, ".tam-copy-" and six
// random letters; the caller tries again when it is taken.
std::string TempName() {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char aRandom[6] = {};
    if (getrandom(aRandom, sizeof aRandom, GRND_NONBLOCK) != sizeof aRandom) {
        static unsigned nCounter = 0;
        unsigned n = static_cast<unsigned>(getpid()) * 2654435761u + ++nCounter * 40503u;
        for (unsigned char& c : aRandom) c = static_cast<unsigned char>(n >>= 5);
    }
    std::string aName = ".tam-copy-";
    for (unsigned char c : aRandom) aName += kLetters[c % (sizeof kLetters - 1)];
    return aName;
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
        int nRes = bLinkByProc ? linkat(AT_FDCWD, aProc, nDirFd, pName, AT_SYMLINK_FOLLOW)
                               : linkat(nFd, "", nDirFd, pName, AT_EMPTY_PATH);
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

// Gives the finished unnamed copy nOut the name pName in nDirFd, replacing
// what is there in one step. rReplaced tells whether something was; it is
// offered to the listener just before it goes, and rKept is where the
// listener kept it.
FSysError PlaceUnnamed(int nOut, int nDirFd, const char* pName, const std::string& rTarget,
                       ChangeListener* pListener, bool& rReplaced, std::string& rKept) {
    rReplaced = false;
    if (LinkUnnamed(nOut, nDirFd, pName) == 0) return FSYS_ERR_OK;
    if (errno != EEXIST) return Errno();
    // Something is in the way: name the copy beside it, then rename it over.
    rReplaced = true;
    for (int nTry = 0; nTry < kNameTries; ++nTry) {
        const std::string aTemp = TempName();
        if (LinkUnnamed(nOut, nDirFd, aTemp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return Errno();
        }
        // The last moment the old file is there to be kept.
        if (pListener) rKept = pListener->OnFileReplacing(rTarget);
        if (renameat(nDirFd, aTemp.c_str(), nDirFd, pName) == 0) return FSYS_ERR_OK;
        FSysError nErr = Errno();
        unlinkat(nDirFd, aTemp.c_str(), 0);
        return nErr;
    }
    return EEXIST;
}

// A new named temporary file in nDirFd, for file systems without unnamed ones.
int CreateNamed(int nDirFd, std::string& rName) {
    for (int nTry = 0; nTry < kNameTries; ++nTry) {
        rName = TempName();
        int nFd = openat(nDirFd, rName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (nFd >= 0 || errno != EEXIST) return nFd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

FileCopier::FileCopier(const DirEntry& rSource, const DirEntry& rTarget)
    : aSource(rSource), aTarget(rTarget) {}

FSysError FileCopier::Execute(FSysAction) {
    // Non-blocking, so that a pipe in the source cannot stall the copy; it is
    // refused below like every other file that is not a regular one.
    const tam_platform::ResolvedPath aFrom = tam_platform::Resolve(aSource);
    if (!aFrom.pName) return ENOENT;
    Fd aIn(openat(aFrom.nDirFd, aFrom.pName, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (aIn.n < 0) return Errno();
    struct stat aSt {};
    if (fstat(aIn.n, &aSt) != 0) return Errno();
    if (!S_ISREG(aSt.st_mode)) return EINVAL;

    // The target as a name in its directory's descriptor: the directory is
    // looked up once, not for every step.
    const std::string& rTarget = aTarget.Text();
    const std::string_view aName = aTarget.Name();
    if (aName.empty()) return EISDIR;  // "/" or "."
    if (rTarget.find('\0') != std::string::npos) return ENOENT;
    const char* pName = rTarget.c_str() + (rTarget.size() - aName.size());
    // A profile with changes still to be saved is saved before the copy
    // takes its place, so that the copy wins.
    tam_platform::SaveProfileBeforeReplacing(rTarget);
    const DirEntry aTargetDir = aTarget.GetPath();
    Fd aOwnDir;
    int nDirFd = tam_platform::TargetDirFd(aTargetDir.Text(), aOwnDir.n);
    if (nDirFd < 0) return Errno();

    // The copy is made in a file without a name, which nobody can see and
    // which vanishes by itself when the copy fails; where the file system
    // cannot make one, in a named temporary file. An unnamed file can have
    // the source's permissions from the start: nobody can open it.
    const mode_t nMode = aSt.st_mode & 07777;
    std::string aTemp;
    Fd aOut;
    for (int nTry = 0; bUnnamedWorks && nTry < 2; ++nTry) {
        aOut.n = openat(nDirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, nMode);
        if (aOut.n >= 0) break;
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) bUnnamedWorks = false;
        // A directory held from an earlier copy that has been removed since:
        // the path may name a new one.
        if (errno != ENOENT || aOwnDir.n >= 0) break;
        tam_platform::DropTargetDir();
        nDirFd = tam_platform::TargetDirFd(aTargetDir.Text(), aOwnDir.n);
        if (nDirFd < 0) return Errno();
    }
    const bool bNamed = aOut.n < 0 && !bUnnamedWorks;
    if (bNamed) aOut.n = CreateNamed(nDirFd, aTemp);
    if (aOut.n < 0) return Errno();

    ChangeListener* pListener = GetChangeListener();
    const uint64_t nSize = static_cast<uint64_t>(aSt.st_size);
    uint64_t nCopied = 0;
    FSysError nErr = CopyContent(aIn.n, aOut.n, nSize, pListener, nCopied);
    // The umask or a default ACL may have taken bits away; changing the
    // mode costs a write of the inode, looking at it does not.
    struct stat aMade {};
    if (nErr == FSYS_ERR_OK &&
        (bNamed || fstat(aOut.n, &aMade) != 0 || (aMade.st_mode & 07777) != nMode) &&
        fchmod(aOut.n, nMode) != 0)
        nErr = Errno();
    struct timespec aTimes[2] = {aSt.st_atim, aSt.st_mtim};
    if (nErr == FSYS_ERR_OK && futimens(aOut.n, aTimes) != 0) nErr = Errno();

    bool bReplaced = false;
    std::string aKept;
    if (!bNamed) {
        if (nErr == FSYS_ERR_OK)
            nErr = PlaceUnnamed(aOut.n, nDirFd, pName, rTarget, pListener, bReplaced, aKept);
        // close() reports the last write errors of some file systems; the
        // file that went in place of nothing is taken out again.
        int nClosed = close(aOut.n);
        aOut.n = -1;
        if (nErr == FSYS_ERR_OK && nClosed != 0) {
            nErr = Errno();
            if (!bReplaced) unlinkat(nDirFd, pName, 0);
        }
    } else {
        // close() reports the last write errors of some file systems (NFS).
        int nClosed = close(aOut.n);
        aOut.n = -1;
        if (nErr == FSYS_ERR_OK && nClosed != 0) nErr = Errno();
        struct stat aOld {};
        bReplaced = fstatat(nDirFd, pName, &aOld, AT_SYMLINK_NOFOLLOW) == 0;
        // The last moment the old file is there to be kept.
        if (nErr == FSYS_ERR_OK && bReplaced && pListener)
            aKept = pListener->OnFileReplacing(rTarget);
        if (nErr == FSYS_ERR_OK && renameat(nDirFd, aTemp.c_str(), nDirFd, pName) != 0)
            nErr = Errno();
        if (nErr != FSYS_ERR_OK) unlinkat(nDirFd, aTemp.c_str(), 0);
    }
    if (nErr != FSYS_ERR_OK) return nErr;
    if (pListener) pListener->OnFileCopied(aSource.Text(), rTarget, nCopied, bReplaced, aKept);
    return FSYS_ERR_OK;
}
