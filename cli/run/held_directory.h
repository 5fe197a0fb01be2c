// SPDX-License-Identifier: Apache-2.0
// HeldDirectory: an installation's directory as root finds it, one path
// component at a time from "/", with a descriptor of each directory held
// while the next name is looked up in it, so that what tammig decides about
// the directory (whose it is) is decided about the directory it then works
// in, not about whatever a name leads to a moment later.
//
// The kernel follows every symbolic link in a path for root, whoever made
// it. Here a link is read and followed only when it belongs to root; a
// user's link is refused unless the caller allows it (--follow-links). This
// is the kernel's rule for links in sticky directories (fs.protected_symlinks:
// a link is followed only for its owner or the directory's), applied to
// every directory, and to root as the follower: a link that root did not
// make may lead root anywhere its maker chose.
#ifndef TAMMIG_CLI_RUN_HELD_DIRECTORY_H
#define TAMMIG_CLI_RUN_HELD_DIRECTORY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tammig {

// How a command names the directory, for its messages: what the directory
// is ("the target installation"), its option, what follows the path when
// it does not exist or is no directory (" does not exist.\nInstall ..."),
// each with its second line, and the message for an empty path (when
// empty, the one for a path that does not exist).
struct DirectoryRole {
    std::string what;
    std::string option;
    std::string missing;
    std::string not_directory;
    std::string none;
};

// One directory of the path, from "/" down to the held one.
struct PathStep {
    std::string path;  // absolute, without links
    struct stat status {};
};

// A directory on the path that someone not trusted may change: who, and how.
struct UntrustedStep {
    std::string path;  // the directory whose entry may be swapped
    uid_t owner = 0;   // the user who may swap it, when one user can
    gid_t group = 0;   // the group whose members may, when group is set
    enum { kOwner, kGroup, kEveryone, kEntryOwner } how = kOwner;
};

class HeldDirectory {
public:
    HeldDirectory() = default;
    ~HeldDirectory();
    HeldDirectory(HeldDirectory&& other) noexcept;
    HeldDirectory& operator=(HeldDirectory&& other) noexcept;
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;

    // Opens path (a relative one from the working directory) from "/", one
    // component at a time, with O_PATH | O_NOFOLLOW: a link that belongs to
    // root is read and followed, one of anybody else is refused, naming the
    // link, its owner and where it leads, unless follow_links. Throws
    // CommandError(kExitBadArguments) with the role's texts for a path that
    // does not exist, is no directory or cannot be reached.
    static HeldDirectory Open(const std::string& path, const DirectoryRole& role,
                              bool follow_links);

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The directory's absolute path without a link in it.
    const std::string& path() const { return steps_.back().path; }
    // Of the held descriptor.
    const struct stat& status() const { return steps_.back().status; }
    // Every directory from "/" to this one.
    const std::vector<PathStep>& steps() const { return steps_; }

    // The first directory above this one whose entry on the path someone
    // outside trusted could rename or replace: one that belongs to another
    // user, that its group or everyone may write (unless it is sticky and
    // the entry belongs to a trusted user). Root is always trusted.
    std::optional<UntrustedStep> FirstUntrusted(const std::vector<uid_t>& trusted) const;

    // Whether path() now leads to something other than the held directory.
    // A path that leads nowhere, or that the caller may not look along, is
    // not called replaced: the checks that follow say what is wrong with it.
    bool Replaced() const;

private:
    int fd_ = -1;
    std::vector<PathStep> steps_;
};

}  // namespace tammig

#endif
