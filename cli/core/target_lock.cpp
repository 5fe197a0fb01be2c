// SPDX-License-Identifier: Apache-2.0
#include "cli/core/target_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cli/core/command_error.h"

namespace tammig {

// Opens the target directory and asks for an exclusive flock without waiting. The descriptor kept
// in fd_ is the lock: whoever owns it holds the target, and closing it lets go. Moves hand the
// descriptor over and leave -1 behind, which the destructor and held() read as no lock. A forced
// run on a directory that cannot be locked ends in that same state.
TargetLock::TargetLock(const std::string& dir, bool force) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw CommandError(kExitFailed, "cannot open the target installation " + dir + ": " +
                                            std::strerror(errno) +
                                            ".\nCheck the path and its permissions.");
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        fd_ = fd;
        return;
    }
    // Saved first, since close() may change errno. The close is needed here because a constructor
    // that throws runs no destructor.
    const int error = errno;
    close(fd);
    // Tested before force, so --force does not get past a lock that another process holds.
    if (error == EWOULDBLOCK)
        throw CommandError(kExitBusy,
                           "another tammig is migrating into or undoing " + dir +
                               " right now.\nWait until it has ended, then run this again.");
    if (force) return;
    throw CommandError(kExitBadArguments,
                       "cannot lock the target installation " + dir + ": " + std::strerror(error) +
                           " (its file system takes no locks).\nMake sure no other tammig "
                           "works on it, then run again with --force.");
}

TargetLock::~TargetLock() {
    if (fd_ >= 0) close(fd_);
}

TargetLock::TargetLock(TargetLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TargetLock& TargetLock::operator=(TargetLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace tammig
