// SPDX-License-Identifier: Apache-2.0
// TargetLock: one migrate or undo at a time per target installation.
//
// The lock is an exclusive flock on a descriptor of the target directory
// itself, so it adds no file to the installation, leaves no trace after a
// dry run or an undo, and is released by the kernel when the holder dies,
// even by SIGKILL.
#ifndef TAMMIG_CLI_CORE_TARGET_LOCK_H
#define TAMMIG_CLI_CORE_TARGET_LOCK_H

#include <string>

namespace tammig {

class TargetLock {
public:
    TargetLock() = default;
    // Locks dir at once or throws CommandError: kExitBusy when another run
    // holds it; kExitBadArguments when the file system cannot lock, unless
    // force, which then runs unlocked; kExitFailed when dir cannot be opened.
    TargetLock(const std::string& dir, bool force);
    ~TargetLock();
    TargetLock(TargetLock&& other) noexcept;
    TargetLock& operator=(TargetLock&& other) noexcept;

    // False after a forced run on a file system without locks.
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace tammig

#endif
