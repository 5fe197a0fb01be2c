#include "platform/file_copier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/change_listener.h"

namespace {

constexpr size_t kChunk = size_t(8) << 20;  // progress is told at least this often

// Closes a descriptor when it goes out of scope.
struct Fd {
    int n = -1;
    ~Fd() {
        if (n >= 0) close(n);
    }
};

FSysError Errno() {
    return static_cast<FSysError>(errno ? errno : EIO);
}

// Copies nIn to its end into nOut, preferring the kernel's own copy, and
// tells the listener how far it got; nSize is what the source claimed.
FSysError CopyContent(int nIn, int nOut, uint64_t nSize, ChangeListener* pListener) {
    uint64_t nDone = 0;
    bool bKernelCopy = true;
    std::vector<char> aBuf;
    for (;;) {
        ssize_t n;
        if (bKernelCopy) {
            n = copy_file_range(nIn, nullptr, nOut, nullptr, kChunk, 0);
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
    if (pListener) pListener->OnCopyProgress(nDone, std::max(nSize, nDone));
    return FSYS_ERR_OK;
}

}  // namespace

FileCopier::FileCopier(const DirEntry& rSource, const DirEntry& rTarget)
    : aSource(rSource), aTarget(rTarget) {}

FSysError FileCopier::Execute(FSysAction) {
    // Non-blocking, so that a pipe in the source cannot stall the copy; it is
    // refused below like every other file that is not a regular one.
    Fd aIn{open(aSource.Text().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (aIn.n < 0) return Errno();
    struct stat aSt {};
    if (fstat(aIn.n, &aSt) != 0) return Errno();
    if (!S_ISREG(aSt.st_mode)) return EINVAL;

    std::string aTemp = aTarget.GetPath().Text() + "/.tam-copy-XXXXXX";
    Fd aOut{mkostemp(aTemp.data(), O_CLOEXEC)};
    if (aOut.n < 0) return Errno();

    ChangeListener* pListener = GetChangeListener();
    uint64_t nSize = static_cast<uint64_t>(aSt.st_size);
    FSysError nErr = CopyContent(aIn.n, aOut.n, nSize, pListener);
    if (nErr == FSYS_ERR_OK && fchmod(aOut.n, aSt.st_mode & 07777) != 0) nErr = Errno();
    struct timespec aTimes[2] = {aSt.st_atim, aSt.st_mtim};
    if (nErr == FSYS_ERR_OK && futimens(aOut.n, aTimes) != 0) nErr = Errno();
    struct stat aCopied {};
    if (nErr == FSYS_ERR_OK && fstat(aOut.n, &aCopied) == 0) nSize = uint64_t(aCopied.st_size);
    // close() reports the last write errors of some file systems (NFS).
    int nClosed = close(aOut.n);
    aOut.n = -1;
    if (nErr == FSYS_ERR_OK && nClosed != 0) nErr = Errno();

    struct stat aOld {};
    bool bReplaced = lstat(aTarget.Text().c_str(), &aOld) == 0;
    // The last moment the old file is there to be kept.
    std::string aKept;
    if (nErr == FSYS_ERR_OK && bReplaced && pListener)
        aKept = pListener->OnFileReplacing(aTarget.Text());
    if (nErr == FSYS_ERR_OK && rename(aTemp.c_str(), aTarget.Text().c_str()) != 0) nErr = Errno();
    if (nErr != FSYS_ERR_OK) {
        unlink(aTemp.c_str());
        return nErr;
    }
    if (pListener) pListener->OnFileCopied(aSource.Text(), aTarget.Text(), nSize, bReplaced, aKept);
    return FSYS_ERR_OK;
}
