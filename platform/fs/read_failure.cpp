// SPDX-License-Identifier: Apache-2.0
#include "platform/read_failure.h"

#include <cstring>
#include <utility>

#include "platform/sys_calls.h"

namespace {

// Explains in words why a path cannot be read as a regular file. CheckReadableFile turns a failed
// call into an errno with its text and a wrong file type into a phrase from KindName; a
// default-constructed ReadFailure means that the file can be read.
const char* KindName(mode_t nMode) {
    if (S_ISDIR(nMode)) return "a directory";
    if (S_ISFIFO(nMode)) return "a FIFO";
    if (S_ISSOCK(nMode)) return "a socket";
    if (S_ISCHR(nMode)) return "a character device";
    if (S_ISBLK(nMode)) return "a block device";
    if (S_ISLNK(nMode)) return "a symbolic link";
    return "a special file";
}

}  // namespace

ReadFailure ReadFailure::OfError(int nError) {
    ReadFailure a;
    a.nError = nError;
    // Zero gets its own text, as strerror would describe it as success.
    a.aReason = nError != 0 ? std::strerror(nError) : "unknown error";
    return a;
}

ReadFailure ReadFailure::OfKind(mode_t nMode) {
    ReadFailure a;
    a.aReason = std::string(KindName(nMode)) + ", not a regular file";
    return a;
}

ReadFailure ReadFailure::Because(std::string aReason) {
    ReadFailure a;
    a.aReason = std::move(aReason);
    return a;
}

ReadFailure CheckReadableFile(const DirEntry& rFile) {
    const std::string& rPath = rFile.Text();
    struct stat aSt {};
    // stat follows links, so a link to a regular file passes. Looking first avoids opening a
    // device, where the open itself can have effects.
    if (tam::os::stat(rPath.c_str(), &aSt) != 0) return ReadFailure::OfError(errno);
    if (!S_ISREG(aSt.st_mode)) return ReadFailure::OfKind(aSt.st_mode);
    // Without blocking, should a FIFO have taken the file's place meanwhile.
    const int nFd = tam::os::open(rPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (nFd < 0) return ReadFailure::OfError(errno);
    const bool bRegular = tam::os::fstat(nFd, &aSt) == 0 && S_ISREG(aSt.st_mode);
    tam::os::close(nFd);
    return bRegular ? ReadFailure() : ReadFailure::OfKind(aSt.st_mode);
}
