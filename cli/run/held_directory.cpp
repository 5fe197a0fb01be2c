// SPDX-License-Identifier: Apache-2.0
#include "cli/run/held_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "cli/core/command_error.h"
#include "cli/core/user_names.h"
#include "cli/text/format.h"

namespace tammig {

namespace {

// As many links as the kernel follows in one path before it says ELOOP.
constexpr int kMaxLinks = 40;

// Splits at slashes and drops empty parts, so "/a//b/" gives "a", "b", and both "/" and "" give an
// empty list. "." and ".." are kept, as they only have a meaning during the walk.
std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The root already ends in its slash: "/" and "a" give "/a", not "//a".
std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// What a link says, read through a descriptor of the link itself.
std::string LinkText(int fd) {
    std::string text(PATH_MAX, '\0');
    for (;;) {
        // The empty name makes readlinkat read the link that fd itself refers to, so the text
        // belongs to the same link whose owner was checked, even if the name has since been
        // replaced.
        const ssize_t n = readlinkat(fd, "", text.data(), text.size());
        if (n < 0) return {};
        // readlinkat cuts a long text without an error, so a result that fills the buffer may be
        // incomplete. Only a shorter one is taken; otherwise the buffer doubles and the link is
        // read again.
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

[[noreturn]] void Unreachable(const DirectoryRole& role, const std::string& given, int error) {
    if (error == ENOENT)
        throw CommandError(kExitBadArguments, role.what + " " + given + role.missing);
    throw CommandError(kExitBadArguments, "cannot reach " + role.what + " " + given + ": " +
                                              std::strerror(error) +
                                              ".\nCheck the path and its permissions.");
}

[[noreturn]] void ForeignLink(const DirectoryRole& role, const std::string& given,
                              const std::string& link, const struct stat& st,
                              const std::string& text) {
    throw CommandError(
        kExitBadArguments,
        "the path of " + role.what + " " + Printable(given) +
            " goes through a symbolic link that belongs to " + UserText(st.st_uid) + ": " +
            Printable(link) + " -> " + Printable(text) +
            ".\nAs root, tammig follows only the links of root, as another user's link may "
            "lead it to any user's files. Name the directory the link leads to with " +
            role.option + ", or follow the links all the same with --follow-links.");
}

void CloseAll(std::vector<int>& fds) {
    for (int fd : fds)
        if (fd >= 0) close(fd);
    fds.clear();
}

}  // namespace

HeldDirectory::~HeldDirectory() {
    if (fd_ >= 0) close(fd_);
}

HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : fd_(other.fd_), steps_(std::move(other.steps_)) {
    // The descriptor has one owner: without this, the destructor of the moved-from object would
    // close it under the new one.
    other.fd_ = -1;
}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
    // Assigning an object to itself would otherwise close the descriptor it is to keep.
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        steps_ = std::move(other.steps_);
        other.fd_ = -1;
    }
    return *this;
}

HeldDirectory HeldDirectory::Open(const std::string& given, const DirectoryRole& role,
                                  bool follow_links) {
    if (given.empty() && !role.none.empty()) throw CommandError(kExitBadArguments, role.none);
    if (given.empty()) Unreachable(role, given, ENOENT);
    std::string path = given;
    if (path[0] != '/') {
        // The working directory as the kernel knows it: a path without links.
        std::string cwd(PATH_MAX, '\0');
        if (!getcwd(cwd.data(), cwd.size())) Unreachable(role, given, errno);
        // getcwd fills only the front of the buffer. The NULs behind the text must go, or they
        // would end up in the middle of the joined path.
        cwd.resize(std::strlen(cwd.c_str()));
        path = cwd + "/" + path;
    }

    // The directories walked so far, "/" first; a descriptor of each, for
    // the next name and for "..".
    std::vector<int> fds;
    HeldDirectory held;
    // Never returns, as Unreachable throws. The walked descriptors are plain ints that no
    // destructor closes, so each way out by an exception has to close them first.
    auto fail = [&](int error) {
        CloseAll(fds);
        Unreachable(role, given, error);
    };
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) fail(errno);
    fds.push_back(root);
    // From here on fds and held.steps_ grow and shrink together: entry i of one describes entry i
    // of the other.
    held.steps_.push_back({"/", {}});
    if (fstat(root, &held.steps_.back().status) != 0) fail(errno);

    std::deque<std::string> pending = Components(path);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") continue;
        // At "/" there is nothing to pop, so "/../a" is "/a".
        if (name == "..") {
            // The parent walked through: ".." after a link is taken from
            // where the link led, as the kernel takes it.
            if (fds.size() > 1) {
                close(fds.back());
                fds.pop_back();
                held.steps_.pop_back();
            }
            continue;
        }
        const std::string here = Join(held.steps_.back().path, name);
        // With O_PATH, O_NOFOLLOW opens a link itself instead of failing. Type and owner are then
        // read from the opened object, not from a second lookup of its name.
        const int fd = openat(fds.back(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail(errno);
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            // Saved first, as close may overwrite errno.
            const int error = errno;
            close(fd);
            fail(error);
        }
        if (S_ISLNK(st.st_mode)) {
            const std::string text = LinkText(fd);
            const int error = errno;
            close(fd);
            if (text.empty()) fail(error ? error : ENOENT);
            if (st.st_uid != 0 && !follow_links) {
                CloseAll(fds);
                ForeignLink(role, given, here, st, text);
            }
            // The count covers the whole walk, nested links included: 40 links are followed, the
            // 41st ends in ELOOP. This also stops links that lead to each other.
            if (++links > kMaxLinks) fail(ELOOP);
            std::deque<std::string> more = Components(text);
            // The link's own parts come before what is left of the path. With /a/l/c and l ->
            // ../b, pending becomes "..", "b", "c"; the link was never pushed, so ".." leaves /a
            // and the walk ends in /b/c.
            pending.insert(pending.begin(), more.begin(), more.end());
            // An absolute link starts again from "/", whose descriptor stays open at the bottom of
            // the stack.
            if (text[0] == '/') {
                while (fds.size() > 1) {
                    close(fds.back());
                    fds.pop_back();
                    held.steps_.pop_back();
                }
            }
            continue;
        }
        // A file in mid-path is an unreachable path (ENOTDIR); as the last component it gets the
        // role's own message.
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            if (!pending.empty()) fail(ENOTDIR);
            CloseAll(fds);
            throw CommandError(kExitBadArguments, role.what + " " + given + role.not_directory);
        }
        fds.push_back(fd);
        held.steps_.push_back({here, st});
    }
    // The last descriptor passes to held and must leave fds before CloseAll, which would close it
    // too. For the path "/" that is the root descriptor.
    held.fd_ = fds.back();
    fds.pop_back();
    CloseAll(fds);
    return held;
}

// Looks at pairs of a directory and its entry on the path, using the status recorded by Open. For
// /srv/app the pairs are "/" with srv and /srv with app. The held directory's own mode is not
// judged, and "/" alone gives no pair and so nullopt.
std::optional<UntrustedStep> HeldDirectory::FirstUntrusted(
    const std::vector<uid_t>& trusted) const {
    auto is_trusted = [&](uid_t uid) {
        return uid == 0 || std::find(trusted.begin(), trusted.end(), uid) != trusted.end();
    };
    for (size_t i = 0; i + 1 < steps_.size(); ++i) {
        const struct stat& dir = steps_[i].status;
        const struct stat& entry = steps_[i + 1].status;
        UntrustedStep step;
        step.path = steps_[i].path;
        // Checked before the mode bits, since an owner can give themselves write permission at any
        // time.
        if (!is_trusted(dir.st_uid)) {
            step.owner = dir.st_uid;
            return step;
        }
        if (!(dir.st_mode & (S_IWGRP | S_IWOTH))) continue;
        // In a sticky directory only an entry's owner (and the directory's,
        // and root) may rename or remove it.
        if (dir.st_mode & S_ISVTX) {
            // In a root-owned directory of mode 1777, an entry of a trusted user passes, while one
            // of another user is reported with the entry's own path and owner.
            if (is_trusted(entry.st_uid)) continue;
            step.path = steps_[i + 1].path;
            step.owner = entry.st_uid;
            step.how = UntrustedStep::kEntryOwner;
            return step;
        }
        // Write permission for everyone outweighs the group's: 0777 is reported as kEveryone, 0775
        // as kGroup with the directory's group.
        if (dir.st_mode & S_IWOTH) {
            step.how = UntrustedStep::kEveryone;
        } else {
            step.how = UntrustedStep::kGroup;
            step.group = dir.st_gid;
        }
        return step;
    }
    return std::nullopt;
}

bool HeldDirectory::Replaced() const {
    struct stat now {};
    // held() has to come first: an object that was never opened has no steps, and path() would
    // read the back of an empty vector.
    if (!held() || stat(path().c_str(), &now) != 0) return false;
    // An inode number is unique only within its file system, so device and inode are compared
    // together.
    return now.st_dev != status().st_dev || now.st_ino != status().st_ino;
}

}  // namespace tammig
