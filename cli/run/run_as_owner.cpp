// SPDX-License-Identifier: Apache-2.0
#include "cli/run/run_as_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "cli/core/command_error.h"
#include "cli/core/user_names.h"
#include "cli/journal/journal.h"
#include "cli/text/format.h"
#include "platform/run_switches.h"

namespace tammig {

namespace {

// Settles which user a run started as root acts as, checks that nobody else can tamper with what
// it works on, and gives up root for that user. The constructor holds the installations open,
// takes the owner from the request or from the target, and checks the paths above both.
// CheckJournals() does the same for the journals, starting from the held target. Switch() comes
// last, as it drops the rights and then asks whether a checked path was replaced. Without root the
// owner is the current user, and both methods return at once. Refusals are thrown as CommandError.
std::optional<unsigned long> Number(const std::string& text) {
    unsigned long n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text has to be a number: "12a", "-1", an empty text and a value too large for the
    // type all give nothing.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return n;
}

// The user database's entry, through the reentrant call; false when none.
bool FindUser(const std::string* name, uid_t uid, passwd& entry, std::vector<char>& buffer,
              std::string& found_name, gid_t& group) {
    // The strings in entry point into this buffer, so the caller must keep both together.
    buffer.assign(16384, '\0');
    passwd* result = nullptr;
    int error = name ? getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &result)
                     : getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    // No error but a null result means that there is no such user. The name and group are left
    // untouched then, and callers rely on it: they fill in fallbacks first.
    if (error != 0 || !result) return false;
    found_name = entry.pw_name;
    group = entry.pw_gid;
    return true;
}

// Call it directly after the call that failed, since errno supplies the cause.
[[noreturn]] void SwitchFailed(const char* call, const std::string& who) {
    throw CommandError(kExitFailed, std::string("cannot become ") + who + ": " + call +
                                        " failed: " + std::strerror(errno) +
                                        ".\nRun tammig as that user instead of as root.");
}

Owner Parse(const std::string& spec) {
    // Without a colon, substr() takes the whole text as the user. "1000:staff" splits into the
    // user 1000 and the group staff.
    const size_t colon = spec.find(':');
    const std::string user = spec.substr(0, colon);
    Owner owner;
    passwd entry{};
    std::vector<char> buffer;
    // The name is tried before the number, so a user whose name is all digits wins over the uid of
    // that value.
    bool known = FindUser(&user, 0, entry, buffer, owner.name, owner.gid);
    if (known) {
        owner.uid = entry.pw_uid;
    } else if (std::optional<unsigned long> n = Number(user)) {
        owner.uid = static_cast<uid_t>(*n);
        owner.name = user;
        std::string name;
        gid_t gid = 0;
        // A number with an entry takes on its name and primary group. One without keeps the digits
        // as its name, which Switch() later recognizes, and needs a group from the caller.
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
    // A group given here overrides the user's primary group. It too is looked up as a name first
    // and read as a number second.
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
        // Without root, --owner may only repeat the current user, by name or number. The run keeps
        // its effective user and group either way.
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
        // Fills in the name if there is one; the group goes to a local that is dropped, as the
        // process's own group is what counts here.
        FindUser(nullptr, owner_.uid, entry, buffer, owner_.name, gid);
        return;
    }

    // Nothing of either installation is looked at by name after this: the
    // owner comes from the descriptors, and the run from these paths.
    if (source) source_ = HeldDirectory::Open(source->path, source->role, request.follow_links);
    // Held from here on: the later checks and the journal lookup start from this descriptor, so
    // renaming a directory above it does not lead them elsewhere.
    target_ = HeldDirectory::Open(target.path, target.role, request.follow_links);
    target_path_ = target_.path();
    if (source) source_path_ = source_.path();

    if (!spec.empty()) {
        owner_ = Parse(spec);
    } else {
        // The owner of user/ where that is a directory (a link there is no
        // answer), else of the installation.
        struct stat st = target_.status();
        // O_NOFOLLOW with O_DIRECTORY makes a link or a plain file at this name fail to open, and
        // the installation's own owner then stands. O_PATH asks for no read access, which fstat()
        // does not need.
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
        // Where the user has an entry, its primary group replaces the group found on the
        // directory; that one remains only for a uid without an entry.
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
        // With source uid 1001 and target uid 1000 the run is refused; with source uid 0 it goes
        // on. Without a source, from equals the owner and the test passes.
        if (from != 0 && from != owner_.uid) {
            // The suggested value has to be one that Parse() accepts: a uid without an entry needs
            // its group, as in 1000:1000.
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
    // The source's own owner may change directories on the way to the source, but gains no such
    // right over the target's path.
    if (source) CheckTrusted(source_, *source, source_.status().st_uid);
}

void OwnerSwitch::CheckTrusted(const HeldDirectory& dir, const Installation& which,
                               uid_t also) const {
    // An empty answer means that every step of the path passed. Otherwise the first offending
    // directory is named, with who could change it.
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
    // Replaces the text above when the owner is root, which would otherwise be named twice.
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

void OwnerSwitch::RefuseJournalPart(const std::string& path, const struct stat& st,
                                    const char* what, Refusal why) const {
    const std::string named = what + std::string(" ") + Printable(path);
    // Shared by the messages below; the user it names is the one the run will act as, not the one
    // who called tammig.
    const std::string rule = ": as root, tammig acts only on journals that no one but " +
                             OwnerText(owner_) + " and root can have written";
    switch (why) {
        case kLink:
            throw CommandError(kExitBadArguments,
                               named + " is a symbolic link" + rule +
                                   ", and a link leads anywhere.\nPut what it leads to in its "
                                   "place, or run tammig as that user instead of as root.");
        case kNotFile:
            throw CommandError(kExitBadArguments,
                               named +
                                   " is no regular file.\nRemove it, or run tammig as that "
                                   "user instead of as root.");
        case kNotOwners:
            throw CommandError(kExitBadArguments,
                               named + " belongs to " + UserText(st.st_uid) + rule +
                                   ".\nIf it is that user's all the same, give it to the user "
                                   "(chown); or name the user it is for with --owner.");
        case kWritable:
            throw CommandError(
                kExitBadArguments,
                named + " may be written by " +
                    ((st.st_mode & S_IWOTH) ? std::string("every user")
                                            : "the members of its group " + GroupText(st.st_gid)) +
                    rule + ".\nMake it writable by its owner only (chmod go-w), and run again.");
    }
    // Reached only by a value without a case of its own. It keeps the promise that a refusal does
    // not return, as the checks after a call count on it.
    throw CommandError(kExitBadArguments, named + rule + ".");
}

// Three results: true when the part is there and passes, false when it is absent or a folder's
// place holds something else, and an exception when it is refused. A missing journal is therefore
// no error here.
bool OwnerSwitch::CheckJournalPart(int dir, const std::string& name, const std::string& path,
                                   const char* what, Part part) const {
    struct stat st {};
    // Looks at the entry itself, not at what a link leads to; otherwise the link test below could
    // not fire.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) RefuseJournalPart(path, st, what, kLink);
    // A folder on the way that is none holds no journal; a journal that is
    // no file is refused.
    if (part != kFile && !S_ISDIR(st.st_mode)) return false;
    if (part == kFile && !S_ISREG(st.st_mode)) RefuseJournalPart(path, st, what, kNotFile);
    // Folders on the way may belong to anyone. The journal folder and the files in it must be the
    // owner's.
    if (part != kOnTheWay && st.st_uid != owner_.uid) RefuseJournalPart(path, st, what, kNotOwners);
    // In a sticky directory users cannot rename or remove what others own, so mode 1777 passes on
    // the way while 0775 is refused. The journal folder itself gets no such allowance: whoever may
    // write there could add a journal.
    const bool sticky = part == kOnTheWay && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) RefuseJournalPart(path, st, what, kWritable);
    return true;
}

void OwnerSwitch::CheckJournals(const std::string& named) const {
    if (!root_) return;
    // The folder's place inside the target, one component at a time from
    // the held target, without following a link.
    const std::string folder = JournalFolder(target_path_);
    // Iterating over a path such as /a/b yields "/", "a" and "b"; the first is dropped. The folder
    // must begin with the target's path for the cut to be right.
    std::vector<std::string> parts;
    for (const auto& part : std::filesystem::path(folder.substr(target_path_.size())))
        if (part != "/") parts.push_back(part.string());
    auto what = [&](size_t i) {
        return i + 1 == parts.size() ? "the journal folder" : "the folder";
    };
    // The folders on the way may be anyone's, but while one of them holds
    // journals no one else may be able to swap what lies in it. So a link
    // among them is refused at once, and who may write them is asked once
    // the journal folder is found.
    struct Way {
        // Closes the descriptors on every way out, including the exceptions thrown by the checks.
        // A failed open is stored as -1 and passed over.
        std::vector<int> fds;
        ~Way() {
            for (int fd : fds)
                if (fd >= 0) close(fd);
        }
    } held{{dup(target_.fd())}};
    // way[i] is the directory that holds parts[i]. Two parts give three descriptors: the target,
    // the folder on the way and the journal folder. The first is a duplicate, so closing it leaves
    // target_ open.
    std::vector<int>& way = held.fds;
    std::string path = target_path_;
    // Stops at the first part that cannot be opened, which leaves -1 at the end and skips the
    // checks and the listing below.
    for (size_t i = 0; way.back() >= 0 && i < parts.size(); ++i) {
        path += "/" + parts[i];
        struct stat st {};
        if (fstatat(way.back(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            RefuseJournalPart(path, st, what(i), kLink);
        // O_NOFOLLOW repeats the link test in the open itself: a link put in place since the look
        // above makes it fail.
        way.push_back(
            openat(way.back(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    int listing = -1;
    if (way.back() >= 0) {
        path = target_path_;
        // A second pass, now that the folder is known to exist. The return values are not needed,
        // since a refusal throws.
        for (size_t i = 0; i < parts.size(); ++i) {
            path += "/" + parts[i];
            CheckJournalPart(way[i], parts[i], path, what(i),
                             i + 1 == parts.size() ? kFolder : kOnTheWay);
        }
        // A folder the owner cannot list is for the command to report.
        listing = openat(way.back(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // fdopendir() takes over the descriptor, and closedir() closes it along with the list. If it
    // fails the descriptor is still ours, hence the separate close below.
    std::unique_ptr<DIR, int (*)(DIR*)> list(listing >= 0 ? fdopendir(listing) : nullptr,
                                             &closedir);
    if (!list && listing >= 0) close(listing);
    if (list) {
        while (const dirent* entry = readdir(list.get())) {
            const std::string name = entry->d_name;
            // The suffixes are 6 and 8 characters long, so a file named just ".jsonl" or
            // ".secrets" is not taken for either.
            const bool journal = name.size() > 6 && name.ends_with(".jsonl");
            const bool secrets = name.size() > 8 && name.ends_with(".secrets");
            if (journal || secrets)
                CheckJournalPart(dirfd(list.get()), name, folder + "/" + name,
                                 journal ? "the journal" : "the secrets file", kFile);
        }
    }
    // A journal named by the caller may lie outside the folder, so it is checked by its own path,
    // together with the secrets file that belongs to it.
    if (named.empty()) return;
    const JournalPaths paths = PathsOfJournal(named);
    CheckJournalPart(AT_FDCWD, paths.journal, paths.journal, "the journal", kFile);
    CheckJournalPart(AT_FDCWD, paths.secrets, paths.secrets, "the secrets file", kFile);
}

void OwnerSwitch::Switch() {
    if (!root_) return;
    // The runtime decides its rules for root runs (no link in the target
    // followed, none out of the source) when the plug-in sets the run's
    // installations, by whether the process may change owners then. By
    // that time tammig is the owner and may not: it hands the privilege on
    // while it still holds it, so that the rules hold for the owner's run
    // too, whoever the owner is.
    if (!SetPrivilegedRun(true))
        throw CommandError(kExitFailed,
                           "the runtime library refused to keep its rules for runs as root "
                           "after the switch to " +
                               OwnerText(owner_) +
                               ".\nRun tammig again; if it fails again, "
                               "report it as a bug.");
    // For root with group 0 there is nothing to switch. Root with another group still goes through
    // the calls below.
    if (owner_.uid != 0 || owner_.gid != 0) {
        const std::string who = "the user " + owner_.name;
        // A name that is only the uid in digits has no entry to take groups from, so the list is
        // cut down to the one group. Either way root's supplementary groups are gone.
        if (!owner_.name.empty() && owner_.name != std::to_string(owner_.uid)) {
            if (initgroups(owner_.name.c_str(), owner_.gid) != 0) SwitchFailed("initgroups", who);
        } else if (setgroups(1, &owner_.gid) != 0) {
            SwitchFailed("setgroups", who);
        }
        // The group has to change before the user: once the uid is no longer root's, the process
        // may not set its groups. Setting the saved ids as well leaves no way back to root.
        if (setresgid(owner_.gid, owner_.gid, owner_.gid) != 0) SwitchFailed("setresgid", who);
        if (setresuid(owner_.uid, owner_.uid, owner_.uid) != 0) SwitchFailed("setresuid", who);
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid;
        // Reads all six ids back, so that the run goes on only if each of them is the owner's.
        if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
            ruid != owner_.uid || euid != owner_.uid || suid != owner_.uid || rgid != owner_.gid ||
            egid != owner_.gid || sgid != owner_.gid)
            SwitchFailed("getresuid", who);
        owner_.switched = true;
    }
    // Between the checks and the switch only root and the owner could
    // change the paths; a path that leads elsewhere now is not worked on.
    for (const HeldDirectory* dir : {&target_, &source_}) {
        // A run without a source has nothing held there, so it is passed over.
        if (dir->held() && dir->Replaced())
            throw CommandError(kExitBadArguments,
                               Printable(dir->path()) +
                                   " was replaced while tammig checked it.\nRun tammig again "
                                   "once nobody changes the installations.");
    }
}

}  // namespace tammig
