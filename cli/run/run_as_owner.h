// SPDX-License-Identifier: Apache-2.0
// Runs as root hand the work to the target installation's owner, as
// `sudo -u OWNER` would: every read and write of a migration or an undo is
// then made with that user's rights, so no symbolic link the user controls
// can lead tammig where the user could not go, and every file it makes is
// the user's.
#ifndef TAMMIG_CLI_RUN_RUN_AS_OWNER_H
#define TAMMIG_CLI_RUN_RUN_AS_OWNER_H

#include <sys/types.h>

#include <string>

namespace tammig {

struct Owner {
    bool switched = false;  // the process now runs as this user
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;  // the user's name, or the number when it has none
};

// "name (uid U, gid G)": who the run acts as, for people.
std::string OwnerText(const Owner& owner);

// Without privilege: nothing changes (an --owner naming another user is an
// error, as only root may become someone else). As root: becomes the user
// owner names ("USER" or "USER:GROUP", names or numbers), else the owner of
// <target>/user where that is a directory, else of <target>, with the
// user's groups from the user database: supplementary groups, then group,
// then user, each checked. A target owned by root is refused unless
// allow_root or owner is given; --owner root keeps root. Throws CommandError
// (kExitBadArguments for what the user can fix, kExitFailed when a switch
// the system should allow fails).
Owner RunAsOwner(const std::string& target, const std::string& owner, bool allow_root);

}  // namespace tammig

#endif
