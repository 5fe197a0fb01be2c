// SPDX-License-Identifier: Apache-2.0
#include "platform/file_compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/run/placement.h"
#include "platform/run/what_if.h"
#include "platform/sys_calls.h"

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int n = -1;
    explicit Fd(int nFd) : n(nFd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (n >= 0) tam::os::close(n);
    }
};

// rFile opened for reading under the policy, a regular file with the reads
// blocking again, and its size; -1 otherwise.
int OpenRegular(const DirEntry& rFile, off_t& rSize) {
    if (rFile.Text().find('\0') != std::string::npos) return -1;
    const int nFd = tam_platform::OpenToRead(rFile.Text());
    if (nFd < 0) return -1;
    struct stat aSt {};
    if (tam::os::fstat(nFd, &aSt) != 0 || !S_ISREG(aSt.st_mode) ||
        tam::os::fcntl(nFd, F_SETFL, tam::os::fcntl(nFd, F_GETFL) & ~O_NONBLOCK) != 0) {
        tam::os::close(nFd);
        return -1;
    }
    rSize = aSt.st_size;
    return nFd;
}

// Up to nWant bytes, fewer only at the end of the file; -1 on an error.
ssize_t ReadFully(int nFd, char* pBuf, size_t nWant) {
    size_t nHave = 0;
    while (nHave < nWant) {
        const ssize_t n = tam::os::read(nFd, pBuf + nHave, nWant - nHave);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        nHave += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(nHave);
}

}  // namespace

bool HaveSameBytes(const DirEntry& rA, const DirEntry& rB) {
    tam_platform::OverlayView aView;
    if (tam_platform::OverlayFind(rA.Text(), aView) || tam_platform::OverlayFind(rB.Text(), aView))
        return false;
    off_t nSizeA = 0, nSizeB = 0;
    const Fd aA(OpenRegular(rA, nSizeA));
    if (aA.n < 0) return false;
    const Fd aB(OpenRegular(rB, nSizeB));
    if (aB.n < 0 || nSizeA != nSizeB) return false;
    constexpr size_t kBuf = 64 << 10;
    const std::unique_ptr<char[]> pA(new char[kBuf]), pB(new char[kBuf]);
    for (;;) {
        const ssize_t nGotA = ReadFully(aA.n, pA.get(), kBuf);
        const ssize_t nGotB = ReadFully(aB.n, pB.get(), kBuf);
        if (nGotA < 0 || nGotA != nGotB ||
            std::memcmp(pA.get(), pB.get(), static_cast<size_t>(nGotA)) != 0)
            return false;
        if (nGotA == 0) return true;
    }
}
