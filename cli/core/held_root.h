// SPDX-License-Identifier: Apache-2.0
// HeldRoot: a directory held open, and the paths below it reached from it
// one component at a time, each directory on the way opened without
// following a symbolic link. So a path of any length can be acted on (the
// kernel looks up no more than one name at a time), and no link in the
// tree, whoever made it, leads an action out of it: tammig undo, forget and
// a rerun act on the target installation so, with the names a journal
// holds.
#ifndef TAMMIG_CLI_CORE_HELD_ROOT_H
#define TAMMIG_CLI_CORE_HELD_ROOT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace tammig {

// Whether path is relative and each of its components a name: none empty,
// ".", or "..". Only such a path stays below the directory it is taken
// from, whatever that holds.
bool IsPlainRelative(std::string_view path);

class HeldRoot {
public:
    HeldRoot() = default;
    // Opens root (links in its own path followed: it is the caller's
    // choice); held() is false, with error() set, when it cannot be.
    explicit HeldRoot(const std::string& root);
    ~HeldRoot();
    HeldRoot(HeldRoot&& other) noexcept;
    HeldRoot& operator=(HeldRoot&& other) noexcept;
    HeldRoot(const HeldRoot&) = delete;
    HeldRoot& operator=(const HeldRoot&) = delete;

    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Where a plain relative path (IsPlainRelative) lies: the descriptor
    // of its parent directory, reached from the root without a link and
    // held until the next call, and its last component. 0, or the errno of
    // the step that failed (ELOOP for a link on the way, EINVAL for a path
    // that is not plain).
    struct Place {
        int dir = -1;
        std::string name;
    };
    int Reach(std::string_view relative, Place& place);

    // The usual calls on a plain relative path, none following a link in
    // it, its last component included: 0 or the errno.
    int Lstat(std::string_view relative, struct stat& st);
    int Unlink(std::string_view relative);
    int Rmdir(std::string_view relative);
    int Rename(std::string_view from, std::string_view to);
    int Chmod(std::string_view relative, mode_t mode);
    // A directory below the root, held by the returned descriptor (the
    // caller closes it); -1 with errno set.
    int OpenDirectory(std::string_view relative);
    // A file below the root opened with flags (O_NOFOLLOW added); -1 with
    // errno set.
    int Open(std::string_view relative, int flags, mode_t mode = 0);

private:
    // As Reach(), the directory reached last looked at (look) or taken as
    // it is; held_before: it was.
    int Reach(std::string_view relative, Place& place, bool look, bool& held_before);
    bool CachedGone() const;
    void DropCached() noexcept;

    int fd_ = -1;
    int error_ = 0;
    std::string path_;
    // The directory Reach() reached last, by its relative path: a journal
    // names the files of one directory one after the other.
    std::string cached_;
    int cached_fd_ = -1;
};

// lstat() of an absolute or relative path of any length: one that the
// system takes whole (shorter than PATH_MAX) is looked up so; a longer one
// from "/" (or the working directory) a component at a time, links on the
// way followed as lstat() follows them. 0 or the errno.
int LstatAnyLength(const std::string& path, struct stat& st);

}  // namespace tammig

#endif
