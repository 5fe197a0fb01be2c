#include "cli/run/run_as_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "cli/core/command_error.h"
#include "cli/core/user_names.h"
#include "cli/text/format.h"

namespace tammig {

namespace {

std::optional<unsigned long> Number(const std::string& text) {
    unsigned long n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return n;
}

// The user database's entry, through the reentrant call; false when none.
bool FindUser(const std::string* name, uid_t uid, passwd& entry, std::vector<char>& buffer,
              std::string& found_name, gid_t& group) {
    buffer.assign(16384, '\0');
    passwd* result = nullptr;
    int error = name ? getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &result)
                     : getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    if (error != 0 || !result) return false;
    found_name = entry.pw_name;
    group = entry.pw_gid;
    return true;
}

[[noreturn]] void SwitchFailed(const char* call, const std::string& who) {
    throw CommandError(kExitFailed, std::string("cannot become ") + who + ": " + call +
                                        " failed: " + std::strerror(errno) +
                                        ".\nRun tammig as that user instead of as root.");
}

Owner Parse(const std::string& spec) {
    const size_t colon = spec.find(':');
    const std::string user = spec.substr(0, colon);
    Owner owner;
    passwd entry{};
    std::vector<char> buffer;
    bool known = FindUser(&user, 0, entry, buffer, owner.name, owner.gid);
    if (known) {
        owner.uid = entry.pw_uid;
    } else if (std::optional<unsigned long> n = Number(user)) {
        owner.uid = static_cast<uid_t>(*n);
        owner.name = user;
        std::string name;
        gid_t gid = 0;
        if (FindUser(nullptr, owner.uid, entry, buffer, name, gid)) {
            owner.name = name;
            owner.gid = gid;
        } else if (colon == std::string::npos) {
            throw CommandError(kExitBadArguments,
                               "the user number " + user +
                                   " has no entry in the user database, so no group.\nName "
                                   "the group too: --owner " +
                                   user + ":GROUP.");
        }
    } else {
        throw CommandError(kExitBadArguments, "there is no user " + user +
                                                  ".\nName an existing user with --owner "
                                                  "USER[:GROUP].");
    }
    if (colon != std::string::npos) {
        const std::string name = spec.substr(colon + 1);
        std::vector<char> gbuf(16384);
        group g{};
        struct group* result = nullptr;
        if (getgrnam_r(name.c_str(), &g, gbuf.data(), gbuf.size(), &result) == 0 && result)
            owner.gid = g.gr_gid;
        else if (std::optional<unsigned long> n = Number(name))
            owner.gid = static_cast<gid_t>(*n);
        else
            throw CommandError(kExitBadArguments, "there is no group " + name +
                                                      ".\nName an existing group with --owner "
                                                      "USER:GROUP.");
    }
    return owner;
}

}  // namespace

std::string OwnerText(const Owner& owner) {
    return owner.name + " (uid " + std::to_string(owner.uid) + ", gid " +
           std::to_string(owner.gid) + ")";
}

OwnerSwitch::OwnerSwitch(const Installation& target, const std::optional<Installation>& source,
                         const OwnerRequest& request)
    : root_(geteuid() == 0), target_path_(target.path), source_path_(source ? source->path : "") {
    const std::string& spec = request.owner;
    if (!root_) {
        if (!spec.empty()) {
            Owner wanted = Parse(spec);
            if (wanted.uid != geteuid())
                throw CommandError(kExitBadArguments,
                                   "--owner " + spec +
                                       " needs root: only root may act as another user.\nLeave "
                                       "out --owner, or run tammig as root.");
        }
        owner_.uid = geteuid();
        owner_.gid = getegid();
        owner_.name = std::to_string(owner_.uid);
        passwd entry{};
        std::vector<char> buffer;
        gid_t gid = 0;
        FindUser(nullptr, owner_.uid, entry, buffer, owner_.name, gid);
        return;
    }

    // Nothing of either installation is looked at by name after this: the
    // owner comes from the descriptors, and the run from these paths.
    if (source) source_ = HeldDirectory::Open(source->path, source->role, request.follow_links);
    target_ = HeldDirectory::Open(target.path, target.role, request.follow_links);
    target_path_ = target_.path();
    if (source) source_path_ = source_.path();

    if (!spec.empty()) {
        owner_ = Parse(spec);
    } else {
        // The owner of user/ where that is a directory (a link there is no
        // answer), else of the installation.
        struct stat st = target_.status();
        const int user =
            openat(target_.fd(), "user", O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (user >= 0) {
            struct stat inner {};
            if (fstat(user, &inner) == 0) st = inner;
            close(user);
        }
        owner_.uid = st.st_uid;
        owner_.gid = st.st_gid;
        owner_.name = std::to_string(st.st_uid);
        passwd entry{};
        std::vector<char> buffer;
        FindUser(nullptr, owner_.uid, entry, buffer, owner_.name, owner_.gid);
        if (owner_.uid == 0 && !request.allow_root)
            throw CommandError(kExitBadArguments,
                               "the target installation " + target_path_ +
                                   " belongs to root, and tammig runs as root.\nName the user "
                                   "it is for with --owner USER, or --owner root for a "
                                   "system-wide installation.");
        // One user's data in another user's installation is the
        // administrator's decision, never a default; a system-wide old
        // installation (root's) may go to anyone.
        const uid_t from = source ? source_.status().st_uid : owner_.uid;
        if (from != 0 && from != owner_.uid) {
            const std::string as = owner_.name != std::to_string(owner_.uid)
                                       ? owner_.name
                                       : owner_.name + ":" + std::to_string(owner_.gid);
            throw CommandError(
                kExitBadArguments,
                "the source installation " + Printable(source_path_) + " belongs to " +
                    UserText(from) + ", the target installation " + Printable(target_path_) +
                    " to " + UserText(owner_.uid) +
                    ": as root, tammig carries no user's data into another user's "
                    "installation unasked.\nIf the migration is for that user all the same (a "
                    "departed colleague's data, say), say so with --owner " +
                    as + "; otherwise name the installations of one user.");
        }
    }
    CheckTrusted(target_, target, owner_.uid);
    if (source) CheckTrusted(source_, *source, source_.status().st_uid);
}

void OwnerSwitch::CheckTrusted(const HeldDirectory& dir, const Installation& which,
                               uid_t also) const {
    std::optional<UntrustedStep> step = dir.FirstUntrusted({owner_.uid, also});
    if (!step) return;
    std::string who;
    switch (step->how) {
        case UntrustedStep::kOwner:
            who = "belongs to " + UserText(step->owner);
            break;
        case UntrustedStep::kGroup:
            who = "may be changed by the members of the group " + GroupText(step->group);
            break;
        case UntrustedStep::kEveryone:
            who = "may be changed by every user (it is writable by all, and not sticky)";
            break;
        case UntrustedStep::kEntryOwner:
            who = "belongs to " + UserText(step->owner) +
                  ", who may rename it in the sticky directory above it";
            break;
    }
    std::string trusted = "root and " + OwnerText(owner_);
    if (also != owner_.uid && also != 0) trusted += " and " + UserText(also);
    if (owner_.uid == 0) trusted = also != 0 ? "root and " + UserText(also) : "root";
    throw CommandError(
        kExitBadArguments,
        "the directory " + Printable(step->path) + " on the path of " + which.role.what + " " +
            Printable(dir.path()) + " " + who +
            ": what lies below it could be swapped for a link while tammig works.\nAs root, "
            "tammig works only below directories that " +
            trusted +
            " alone may change: move the installation, fix the directory's owner or "
            "permissions, or run tammig as the user the migration is for instead of as root.");
}

void OwnerSwitch::Switch() {
    if (!root_) return;
    if (owner_.uid != 0 || owner_.gid != 0) {
        const std::string who = "the user " + owner_.name;
        if (!owner_.name.empty() && owner_.name != std::to_string(owner_.uid)) {
            if (initgroups(owner_.name.c_str(), owner_.gid) != 0) SwitchFailed("initgroups", who);
        } else if (setgroups(1, &owner_.gid) != 0) {
            SwitchFailed("setgroups", who);
        }
        if (setresgid(owner_.gid, owner_.gid, owner_.gid) != 0) SwitchFailed("setresgid", who);
        if (setresuid(owner_.uid, owner_.uid, owner_.uid) != 0) SwitchFailed("setresuid", who);
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid;
        if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
            ruid != owner_.uid || euid != owner_.uid || suid != owner_.uid || rgid != owner_.gid ||
            egid != owner_.gid || sgid != owner_.gid)
            SwitchFailed("getresuid", who);
        owner_.switched = true;
    }
    // Between the checks and the switch only root and the owner could
    // change the paths; a path that leads elsewhere now is not worked on.
    for (const HeldDirectory* dir : {&target_, &source_}) {
        if (dir->held() && dir->Replaced())
            throw CommandError(kExitBadArguments,
                               Printable(dir->path()) +
                                   " was replaced while tammig checked it.\nRun tammig again "
                                   "once nobody changes the installations.");
    }
}

}  // namespace tammig
