// SPDX-License-Identifier: Apache-2.0
#include "cli/core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <vector>

#include "platform/sys_calls.h"

namespace tammig {

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool WriteWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string ReadWholeFile(const std::string& path, int& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

bool WriteAt(int fd, std::string_view text, uint64_t offset) {
    for (size_t done = 0; done < text.size();) {
        // Through the system-call table, so that a test can fail the Nth
        // write of a journal as a full disk would.
        ssize_t n = tam::os::pwrite(fd, text.data() + done, text.size() - done,
                                    static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // nothing written, and no reason given
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CopyWhole(int in, int out) {
    std::vector<char> buffer(size_t(1) << 18);
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteWhole(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
    }
}

namespace {
constexpr std::string_view kReplacementMark = ".tammig-";
constexpr size_t kUniqueCharacters = 6;  // what mkostemp puts for XXXXXX
}  // namespace

bool IsReplacementOf(std::string_view entry, std::string_view name) {
    return entry.size() == 1 + name.size() + kReplacementMark.size() + kUniqueCharacters &&
           entry[0] == '.' && entry.substr(1, name.size()) == name &&
           entry.substr(1 + name.size(), kReplacementMark.size()) == kReplacementMark;
}

bool ReplaceFile(const std::string& path, mode_t mode, Durability durability,
                 const std::function<bool(int fd)>& write) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + (slash == std::string::npos ? "/." : ".") + name +
                       std::string(kReplacementMark) + "XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0 && write(fd);
    if (ok && durability == Durability::kSynced) ok = fsync(fd) == 0;
    int error = ok ? 0 : (errno ? errno : EIO);
    // close() reports a write-back error that nothing else may have.
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = error;
        return false;
    }
    if (durability == Durability::kSynced) {
        // The new name lasts once its folder is on disk; the file is in
        // place whether or not this succeeds, so a failure is not one of
        // the replacement.
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return true;
}

}  // namespace tammig
