// SPDX-License-Identifier: Apache-2.0
#include "cli/command/forget.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/core/command_error.h"
#include "cli/core/file_io.h"
#include "cli/core/held_root.h"
#include "cli/journal/journal.h"
#include "cli/journal/migration_record.h"
#include "cli/text/document_head.h"
#include "cli/text/format.h"

namespace tammig {

namespace {

// What lies below the directory dir (a descriptor, closed here), links
// counted, never followed: files and their bytes into j, and with remove,
// each removed, innermost first. 0, or the errno of the first step that
// failed.
int Below(int dir, ForgottenJournal& j, bool remove) {
    DIR* listing = fdopendir(dir);
    if (!listing) {
        const int error = errno;
        close(dir);
        return error;
    }
    int failed = 0;
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed = failed ? failed : errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int inner =
                openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int error = inner < 0 ? errno : Below(inner, j, remove);
            if (error == 0 && remove && unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0)
                failed = failed ? failed : errno;
            failed = failed ? failed : error;
            continue;
        }
        ++j.kept_files;
        j.kept_bytes += static_cast<uint64_t>(st.st_size);
        if (remove && unlinkat(dir, entry->d_name, 0) != 0) failed = failed ? failed : errno;
    }
    closedir(listing);
    return failed;
}

// The kept folder at relative, counted, and with remove removed whole;
// nothing there is nothing to do.
int KeptFolder(HeldRoot& root, const std::string& relative, ForgottenJournal& j, bool remove) {
    struct stat st {};
    if (const int error = root.Lstat(relative, st)) return error == ENOENT ? 0 : error;
    // Anything else in its place (a link, whoever made it) goes as itself.
    if (!S_ISDIR(st.st_mode)) {
        ++j.kept_files;
        j.kept_bytes += static_cast<uint64_t>(st.st_size);
        return remove ? root.Unlink(relative) : 0;
    }
    const int dir = root.OpenDirectory(relative);
    if (dir < 0) return errno == ENOENT ? 0 : errno;
    if (const int error = Below(dir, j, remove)) return error;
    if (!remove) return 0;
    const int error = root.Rmdir(relative);
    return error == ENOENT ? 0 : error;
}

// Builds the error text for a path from an errno value; it removes nothing itself.
std::string Removed(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

}  // namespace

Forget::Forget(const ForgetOptions& options) : options_(options) {
    struct stat st {};
    // stat follows links, so a link to a directory is accepted as the target.
    if (options_.target.empty() || stat(options_.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw CommandError(kExitBadArguments,
                           "the target installation " + options_.target +
                               " is not a directory.\nName the installation that the migrations "
                               "went into with --target DIR.");
    char resolved[PATH_MAX];
    // Falls back to the path as given when it can't be resolved. The lock, the journal listing and
    // the record all use this one spelling.
    target_ = realpath(options_.target.c_str(), resolved) ? resolved : options_.target;
    lock_ = TargetLock(target_, options_.force);
}

bool Forget::Run() {
    bool whole = true;
    // Every name reached from the target without a link: a journal folder
    // of any depth is removed, and none of it through a link out.
    HeldRoot root(target_);
    const std::string prefix = target_ + "/";
    auto relative = [&](const std::string& path) {
        return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
    };
    auto present = [&](const std::string& path) {
        struct stat st {};
        return root.Lstat(relative(path), st) == 0;
    };
    for (const JournalPaths& paths : ListJournalFiles(target_)) {
        ForgottenJournal j;
        j.journal = RecordedJournalName(target_, paths.journal);
        j.journal_file = present(paths.journal);
        j.secrets = present(paths.secrets);
        if (!options_.dry_run) {
            // The kept files and the secrets first: they are what must go.
            // The journal last, so that what is left is still named by one.
            if (const int error = KeptFolder(root, relative(paths.kept), j, true))
                j.error = Removed(paths.kept, error);
            for (const std::string* path : {&paths.secrets, &paths.journal}) {
                if (!j.error.empty()) break;
                const int error = root.Unlink(relative(*path));
                if (error != 0 && error != ENOENT) j.error = Removed(*path, error);
            }
            whole = whole && j.error.empty();
        } else {
            // Counted only: what cannot be looked at is what a real forget
            // reports.
            KeptFolder(root, relative(paths.kept), j, false);
        }
        journals_.push_back(std::move(j));
    }
    if (options_.dry_run || journals_.empty()) return whole;
    try {
        std::vector<MigrationEntry> entries = ReadMigrationRecord(target_);
        bool changed = false;
        for (MigrationEntry& e : entries)
            for (const ForgottenJournal& j : journals_)
                if (j.error.empty() && !e.journal.empty() && e.journal == j.journal && !e.forgotten)
                    e.forgotten = changed = true;
        if (changed) WriteMigrationRecord(target_, entries);
    } catch (const std::exception& e) {
        record_warning_ = e.what();
    }
    return whole;
}

void PrintForgetText(std::ostream& out, const Forget& forget) {
    const bool dry = forget.options().dry_run;
    const auto& journals = forget.journals();
    if (journals.empty()) {
        out << "Nothing to forget: " << Printable(forget.target())
            << " holds no migration journal.\n";
        return;
    }
    out << (dry ? "Dry run: nothing changes. Forget would remove" : "Removing")
        << " the journals of the migrations into " << Printable(forget.target())
        << " and the files they kept for undo.\n\n";
    uint64_t files = 0, bytes = 0;
    for (const ForgottenJournal& j : journals) {
        files += j.kept_files;
        bytes += j.kept_bytes;
        // With the journal file, secrets and two kept files present, this builds "the journal, its
        // secrets, 2 kept files" and then their size in brackets.
        std::string what = j.journal_file ? "the journal" : "what is left of the journal";
        if (j.secrets) what += ", its secrets";
        if (j.kept_files)
            what += ", " + Plural(j.kept_files, "kept file", "kept files") + " (" +
                    HumanBytes(j.kept_bytes) + ")";
        if (!j.error.empty())
            out << "  cannot remove  " << Printable(j.journal) << ": " << Printable(j.error)
                << "\n";
        else
            out << "  " << (dry ? "would remove" : "removed") << "  " << Printable(j.journal)
                << ": " << what << "\n";
    }
    out << "\n"
        << (dry ? "Forget would remove " : "Removed ")
        << Plural(journals.size(), "journal", "journals") << " and "
        << Plural(files, "kept file", "kept files") << " (" << HumanBytes(bytes) << ").\n"
        << (dry ? "tammig undo could then no longer take these migrations back."
                : "tammig undo can no longer take these migrations back.")
        << " The record that the target was migrated stays, so migrating again finds it "
           "migrated.\n";
}

void PrintForgetJson(std::ostream& out, const Forget& forget, const DocumentHead& head) {
    nlohmann::json list = nlohmann::json::array();
    uint64_t files = 0, bytes = 0;
    bool removed = false;
    for (const ForgottenJournal& j : forget.journals()) {
        files += j.kept_files;
        bytes += j.kept_bytes;
        // True once at least one journal was removed without error; a dry run keeps it false.
        removed = removed || (!forget.options().dry_run && j.error.empty());
        list.push_back(
            {{"journal", j.journal},
             {"secrets", j.secrets},
             {"kept_files", j.kept_files},
             {"kept_bytes", j.kept_bytes},
             {"error", j.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(j.error)}});
    }
    // Paths can hold bytes that aren't valid UTF-8. The replace handler substitutes them, where
    // the default one would throw in the middle of the output.
    auto dump = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    out << "{\n";
    WriteHead(out, head);
    out << "  \"target\": " << dump(forget.target()) << ",\n"
        << "  \"dry_run\": " << (forget.options().dry_run ? "true" : "false") << ",\n"
        << "  \"changed\": " << (removed ? "true" : "false") << ",\n"
        << "  \"kept_files\": " << files << ",\n"
        << "  \"kept_bytes\": " << bytes << ",\n"
        << "  \"journals\": " << dump(list) << "\n}\n";
    out.flush();
}

}  // namespace tammig
