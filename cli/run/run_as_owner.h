// SPDX-License-Identifier: Apache-2.0
// Runs as root hand the work to the target installation's owner, as
// `sudo -u OWNER` would: every read and write of a migration, an undo or a
// forget is then made with that user's rights, and every file it makes is
// the user's.
//
// Whose rights those are is decided before, as root, from what the paths
// really are: each installation is opened one component at a time from "/"
// (see HeldDirectory), a user's link on the way is refused, the owner is
// read from the opened directory, and no directory on the way may be one
// that somebody else could swap for a link once the check is done. The run
// then works on the paths that were checked.
#ifndef TAMMIG_CLI_RUN_RUN_AS_OWNER_H
#define TAMMIG_CLI_RUN_RUN_AS_OWNER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "cli/run/held_directory.h"

namespace tammig {

struct Owner {
    bool switched = false;  // the process now runs as this user
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;  // the user's name, or the number when it has none
};

// "name (uid U, gid G)": who the run acts as, for people.
std::string OwnerText(const Owner& owner);

// What the command line says about whose run it is.
struct OwnerRequest {
    std::string owner;          // --owner USER[:GROUP]; empty: the target's owner
    bool allow_root = false;    // a target of root's may be worked on as root
    bool follow_links = false;  // --follow-links: follow the paths' links of other users too
};

// The installations a command names, and how its messages call them.
struct Installation {
    std::string path;  // as given
    DirectoryRole role;
};

class OwnerSwitch {
public:
    // Without privilege: the paths stay as given and the owner is the user
    // tammig runs as; an --owner naming another user is an error, as only
    // root may act as someone else. As root: opens the target and the
    // source (see HeldDirectory), decides the owner: the user the request
    // names ("USER" or "USER:GROUP", names or numbers), else the owner of
    // <target>/user where that is a directory, else of <target>; and checks
    // that a target of root's has an --owner, that without --owner the
    // source belongs to root or to the owner, that no directory on either
    // path may be changed by anyone but root, the owner and, for the
    // source, the source's owner. Changes nothing yet. Throws CommandError
    // (kExitBadArguments for what the user can fix).
    OwnerSwitch(const Installation& target, const std::optional<Installation>& source,
                const OwnerRequest& request);

    // As root: tells the runtime that the runs to come are privileged
    // (SetPrivilegedRun), so that its rules for runs as root hold after the
    // switch as well; then becomes the owner, with the user's groups from
    // the user database (supplementary groups, then group, then user, each checked),
    // unless the owner is root; then checks that the paths still lead to
    // the directories checked. Throws CommandError: kExitFailed when a
    // switch the system should allow fails, kExitBadArguments when a path
    // was changed meanwhile. Without privilege nothing happens.
    void Switch();

    // As root, after Switch(): refuses (kExitBadArguments) the target's
    // journal folder, and every journal and secrets file in it, that is a
    // link, not the owner's, or that its group or others may write, naming
    // it; so is a link or a folder others may write on the way to it, and
    // the journal named (and its secrets) when one is. What does not exist
    // passes: the command says what is missing. An undo or a forget acts
    // on what a journal says, and a migration goes on from one, so a
    // journal must be one that only the owner (and root) can have written.
    void CheckJournals(const std::string& named = "") const;

    const Owner& owner() const { return owner_; }
    // The paths to work on: as root the checked ones, without links.
    const std::string& target() const { return target_path_; }
    const std::string& source() const { return source_path_; }
    bool root() const { return root_; }

private:
    // One entry on the way to the journals, name in dir: false when it is
    // not there or is no folder (where a folder is looked for). Refused
    // (see RefuseJournalPart) when it is a link, a journal that is no
    // regular file, not the owner's (the folders on the way may be anyone's)
    // or writable by its group or others (a sticky folder on the way
    // aside).
    enum Part { kOnTheWay, kFolder, kFile };
    bool CheckJournalPart(int dir, const std::string& name, const std::string& path,
                          const char* what, Part part) const;
    enum Refusal { kLink, kNotFile, kNotOwners, kWritable };
    [[noreturn]] void RefuseJournalPart(const std::string& path, const struct stat& st,
                                        const char* what, Refusal why) const;
    void CheckTrusted(const HeldDirectory& dir, const Installation& which, uid_t also) const;

    bool root_ = false;
    Owner owner_;
    std::string target_path_, source_path_;
    HeldDirectory target_, source_;
};

}  // namespace tammig

#endif
