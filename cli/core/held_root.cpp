// SPDX-License-Identifier: Apache-2.0
#include "cli/core/held_root.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tammig {

namespace {

int Errno() {
    return errno ? errno : EIO;
}

// Opens the directory name in dir, without following a link; -1 with
// errno set (ELOOP or ENOTDIR for a link or something else in its place).
int OpenStep(int dir, const std::string& name) {
    int fd;
    do {
        fd = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool IsPlainRelative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." ||
            part.find('\0') != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

HeldRoot::HeldRoot(const std::string& root) : path_(root) {
    fd_ = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) error_ = Errno();
}

HeldRoot::~HeldRoot() {
    DropCached();
    if (fd_ >= 0) close(fd_);
}

HeldRoot::HeldRoot(HeldRoot&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      path_(std::move(other.path_)),
      cached_(std::move(other.cached_)),
      cached_fd_(std::exchange(other.cached_fd_, -1)) {}

HeldRoot& HeldRoot::operator=(HeldRoot&& other) noexcept {
    if (this != &other) {
        DropCached();
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
        path_ = std::move(other.path_);
        cached_ = std::move(other.cached_);
        cached_fd_ = std::exchange(other.cached_fd_, -1);
    }
    return *this;
}

void HeldRoot::DropCached() noexcept {
    if (cached_fd_ >= 0) close(cached_fd_);
    cached_fd_ = -1;
    cached_.clear();
}

int HeldRoot::Reach(std::string_view relative, Place& place) {
    bool held_before = false;
    return Reach(relative, place, true, held_before);
}

int HeldRoot::Reach(std::string_view relative, Place& place, bool look, bool& held_before) {
    held_before = false;
    if (fd_ < 0) return error_ ? error_ : EBADF;
    if (!IsPlainRelative(relative)) return EINVAL;
    const size_t slash = relative.rfind('/');
    place.name.assign(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (slash == std::string_view::npos) {
        place.dir = fd_;
        return 0;
    }
    const std::string_view dir = relative.substr(0, slash);
    // The directory reached last is looked at again only when it is gone:
    // one that was removed and made anew is reached afresh.
    if (cached_fd_ >= 0 && cached_ == dir && (!look || !CachedGone())) {
        place.dir = cached_fd_;
        held_before = true;
        return 0;
    }
    DropCached();
    int at = fd_;
    for (size_t start = 0; start <= dir.size();) {
        size_t end = dir.find('/', start);
        if (end == std::string_view::npos) end = dir.size();
        const int next = OpenStep(at, std::string(dir.substr(start, end - start)));
        const int error = next < 0 ? Errno() : 0;
        if (at != fd_) close(at);
        if (next < 0) return error;
        at = next;
        start = end + 1;
    }
    cached_.assign(dir);
    cached_fd_ = at;
    place.dir = at;
    return 0;
}

bool HeldRoot::CachedGone() const {
    struct stat st {};
    return fstat(cached_fd_, &st) != 0 || st.st_nlink == 0;
}

int HeldRoot::Lstat(std::string_view relative, struct stat& st) {
    // The directory held from the look before is looked in without being
    // looked at first: a name found in it shows it is still there, as
    // nothing can be made in a removed directory, and a name not found is
    // looked up once more from the root where the directory is gone. A
    // rerun looks so at every file an earlier run placed.
    Place place;
    bool held_before = false;
    if (const int error = Reach(relative, place, false, held_before); error != 0) return error;
    if (fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    const int error = Errno();
    if (error != ENOENT || !held_before || !CachedGone()) return error;
    DropCached();
    if (const int again = Reach(relative, place, true, held_before); again != 0) return again;
    return fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : Errno();
}

int HeldRoot::Unlink(std::string_view relative) {
    Place place;
    if (const int error = Reach(relative, place); error != 0) return error;
    return unlinkat(place.dir, place.name.c_str(), 0) == 0 ? 0 : Errno();
}

int HeldRoot::Rmdir(std::string_view relative) {
    // A directory held for the next look-up that is removed here has no
    // links left, and Reach() leaves it.
    Place place;
    if (const int error = Reach(relative, place); error != 0) return error;
    return unlinkat(place.dir, place.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : Errno();
}

int HeldRoot::Rename(std::string_view from, std::string_view to) {
    Place source, target;
    if (const int error = Reach(from, source); error != 0) return error;
    // The source's directory, held apart from the cache that the next
    // Reach() replaces.
    const int from_dir = source.dir == fd_ ? fd_ : fcntl(source.dir, F_DUPFD_CLOEXEC, 0);
    if (from_dir < 0) return Errno();
    int result = Reach(to, target);
    if (result == 0 &&
        renameat(from_dir, source.name.c_str(), target.dir, target.name.c_str()) != 0)
        result = Errno();
    if (from_dir != fd_) close(from_dir);
    return result;
}

int HeldRoot::Chmod(std::string_view relative, mode_t mode) {
    const int fd = Open(relative, O_PATH);
    if (fd < 0) return Errno();
    // A descriptor of O_PATH takes no fchmod(); its /proc name does, and
    // names the file itself, not a link.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    struct stat st {};
    int result = fstat(fd, &st) != 0 ? Errno() : S_ISLNK(st.st_mode) ? ELOOP : 0;
    if (result == 0 && chmod(proc.c_str(), mode) != 0) result = Errno();
    close(fd);
    return result;
}

int HeldRoot::OpenDirectory(std::string_view relative) {
    Place place;
    if (const int error = Reach(relative, place); error != 0) {
        errno = error;
        return -1;
    }
    return openat(place.dir, place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int HeldRoot::Open(std::string_view relative, int flags, mode_t mode) {
    Place place;
    if (const int error = Reach(relative, place); error != 0) {
        errno = error;
        return -1;
    }
    return openat(place.dir, place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int LstatAnyLength(const std::string& path, struct stat& st) {
    if (path.size() < PATH_MAX) return lstat(path.c_str(), &st) == 0 ? 0 : Errno();
    // From the start, as many whole components at a time as the system
    // takes, links followed as in any path; the last one not.
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return ENAMETOOLONG;
    int at = path[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    if (path[0] == '/' && at < 0) return Errno();
    size_t start = path[0] == '/' ? 1 : 0;
    while (start < last) {
        size_t end = last;
        // The longest run of components below PATH_MAX.
        while (end - start >= PATH_MAX) {
            end = path.rfind('/', end - 1);
            if (end == std::string::npos || end <= start) {
                if (at >= 0) close(at);
                return ENAMETOOLONG;
            }
        }
        const std::string part = path.substr(start, end - start);
        const int next = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int error = next < 0 ? Errno() : 0;
        if (at >= 0) close(at);
        if (next < 0) return error;
        at = next;
        start = end + 1;
    }
    const int result =
        fstatat(at, path.c_str() + last + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : Errno();
    if (at >= 0) close(at);
    return result;
}

}  // namespace tammig
