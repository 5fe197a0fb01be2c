#include "platform/file_copier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Copies nSize bytes from nIn to nOut, preferring the kernel's own copy.
FSysError CopyContent(int nIn, int nOut, uint64_t nSize, ChangeListener* pListener) {
    uint64_t nDone = 0;
    bool bKernelCopy = true;
    std::vector<char> aBuf;
    for (;;) {
        ssize_t n;
        if (bKernelCopy) {
            n = copy_file_range(nIn, nullptr, nOut, nullptr, kChunk, 0);
            if (n < 0 && nDone == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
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
        if (pListener) pListener->OnCopyProgress(nDone, nSize);
    }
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
    FSysError nErr = CopyContent(aIn.n, aOut.n, static_cast<uint64_t>(aSt.st_size), pListener);
    if (nErr == FSYS_ERR_OK && fchmod(aOut.n, aSt.st_mode & 07777) != 0) nErr = Errno();
    struct timespec aTimes[2] = {aSt.st_atim, aSt.st_mtim};
    if (nErr == FSYS_ERR_OK && futimens(aOut.n, aTimes) != 0) nErr = Errno();
    if (nErr == FSYS_ERR_OK && close(aOut.n) != 0) nErr = Errno();
    aOut.n = -1;

    struct stat aOld {};
    bool bReplaced = lstat(aTarget.Text().c_str(), &aOld) == 0;
    if (nErr == FSYS_ERR_OK && rename(aTemp.c_str(), aTarget.Text().c_str()) != 0) nErr = Errno();
    if (nErr != FSYS_ERR_OK) {
        unlink(aTemp.c_str());
        return nErr;
    }
    if (pListener)
        pListener->OnFileCopied(aSource.Text(), aTarget.Text(), static_cast<uint64_t>(aSt.st_size),
                                bReplaced);
    return FSYS_ERR_OK;
}
