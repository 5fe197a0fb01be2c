// SPDX-License-Identifier: Apache-2.0
#include "cli/undo/undo.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/core/command_error.h"
#include "cli/core/file_io.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/file_keeper.h"
#include "cli/journal/journal_writer.h"
#include "cli/journal/migration_record.h"
#include "cli/text/format.h"
#include "platform/config.h"
#include "platform/stop_request.h"

namespace tammig {

namespace {

// Values never hold a line break, so this stands for "no such entry".
const String kNoEntry("\n");

// Where undo moves a journal it is done with, out of the folders made to
// hold it, before it removes them: a journal stays to name them until they
// are gone, and the next undo finishes the job when one is cut short.
constexpr char kParkedPrefix[] = ".tammig-undone-";

// The parked journals of target: in the target itself and in user/, the
// folders a journal's own folders can be made in.
std::vector<std::string> ParkedJournals(const std::string& target) {
    std::vector<std::string> found;
    for (const std::string& dir : {target, target + "/user"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(kParkedPrefix) && name.ends_with(".jsonl") &&
                entry.is_regular_file(ec))
                found.push_back(entry.path().string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The folders a run makes to hold its journal, as its first line names them.
bool MadeForJournal(const std::string& dir) {
    return dir == "user" || dir == "user/.migration";
}

}  // namespace

Undo::Undo(const UndoOptions& options) : options_(options) {
    struct stat st {};
    if (options_.target.empty() || stat(options_.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw CommandError(kExitBadArguments,
                           "the target installation " + options_.target +
                               " is not a directory.\nName the installation that the migration "
                               "went into with --target DIR.");
    char resolved[PATH_MAX];
    target_ = realpath(options_.target.c_str(), resolved) ? resolved : options_.target;
    lock_ = TargetLock(target_, options_.force);
    // Every path the journal names is reached from here, a component at a
    // time and through no link.
    root_ = HeldRoot(target_);
    if (!root_.held())
        throw CommandError(kExitBadArguments, "cannot open the target installation " + target_ +
                                                  ": " + std::strerror(root_.error()) +
                                                  ".\nCheck the path and its permissions.");
    parked_ = ParkedJournals(target_);

    std::string journal = options_.journal;
    if (journal.empty()) {
        std::vector<std::string> journals = ListJournals(target_);
        if (journals.empty() && HasForgottenMigration(target_))
            throw CommandError(kExitBadArguments,
                               "the migration into " + target_ +
                                   " cannot be taken back: tammig forget removed its journal and "
                                   "the files it kept.\nThe target stays as migrated; there is "
                                   "nothing of it to put back.");
        if (journals.empty()) return;  // nothing to undo
        journal = journals.back();
    } else if (access(journal.c_str(), R_OK) != 0) {
        throw CommandError(kExitBadArguments, "cannot read the journal " + journal + ": " +
                                                  std::strerror(errno) +
                                                  ".\nName a migration journal, one of " +
                                                  JournalFolder(target_) + "/*.jsonl.");
    } else if (realpath(journal.c_str(), resolved)) {
        journal = resolved;
    }
    Load(journal);
    std::vector<std::string> journals = ListJournals(target_);
    auto mine = std::find(journals.begin(), journals.end(), journal);
    newer_ = mine != journals.end() && mine + 1 != journals.end();
}

Undo::Undo(const UndoOptions& options, const Undo& newer)
    : options_(options),
      target_(newer.target_),
      virtual_(newer.virtual_),
      restored_from_(newer.restored_from_),
      virtual_entries_(newer.virtual_entries_) {
    root_ = HeldRoot(target_);
    Load(options_.journal);
}

void Undo::Load(const std::string& journal) {
    paths_ = PathsOfJournal(journal);
    try {
        contents_ = ReadJournal(paths_.journal, paths_.secrets, target_);
    } catch (const std::exception& e) {
        throw CommandError(kExitFailed, std::string(e.what()) +
                                            ".\nName the migration's journal with --journal "
                                            "FILE, one of " +
                                            JournalFolder(target_) + "/*.jsonl.");
    }

    // An intent is settled by the first outcome for its path that follows;
    // a placement may have been announced more than once before it (its
    // temporary, then what it replaces once that was kept).
    std::map<std::string, std::vector<uint64_t>> open;
    for (const Change& change : contents_.changes) {
        switch (change.kind) {
            case ChangeKind::kPlacing:
            case ChangeKind::kMaking:
                open[change.path].push_back(change.number);
                break;
            case ChangeKind::kCopy:
            case ChangeKind::kCreate:
            case ChangeKind::kProfileSave:
            case ChangeKind::kNotPlaced:
            case ChangeKind::kRemove:
            case ChangeKind::kDirectory:
                if (auto it = open.find(change.path); it != open.end()) {
                    settled_.insert(it->second.begin(), it->second.end());
                    open.erase(it);
                }
                break;
            default:
                break;
        }
    }

    // A profile is taken back as a whole, so each of its changes must be
    // known before the first of them is met going backwards.
    for (size_t i = 0; i < contents_.changes.size(); ++i) {
        const Change& change = contents_.changes[i];
        if (change.kind == ChangeKind::kProfileSave) {
            auto [it, fresh] = profiles_.try_emplace(change.path);
            if (fresh) it->second.first = i;
            it->second.last = i;
            it->second.numbers.push_back(change.number);
            save_file_[change.number] = change.path;
        } else if (change.kind == ChangeKind::kEntry) {
            auto it = save_file_.find(change.save);
            if (it != save_file_.end()) profiles_[it->second].numbers.push_back(change.number);
        }
    }
}

std::string Undo::Shown(const std::string& path) const {
    return Printable(RelativeTo(target_, path));
}

bool Undo::Inside(const std::string& path) const {
    return path.size() > target_.size() && path.compare(0, target_.size(), target_) == 0 &&
           (target_ == "/" || path[target_.size()] == '/');
}

std::string_view Undo::Rel(const std::string& path) const {
    if (!Inside(path)) return {};
    return std::string_view(path).substr(target_ == "/" ? 1 : target_.size() + 1);
}

int Undo::Stat(const std::string& path, struct stat& st) {
    return root_.Lstat(Rel(path), st);
}

bool Undo::Present(const std::string& path) {
    struct stat st {};
    return Stat(path, st) == 0;
}

int Undo::Remove(const std::string& path) {
    const int error = root_.Unlink(Rel(path));
    return error == ENOENT ? 0 : error;
}

std::string Undo::Refusal(const Change& change) const {
    if (!change.refused.empty())
        return "the journal's \"" + change.refused +
               "\" is no plain path inside the target installation";
    const std::string_view path = Rel(change.path);
    if (path.empty() || !IsPlainRelative(path))
        return "the journal names a path outside the target installation";
    // What a run kept lies in a journal's folder of kept files.
    if (!change.kept.empty()) {
        const std::string_view kept = Rel(change.kept);
        if (!IsPlainRelative(kept) || !kept.starts_with("user/.migration/") ||
            kept.find('/', std::string_view("user/.migration/").size()) == std::string_view::npos)
            return "the journal names a kept file outside the journal's folder";
    }
    // A temporary lies beside the file it was to become, under a hidden name.
    if (change.kind == ChangeKind::kPlacing && !change.source.empty()) {
        const std::string_view temporary = Rel(change.source);
        const size_t slash = path.rfind('/');
        const std::string_view dir =
            slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
        if (!IsPlainRelative(temporary) || !temporary.starts_with(dir) ||
            temporary.find('/', dir.size()) != std::string_view::npos ||
            temporary.size() <= dir.size() || temporary[dir.size()] != '.')
            return "the journal names a temporary that is not beside its file";
    }
    return {};
}

namespace {

// The steps that go as undo means them to; the others need someone's look.
bool Routine(const std::string& done) {
    return done == "removed" || done == "restored" || done == "restored mode" ||
           done == "gone already";
}

}  // namespace

void Undo::Say(const char* done, const char* would, const std::string& what) {
    std::string verb = options_.dry_run ? would : done;
    steps_.push_back(UndoStep{verb, what});
    // A migration of many files is taken back in as many steps: by default
    // the text names only those that were not taken back as planned.
    if (!options_.list && Routine(done)) return;
    // The steps stand apart from the header, as the counts do below them.
    if (!said_any_) *out_ << "\n";
    said_any_ = true;
    if (verb.size() < 18) verb.resize(18, ' ');
    *out_ << "  " << verb << what << "\n";
}

std::vector<std::pair<std::string, uint64_t>> Undo::counts() const {
    return {{"removed", counts_.removed},   {"restored", counts_.restored},
            {"modes", counts_.modes},       {"directories", counts_.directories},
            {"profiles", counts_.profiles}, {"profile_entries", counts_.entries},
            {"left_alone", left_.size()}};
}

void Undo::SettleIntent(const Change& change) {
    const std::string& path = change.path;
    if (!Inside(path)) return Done(change.number);
    // A temporary the run left: never the user's, always removed.
    const std::string& temporary = change.source;
    bool temporary_left = false;
    if (!temporary.empty() && Present(temporary)) {
        if (const int error = options_.dry_run ? 0 : Remove(temporary))
            return Leave(temporary, Shown(temporary),
                         std::string("cannot be removed: ") + std::strerror(error));
        Say("removed", "would remove", Shown(temporary) + " (left by the interrupted run)");
        temporary_left = true;
    }
    struct stat st {};
    const int looked = Stat(path, st);
    if (looked != 0 && looked != ENOENT)
        return Leave(path, Shown(path),
                     std::string("cannot be looked at: ") + std::strerror(looked));
    const bool present = looked == 0;
    const bool plain = present && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    const bool kept = !change.kept.empty() && Present(change.kept);
    auto remove_runs = [&] {
        if (!plain) return Leave(path, Shown(path), "changed since the migration");
        if (const int error = options_.dry_run ? 0 : Remove(path))
            return Leave(path, Shown(path),
                         std::string("cannot be removed: ") + std::strerror(error));
        Imagine(path, Virtual::kGone);
        Say("removed", "would remove", Shown(path) + " (placed by the interrupted run)");
        ++counts_.removed;
        Done(change.number);
    };
    if (RestoredBefore(change.number, change.kept))
        return SayRestoredBefore(change,
                                 Shown(path) + " (in place of the interrupted run's placement)");
    if (change.stood) {
        // What stood there is known, by the file it was.
        if (change.stood->empty()) {
            // Nothing stood there before: what stands there is the run's.
            if (!present) return Done(change.number);
            return remove_runs();
        }
        if (present && SameFile(FileIdentityOf(st), *change.stood)) {
            // Still the file that stood there: the run never replaced it,
            // and what it kept of it is not needed.
            if (kept && !options_.dry_run) Remove(change.kept);
            return Done(change.number);
        }
        if (kept) {
            if (present && !plain) return Leave(path, Shown(path), "changed since the migration");
            return Restore(change, Shown(path) + " (in place of the interrupted run's placement)");
        }
        if (!present) return Done(change.number);
        return Leave(path, Shown(path),
                     "the interrupted run may have replaced it, and what it replaced was not kept");
    }
    // A journal from before what stood there was recorded.
    if (change.replaced) {
        // What stood there was kept: it goes back, unless it is what stands
        // there still (the kept name is another link to the same file).
        if (!kept) {
            if (!present) return Done(change.number);
            return Leave(path, Shown(path),
                         "the interrupted run may have replaced it, and what it replaced was "
                         "not kept");
        }
        struct stat kept_st {};
        if (present && Stat(change.kept, kept_st) == 0 &&
            FileIdentityOf(st) == FileIdentityOf(kept_st)) {
            if (!options_.dry_run) Remove(change.kept);
            return Done(change.number);
        }
        if (present && !plain) return Leave(path, Shown(path), "changed since the migration");
        return Restore(change, Shown(path) + " (in place of the interrupted run's placement)");
    }
    if (!present) return Done(change.number);
    // Such a journal says "not replaced" also of a file that stood there
    // and was replaced by way of a temporary. Only a placement without one
    // found the place empty; a temporary still there was never renamed.
    if (temporary.empty()) return remove_runs();
    if (temporary_left) return Done(change.number);
    return Leave(path, Shown(path),
                 "the interrupted run may have put it there, or it stood there before; the "
                 "journal does not tell which");
}

void Undo::SettleMaking(const Change& change) {
    const std::string& path = change.path;
    struct stat st {};
    if (virtual_.count(path) || Stat(path, st) != 0 || !S_ISDIR(st.st_mode))
        return Done(change.number);  // never made, or gone
    TakeBackDirectory(change, " (made by the interrupted run)");
}

namespace {

// Whether the directory open at fd holds nothing but directories that hold
// nothing, at any depth; with remove, those are removed. A run that died,
// or stopped as its journal failed, may have made such directories without
// a line of its journal naming them, inside one that a line names.
bool OnlyEmptyDirectories(int fd, bool remove, int depth = 0) {
    if (depth > 64) return false;
    const int listed = dup(fd);
    DIR* dir = listed < 0 ? nullptr : fdopendir(listed);
    if (!dir) {
        if (listed >= 0) close(listed);
        return false;
    }
    bool only = true;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            only = false;
            break;
        }
        names.push_back(name);
    }
    closedir(dir);
    for (size_t i = 0; only && i < names.size(); ++i) {
        const int sub =
            openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        only = sub >= 0 && OnlyEmptyDirectories(sub, remove, depth + 1);
        if (sub >= 0) close(sub);
        if (only && remove) only = unlinkat(fd, names[i].c_str(), AT_REMOVEDIR) == 0;
    }
    return only;
}

}  // namespace

void Undo::TakeBackDirectory(const Change& change, const std::string& note) {
    const std::string& path = change.path;
    const std::string shown = Shown(path) + "/";
    bool empty = true;
    if (options_.dry_run) {
        const int fd = root_.OpenDirectory(Rel(path));
        DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
        if (!dir) {
            if (fd >= 0) close(fd);
            empty = false;
        }
        while (dir && empty) {
            const dirent* entry = readdir(dir);
            if (!entry) break;
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            auto it = virtual_.find(path + "/" + name);
            if (it == virtual_.end() || it->second != Virtual::kGone) empty = false;
        }
        if (dir) closedir(dir);
    } else if (const int error = root_.Rmdir(Rel(path)); error != 0) {
        if (error != ENOTEMPTY && error != EEXIST)
            return Leave(path, shown, std::string("cannot be removed: ") + std::strerror(error));
        empty = false;
    }
    if (!empty && !contents_.ended) {
        // The run did not end: what it made below and no line names is
        // taken back too, where it is nothing but empty directories.
        const int fd = root_.OpenDirectory(Rel(path));
        if (fd >= 0 && OnlyEmptyDirectories(fd, !options_.dry_run) &&
            (options_.dry_run || root_.Rmdir(Rel(path)) == 0)) {
            empty = true;
            Say("removed", "would remove",
                shown +
                    "* (empty directories the interrupted run made; its journal did not name "
                    "them)");
        }
        if (fd >= 0) close(fd);
    }
    if (!empty) return Leave(path, shown, "not empty");
    Imagine(path, Virtual::kGone);
    Say("removed", "would remove", shown + note);
    ++counts_.directories;
    Done(change.number);
}

void Undo::UndoRemoval(const Change& change) {
    const std::string& path = change.path;
    if (!Inside(path)) return Leave(path, Printable(path), "outside the target installation");
    if (RestoredBefore(change.number, change.kept))
        return SayRestoredBefore(change, Shown(path) + " (removed by the migration)");
    if (Present(path)) return Leave(path, Shown(path), "a file stands there again");
    if (change.kept.empty() || !Present(change.kept))
        return Leave(path, Shown(path), "the removed file was not kept");
    Restore(change, Shown(path) + " (removed by the migration)");
}

void Undo::Restore(const Change& change, const std::string& shown) {
    std::string why;
    if (!options_.dry_run && journal_fd_ >= 0) Note(JournalWriter::RestoringLine(change.number));
    if (!PutBack(change.kept, change.path, why))
        return Leave(change.path, Shown(change.path), "cannot be put back: " + why);
    Imagine(change.path, Virtual::kRestored, change.kept);
    Say("restored", "would restore", shown);
    ++counts_.restored;
    Done(change.number);
}

void Undo::Leave(const std::string& path, const std::string& what, const std::string& why) {
    left_.push_back(what + ": " + why);
    left_paths_.insert(path);
    Say("left alone", "would leave alone", what + ": " + why);
}

void Undo::Note(const std::string& line) {
    ssize_t n;
    do {
        n = write(journal_fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

void Undo::Done(uint64_t number) {
    if (options_.dry_run || journal_fd_ < 0) return;
    // A test may stop undo here: the step taken, its note not yet written.
    test_signal_.Arrived();
    // A note that is lost makes a later undo meet a step already taken:
    // it finds the file as before and says so, no harm done (a file put
    // back is known by its restoring note).
    Note(JournalWriter::UndoneLine(number));
    test_signal_.Done();
}

bool Undo::RestoredBefore(uint64_t number, const std::string& kept) {
    // The kept file leaves the kept files only as it is put back (renamed
    // into place, or copied there first): gone, it stands at its place.
    return !options_.dry_run && contents_.restoring.count(number) && !kept.empty() &&
           !Present(kept);
}

void Undo::Point(const std::function<void()>& act) {
    test_signal_.Arrived();
    act();
    test_signal_.Done();
}

void Undo::SayRestoredBefore(const Change& change, const std::string& shown) {
    Say("restored", "would restore", shown + " (by the undo before, which was cut short)");
    ++counts_.restored;
    Done(change.number);
}

void Undo::Imagine(const std::string& path, Virtual state, const std::string& from) {
    if (!options_.dry_run) return;
    virtual_[path] = state;
    if (from.empty())
        restored_from_.erase(path);
    else
        restored_from_[path] = from;
}

Undo::Seen Undo::Look(const std::string& path, const Change& written) {
    // A copy noted without a digest, touched or moved since (a file kept by
    // a later run is linked, which changes its change time): still the
    // run's while it holds what its source, unchanged, holds. Without the
    // source as it was, nothing proves it: it is left.
    const bool by_source = written.digest.empty() && written.kind == ChangeKind::kCopy;
    if (auto it = virtual_.find(path); it != virtual_.end()) {
        if (it->second == Virtual::kGone) return Seen::kMissing;
        // Put back, the path would hold the kept file: what stood there
        // before the later change, which is as this change left it, or not
        // (the user edited it in between).
        auto from = restored_from_.find(path);
        if (from == restored_from_.end()) return Seen::kAsLeft;
        if (StillAsWritten(from->second, written.digest_kind, written.digest, written.identity))
            return Seen::kAsLeft;
        if (!by_source) return Seen::kChanged;
        const int kept = open(from->second.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        const bool same =
            kept >= 0 && SameAsUnchangedSource(kept, written.source, written.source_identity);
        if (kept >= 0) close(kept);
        return same ? Seen::kAsLeft : Seen::kChanged;
    }
    struct stat st {};
    if (const int error = Stat(path, st); error != 0) {
        look_error_ = error;
        return error == ENOENT ? Seen::kMissing : Seen::kUnseen;
    }
    if (!written.identity.empty() && FileIdentityOf(st) == written.identity) return Seen::kAsLeft;
    // Moved, copied, linked or touched: the content decides.
    if (!S_ISREG(st.st_mode) || (written.digest.empty() && !by_source)) return Seen::kChanged;
    const int fd = root_.Open(Rel(path), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        look_error_ = errno ? errno : EIO;
        return Seen::kUnseen;
    }
    const bool same = by_source ? SameAsUnchangedSource(fd, written.source, written.source_identity)
                                : FileDigestOf(fd, written.digest_kind) == written.digest;
    close(fd);
    return same ? Seen::kAsLeft : Seen::kChanged;
}

void Undo::Unseen(const std::string& path) {
    Leave(path, Shown(path), std::string("cannot be looked at: ") + std::strerror(look_error_));
}

bool Undo::PutBack(const std::string& kept, const std::string& path, std::string& why) {
    if (options_.dry_run) return true;
    int error = root_.Rename(Rel(kept), Rel(path));
    if (error == EXDEV) error = CopyBack(kept, path);
    if (error != 0) {
        why = std::strerror(error);
        return false;
    }
    return true;
}

int Undo::CopyBack(const std::string& kept, const std::string& path) {
    // Kept as a copy on another file system: copied back beside the file,
    // then put in its place at once. The kept copy goes after, so the copy
    // back is on disk first: it is the only one then.
    struct stat st {};
    if (const int error = Stat(kept, st); error != 0) return error;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return EINVAL;
    HeldRoot::Place place;
    if (const int error = root_.Reach(Rel(path), place); error != 0) return error;
    const int dir = dup(place.dir);  // apart from what the next Reach() holds
    if (dir < 0) return errno;
    const std::string name = place.name;
    std::string temp;
    int error = 0;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        temp = ".tammig-undo-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (S_ISLNK(st.st_mode)) break;
        out = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) break;
    }
    if (S_ISLNK(st.st_mode)) {
        HeldRoot::Place from;
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = -1;
        if (root_.Reach(Rel(kept), from) == 0)
            n = readlinkat(from.dir, from.name.c_str(), target.data(), target.size());
        error = n < 0 ? (errno ? errno : EIO) : 0;
        if (error == 0 && symlinkat(std::string(target.data(), static_cast<size_t>(n)).c_str(), dir,
                                    temp.c_str()) != 0)
            error = errno;
    } else if (out < 0) {
        error = errno ? errno : EEXIST;
    } else {
        const int in = root_.Open(Rel(kept), O_RDONLY);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        bool ok = in >= 0 && CopyWhole(in, out) && fchmod(out, st.st_mode & 07777) == 0 &&
                  futimens(out, times) == 0 && fsync(out) == 0;
        if (!ok) error = errno ? errno : EIO;
        if (in >= 0) close(in);
        if (close(out) != 0 && error == 0) error = errno;
    }
    if (error == 0 && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) error = errno;
    if (error != 0 && !temp.empty()) unlinkat(dir, temp.c_str(), 0);
    close(dir);
    if (error == 0) Remove(kept);
    return error;
}

void Undo::UndoFile(const Change& change) {
    const std::string& path = change.path;
    if (left_paths_.count(path)) return;  // left alone with its later changes
    if (change.replaced && RestoredBefore(change.number, change.kept))
        return SayRestoredBefore(change, Shown(path));
    Seen seen = Look(path, change);
    if (seen == Seen::kUnseen) return Unseen(path);
    if (seen == Seen::kChanged) return Leave(path, Shown(path), "changed since the migration");
    if (change.replaced) {
        if (change.kept.empty() || !Present(change.kept))
            return Leave(path, Shown(path), "the file it replaced was not kept");
        return Restore(change, Shown(path));
    } else if (seen == Seen::kMissing) {
        Say("gone already", "gone already", Shown(path));
    } else {
        if (const int error = options_.dry_run ? 0 : Remove(path))
            return Leave(path, Shown(path),
                         std::string("cannot be removed: ") + std::strerror(error));
        Imagine(path, Virtual::kGone);
        Say("removed", "would remove", Shown(path));
        ++counts_.removed;
    }
    Done(change.number);
}

void Undo::UndoMode(const Change& change) {
    const std::string& path = change.path;
    if (left_paths_.count(path)) return;
    auto it = virtual_.find(path);
    struct stat st {};
    int error = it != virtual_.end() ? 0 : Stat(path, st);
    if (error != 0 && error != ENOENT) {
        look_error_ = error;
        return Unseen(path);
    }
    bool present = it != virtual_.end() ? it->second == Virtual::kRestored : error == 0;
    if (!present) {
        Say("gone already", "gone already", Shown(path));
        return Done(change.number);
    }
    // A dry run assumes the file restored before has the mode it was kept with.
    uint32_t mode = it != virtual_.end() ? change.new_mode : st.st_mode & 07777;
    if (it == virtual_.end() && !S_ISREG(st.st_mode))
        return Leave(path, Shown(path), "changed since the migration");
    if (mode == change.old_mode) return Done(change.number);
    if (mode != change.new_mode)
        return Leave(path, Shown(path), "its mode was changed since the migration");
    if (const int failed = options_.dry_run ? 0 : root_.Chmod(Rel(path), change.old_mode))
        return Leave(path, Shown(path),
                     std::string("its mode cannot be put back: ") + std::strerror(failed));
    Say("restored mode", "would restore mode",
        Shown(path) + " (" + ModeText(change.old_mode) + ")");
    ++counts_.modes;
    Done(change.number);
}

void Undo::UndoDirectory(const Change& change) {
    const std::string& path = change.path;
    struct stat st {};
    const int error = virtual_.count(path) ? ENOENT : Stat(path, st);
    if (error == ENOENT) {
        Say("gone already", "gone already", Shown(path) + "/");
        return Done(change.number);
    }
    if (error != 0) {
        look_error_ = error;
        return Unseen(path);
    }
    if (!S_ISDIR(st.st_mode)) return Leave(path, Shown(path) + "/", "changed since the migration");
    TakeBackDirectory(change, "");
}

void Undo::UndoProfileChange(const Change& change) {
    std::string file = change.path;
    if (change.kind == ChangeKind::kEntry) {
        auto it = save_file_.find(change.save);
        if (it == save_file_.end()) return UndoEntry(change);  // a save the journal lacks
        file = it->second;
    }
    Profile& profile = profiles_[file];
    if (profile.way == ProfileWay::kUndecided) {
        DecideProfile(file, profile);
        if (profile.way == ProfileWay::kEntries) entry_by_entry_ = true;
    }
    if (profile.way != ProfileWay::kEntries) return;
    if (change.kind == ChangeKind::kEntry)
        UndoEntry(change);
    else
        Done(change.number);  // its entries do the work
}

void Undo::DecideProfile(const std::string& file, Profile& profile) {
    const Change& first = contents_.changes[profile.first];
    const Change& last = contents_.changes[profile.last];
    profile.way = ProfileWay::kEntries;
    if (!Inside(file)) return;  // entry by entry, through the name the tasks used
    if (first.replaced && RestoredBefore(first.number, first.kept)) {
        Say("restored", "would restore",
            Shown(file) +
                " (as it was before the migration, by the undo before, which was cut "
                "short)");
        ++counts_.profiles;
        profile.way = ProfileWay::kWhole;
        for (uint64_t number : profile.numbers) Done(number);
        return;
    }
    Seen seen = Look(file, last);
    if (seen == Seen::kUnseen) {
        Say("cannot look", "cannot look",
            Shown(file) + " (" + std::strerror(look_error_) +
                "): the migration's entries are taken back one by one");
        return;
    }
    if (seen == Seen::kChanged) {
        Say("changed since", "changed since",
            Shown(file) +
                ": the migration's entries are taken back one "
                "by one");
        return;
    }
    std::string why;
    if (first.replaced) {
        if (first.kept.empty() || !Present(first.kept)) {
            Say("not kept", "not kept",
                Shown(file) +
                    ": the profile as it was is not kept; the migration's "
                    "entries are taken back one by one");
            return;
        }
        if (!options_.dry_run && journal_fd_ >= 0) Note(JournalWriter::RestoringLine(first.number));
        if (!PutBack(first.kept, file, why)) {
            Say("cannot restore", "cannot restore",
                Shown(file) + " (" + why + "): the migration's entries are taken back one by one");
            return;
        }
        Imagine(file, Virtual::kRestored, first.kept);
        Say("restored", "would restore", Shown(file) + " (as it was before the migration)");
    } else if (seen == Seen::kMissing) {
        Say("gone already", "gone already", Shown(file));
    } else {
        if (const int error = options_.dry_run ? 0 : Remove(file)) {
            Say("cannot remove", "cannot remove",
                Shown(file) + " (" + std::strerror(error) +
                    "): the migration's entries are taken back one by one");
            return;
        }
        Imagine(file, Virtual::kGone);
        Say("removed", "would remove", Shown(file));
    }
    ++counts_.profiles;
    profile.way = ProfileWay::kWhole;
    for (uint64_t number : profile.numbers) Done(number);
}

std::string Undo::EntryText(const Change& entry, bool with_old) const {
    std::string text =
        Shown(entry.path) + " [" + Printable(entry.group) + "] " + Printable(entry.key);
    if (!with_old) return text;
    return text + " = " + (entry.hidden ? "(hidden)" : Quoted(entry.old_value.value_or("")));
}

std::optional<std::string> Undo::CurrentValue(const Change& entry) const {
    EntryId id{entry.path, Folded(entry.group), Folded(entry.key)};
    if (auto it = virtual_entries_.find(id); it != virtual_entries_.end()) return it->second;
    // A dry run reads a profile it would have put back from the kept file.
    std::string file = entry.path;
    if (auto it = virtual_.find(file); it != virtual_.end()) {
        if (it->second == Virtual::kGone) return std::nullopt;
        if (auto from = restored_from_.find(file); from != restored_from_.end())
            file = from->second;
    }
    Config profile{String(file)};
    profile.SetGroup(String(entry.group));
    String value = profile.ReadKey(String(entry.key), kNoEntry);
    if (value == kNoEntry) return std::nullopt;
    return value.ToStd();
}

void Undo::UndoEntry(const Change& entry) {
    const std::string what = EntryText(entry, false);
    if (left_paths_.count(entry.path + "\n" + what)) return;
    if (!Inside(entry.path))
        return Leave(entry.path, Printable(entry.path), "outside the target installation");
    // The profile is read and written by its name: only where no link
    // lies on the way to it, or in its place.
    struct stat st {};
    if (const int error = virtual_.count(entry.path) ? 0 : Stat(entry.path, st);
        error != 0 && error != ENOENT)
        return Leave(entry.path + "\n" + what, what,
                     std::string("its profile cannot be looked at: ") + std::strerror(error));
    if (S_ISLNK(st.st_mode))
        return Leave(entry.path + "\n" + what, what, "its profile is a symbolic link");
    if (!entry.new_value)
        return Leave(entry.path + "\n" + what, what,
                     "its values are not in the journal (its secrets file is missing)");
    std::optional<std::string> current = CurrentValue(entry);
    std::optional<std::string> before = entry.existed ? entry.old_value : std::nullopt;
    if (current == before && current != entry.new_value) return Done(entry.number);
    if (current != entry.new_value)
        return Leave(entry.path + "\n" + what, what, "changed since the migration");
    if (!options_.dry_run) {
        Config profile{String(entry.path)};
        profile.SetGroup(String(entry.group));
        bool ok = before ? profile.WriteKey(String(entry.key), String(*before))
                         : profile.DeleteKey(String(entry.key));
        if (!ok || !profile.Flush())
            return Leave(entry.path + "\n" + what, what, "cannot be written");
    }
    if (options_.dry_run)
        virtual_entries_[EntryId{entry.path, Folded(entry.group), Folded(entry.key)}] = before;
    if (before)
        Say("restored", "would restore", EntryText(entry, true));
    else
        Say("removed", "would remove", what);
    ++counts_.entries;
    Done(entry.number);
}

void Undo::RemoveJournal() {
    Point([this] {
        std::error_code ec;
        std::filesystem::remove_all(paths_.kept, ec);
    });
    Point([this] { unlink(paths_.secrets.c_str()); });
    RemoveMade(paths_.journal, contents_.made);
}

void Undo::RemoveMade(const std::string& journal, const std::vector<std::string>& made) {
    std::vector<std::string> dirs;  // outermost first
    for (const std::string& dir : made)
        if (MadeForJournal(dir)) dirs.push_back(dir);
    // The folders made to hold the journal go too, once nothing else is in
    // them; the journal names them until they are gone, from the folder the
    // outermost of them was made in.
    std::string parked(Rel(journal));
    const std::string name = std::filesystem::path(journal).filename().string();
    if (!parked.empty() && !dirs.empty() && !name.starts_with(kParkedPrefix))
        Point([&] {
            const std::string parent = std::filesystem::path(dirs.front()).parent_path().string();
            const std::string to = (parent.empty() ? "" : parent + "/") + kParkedPrefix + name;
            if (root_.Rename(parked, to) == 0) parked = to;
        });
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) Point([&] { root_.Rmdir(*it); });
    Point([&] {
        if (!parked.empty())
            root_.Unlink(parked);
        else
            unlink(journal.c_str());
    });
}

void Undo::FinishParked() {
    // Each is a journal taken back whole whose folders were not all
    // removed yet: nothing is left of it but them and the journal itself.
    for (const std::string& journal : parked_) {
        std::vector<std::string> made;
        try {
            made = ReadJournal(journal, std::string(), target_).made;
        } catch (const std::exception&) {
            continue;  // no journal of ours: not ours to remove
        }
        Say("removed", "would remove",
            Shown(journal) + " and the folders made for it (left by an undo that was cut short)");
        if (!options_.dry_run) RemoveMade(journal, made);
    }
}

bool Undo::Run(std::ostream& out) {
    out_ = &out;
    const bool dry = options_.dry_run;
    FinishParked();
    if (nothing_to_undo()) {
        out << "Nothing to undo: there is no migration journal in "
            << Printable(JournalFolder(target_)) << ".\n";
        out.flush();
        return true;
    }
    std::map<std::string, std::string>& header = contents_.description;
    out << (dry ? "Dry run: nothing changes. Undo would take back" : "Taking back")
        << " the migration of " << Printable(header["started"]) << " from "
        << Printable(header["source"]) << "\n"
        << "  journal: " << Shown(paths_.journal) << "\n";
    if (header["target"] != "?" && header["target"] != target_)
        out << "  It was recorded for " << Printable(header["target"])
            << "; its paths are taken as relative to " << Printable(target_) << ".\n";
    if (!contents_.ended)
        out << "  The journal ends early: the migration did not finish. What it recorded is "
               "taken back.\n";
    if (newer_)
        out << "  Later migrations into this target have journals too; take them back first, "
               "newest first.\n";
    if (!contents_.undone.empty())
        out << "  " << Plural(contents_.undone.size(), "change was", "changes were")
            << " taken back before.\n";
    if (!dry) {
        journal_fd_ = open(paths_.journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // A last line torn by the run's death is cut off, and a last line
        // without its line break gets one, before undo adds its own: so a
        // journal undo wrote in is always one of whole lines.
        if (journal_fd_ >= 0 &&
            (ftruncate(journal_fd_, static_cast<off_t>(contents_.length)) != 0 ||
             (contents_.unended && !WriteWhole(journal_fd_, "\n")))) {
            close(journal_fd_);
            journal_fd_ = -1;
        }
        if (journal_fd_ < 0)
            throw CommandError(kExitFailed,
                               "cannot write to the journal " + paths_.journal + ": " +
                                   std::strerror(errno) +
                                   ".\nUndo notes there what it has taken back; make it "
                                   "writable, or try --dry-run.");
    }

    // What a run, or an undo, killed while it replaced the migration record
    // left beside it: never the user's, and in the way of the folder's
    // removal.
    for (const std::string& temporary : RemoveRecordTemporaries(root_, dry))
        Say("removed", "would remove",
            Shown(target_ + "/" + temporary) + " (left by an interrupted write of the record)");

    for (const std::string& dir : contents_.made)
        if (!MadeForJournal(dir))
            Leave(std::string(), Printable(dir),
                  "the journal names it as a folder made for the journal, which it is not");

    const std::vector<Change>& changes = contents_.changes;
    for (size_t i = changes.size(); i-- > 0;) {
        const Change& change = changes[i];
        if (contents_.undone.count(change.number)) continue;
        if (IsStopRequested()) {
            stopped_ = true;
            break;
        }
        // A line that names a path outside the target, or one of the wrong
        // form, is not acted on; the rest of the journal is still undone.
        if (std::string why = Refusal(change); !why.empty()) {
            Leave(change.path, Shown(change.path), why);
            continue;
        }
        switch (change.kind) {
            case ChangeKind::kPlacing:
                if (settled_.count(change.number))
                    Done(change.number);
                else
                    SettleIntent(change);
                break;
            case ChangeKind::kMaking:
                if (settled_.count(change.number))
                    Done(change.number);
                else
                    SettleMaking(change);
                break;
            case ChangeKind::kNotPlaced:
                Done(change.number);
                break;
            case ChangeKind::kRemove:
                UndoRemoval(change);
                break;
            case ChangeKind::kCopy:
            case ChangeKind::kCreate:
                UndoFile(change);
                break;
            case ChangeKind::kMode:
                UndoMode(change);
                break;
            case ChangeKind::kDirectory:
                // Made for the journal: it goes with the journal, at the end.
                if (!change.for_journal) UndoDirectory(change);
                break;
            case ChangeKind::kProfileSave:
            case ChangeKind::kEntry:
                UndoProfileChange(change);
                break;
        }
    }

    const Counts& n = counts_;
    out << "\n"
        << (dry ? "Undo would take back: " : "Taken back: ") << n.removed << " removed, "
        << n.restored << " restored, " << Plural(n.modes, "mode", "modes") << ", "
        << Plural(n.directories, "directory", "directories") << ", "
        << Plural(n.profiles, "profile", "profiles") << ", "
        << Plural(n.entries, "profile entry", "profile entries") << ".\n";
    // Before the journal goes: the record may be the last thing in its folder.
    if (!dry)
        Point([&] {
            if (std::optional<std::string> warning =
                    NoteUndone(target_, paths_.journal, left_.empty() && !stopped_))
                out << "tammig: warning: " << *warning << "\n";
        });
    if (stopped_) {
        out << "Stopped on request: the journal notes what was taken back; run tammig undo "
               "again for the rest.\n";
    } else if (left_.empty()) {
        if (!dry) RemoveJournal();
        if (entry_by_entry_)
            out << (dry ? "All of the migration would be taken back, the profiles changed since "
                          "entry by entry; the journal would be removed.\n"
                        : "All of the migration is taken back, the profiles changed since entry "
                          "by entry; the journal is removed.\n");
        else
            out << (dry ? "The target installation would be as it was before the migration, and "
                          "the journal would be removed.\n"
                        : "The target installation is as it was before the migration; the "
                          "journal is removed.\n");
    } else {
        out << "Left alone: " << Plural(left_.size(), "change", "changes") << ", listed above.\n";
    }
    out.flush();
    if (journal_fd_ >= 0) close(journal_fd_);
    journal_fd_ = -1;
    return left_.empty() && !stopped_;
}

}  // namespace tammig
