// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the runtime library's tests: the names in a directory,
// a file's status and mode, its time set, and running a piece of a test in a
// child process (with a file size limit, or without root's right to read
// everything). Temporary directories and whole files: temp_dir.h.
#ifndef TAM_TESTS_SUPPORT_TEST_UTIL_H
#define TAM_TESTS_SUPPORT_TEST_UTIL_H

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tamtest {

// The names in a directory, "." and ".." left out.
inline std::set<std::string> Names(const std::string& rDir) {
    std::set<std::string> aNames;
    std::error_code e;
    for (const auto& r : std::filesystem::directory_iterator(rDir, e))
        aNames.insert(r.path().filename().string());
    return aNames;
}

inline struct stat Stat(const std::string& rPath) {
    struct stat aSt {};
    if (lstat(rPath.c_str(), &aSt) != 0) aSt.st_ino = 0;
    return aSt;
}

inline mode_t Mode(const std::string& rPath) {
    return Stat(rPath).st_mode & 07777;
}

// Sets a file's modification (and access) time, in seconds since the epoch.
inline void SetMTime(const std::string& rPath, time_t nSec, long nNsec = 0) {
    struct timespec aTimes[2] = {{nSec, nNsec}, {nSec, nNsec}};
    if (utimensat(AT_FDCWD, rPath.c_str(), aTimes, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

// Exit codes of RunInChild beyond the child's own.
inline constexpr int kChildSkipped = 77;
inline constexpr int kChildCrashed = 255;

// Runs fn in a forked child and returns its result (the child's exit code),
// or kChildCrashed when the child died of a signal. The child leaves with
// _exit, so nothing of the test framework runs twice.
inline int RunInChild(const std::function<int()>& fn) {
    pid_t nPid = fork();
    if (nPid < 0) return kChildCrashed;
    if (nPid == 0) _exit(fn());
    int nStatus = 0;
    while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : kChildCrashed;
}

// The same, in a child that has given up root's privileges, so that file
// permissions apply to it. The child answers kChildSkipped when it cannot
// drop them or cannot reach rNeeded.
inline int RunUnprivileged(const std::string& rNeeded, const std::function<int()>& fn) {
    return RunInChild([&]() {
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                return kChildSkipped;
        }
        if (access(rNeeded.c_str(), X_OK) != 0) return kChildSkipped;
        return fn();
    });
}

}  // namespace tamtest

#endif
