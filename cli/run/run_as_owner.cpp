// SPDX-License-Identifier: Apache-2.0
#include "cli/run/run_as_owner.h"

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

Owner RunAsOwner(const std::string& target, const std::string& spec, bool allow_root) {
    Owner owner;
    if (geteuid() != 0) {
        if (!spec.empty()) {
            Owner wanted = Parse(spec);
            if (wanted.uid != geteuid())
                throw CommandError(kExitBadArguments,
                                   "--owner " + spec +
                                       " needs root: only root may act as another user.\nLeave "
                                       "out --owner, or run tammig as root.");
        }
        owner.uid = geteuid();
        owner.gid = getegid();
        owner.name = std::to_string(owner.uid);
        passwd entry{};
        std::vector<char> buffer;
        gid_t gid = 0;
        FindUser(nullptr, owner.uid, entry, buffer, owner.name, gid);
        return owner;
    }

    if (!spec.empty()) {
        owner = Parse(spec);
    } else {
        struct stat st {};
        const std::string user = target + "/user";
        if (lstat(user.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // A missing target is for the checks that follow to report.
            if (stat(target.c_str(), &st) != 0) return owner;
        }
        owner.uid = st.st_uid;
        owner.gid = st.st_gid;
        owner.name = std::to_string(st.st_uid);
        passwd entry{};
        std::vector<char> buffer;
        FindUser(nullptr, owner.uid, entry, buffer, owner.name, owner.gid);
        if (owner.uid == 0 && !allow_root)
            throw CommandError(kExitBadArguments,
                               "the target installation " + target +
                                   " belongs to root, and tammig runs as root.\nName the user "
                                   "it is for with --owner USER, or --owner root for a "
                                   "system-wide installation.");
    }
    if (owner.uid == 0 && owner.gid == 0) return owner;

    const std::string who = "the user " + owner.name;
    if (!owner.name.empty() && owner.name != std::to_string(owner.uid)) {
        if (initgroups(owner.name.c_str(), owner.gid) != 0) SwitchFailed("initgroups", who);
    } else if (setgroups(1, &owner.gid) != 0) {
        SwitchFailed("setgroups", who);
    }
    if (setresgid(owner.gid, owner.gid, owner.gid) != 0) SwitchFailed("setresgid", who);
    if (setresuid(owner.uid, owner.uid, owner.uid) != 0) SwitchFailed("setresuid", who);
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
        ruid != owner.uid || euid != owner.uid || suid != owner.uid || rgid != owner.gid ||
        egid != owner.gid || sgid != owner.gid)
        SwitchFailed("getresuid", who);
    owner.switched = true;
    return owner;
}

}  // namespace tammig
