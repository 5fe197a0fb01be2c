// Helpers shared by the runtime library's tests: temporary directories, whole
// files, and running a piece of a test in a child process (with a file size
// limit, or without root's right to read everything).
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

namespace tamtest {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string aTemplate = "/tmp/tam-platform-test-XXXXXX";
        if (!mkdtemp(aTemplate.data())) std::abort();
        aPath = aTemplate;
    }
    ~TempDir() {
        std::error_code e;
        // Directories a test made unreadable must be opened again to be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 aPath, std::filesystem::directory_options::skip_permission_denied, e);
             !e && it != std::filesystem::recursive_directory_iterator(); it.increment(e)) {
            if (it->is_directory(e) && !it->is_symlink(e)) chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(aPath, e);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return aPath; }
    std::string operator/(const std::string& rName) const { return aPath + "/" + rName; }

private:
    std::string aPath;
};

inline void WriteFile(const std::string& rPath, const std::string& rContent, mode_t nMode = 0644) {
    int fd = open(rPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, nMode);
    if (fd < 0) std::abort();
    size_t nOff = 0;
    while (nOff < rContent.size()) {
        ssize_t n = write(fd, rContent.data() + nOff, rContent.size() - nOff);
        if (n <= 0) std::abort();
        nOff += static_cast<size_t>(n);
    }
    close(fd);
    chmod(rPath.c_str(), nMode);
}

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> ReadFile(const std::string& rPath) {
    std::ifstream aIn(rPath, std::ios::binary);
    if (!aIn) return std::nullopt;
    std::ostringstream aOut;
    aOut << aIn.rdbuf();
    return aOut.str();
}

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
