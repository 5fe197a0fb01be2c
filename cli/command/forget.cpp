// SPDX-License-Identifier: Apache-2.0
#include "cli/command/forget.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/core/command_error.h"
#include "cli/core/file_io.h"
#include "cli/journal/journal.h"
#include "cli/journal/migration_record.h"
#include "cli/text/document_head.h"
#include "cli/text/format.h"

namespace tammig {

namespace fs = std::filesystem;

namespace {

// The files below a kept folder and their bytes; links are counted, not
// followed.
void CountKept(const std::string& kept, ForgottenJournal& j) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(kept, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        ++j.kept_files;
        j.kept_bytes += static_cast<uint64_t>(st.st_size);
    }
}

std::string Removed(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

}  // namespace

Forget::Forget(const ForgetOptions& options) : options_(options) {
    struct stat st {};
    if (options_.target.empty() || stat(options_.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw CommandError(kExitBadArguments,
                           "the target installation " + options_.target +
                               " is not a directory.\nName the installation that the migrations "
                               "went into with --target DIR.");
    char resolved[PATH_MAX];
    target_ = realpath(options_.target.c_str(), resolved) ? resolved : options_.target;
    lock_ = TargetLock(target_, options_.force);
}

bool Forget::Run() {
    bool whole = true;
    for (const JournalPaths& paths : ListJournalFiles(target_)) {
        ForgottenJournal j;
        j.journal = RecordedJournalName(target_, paths.journal);
        j.journal_file = Exists(paths.journal);
        j.secrets = Exists(paths.secrets);
        CountKept(paths.kept, j);
        if (!options_.dry_run) {
            // The kept files and the secrets first: they are what must go.
            // The journal last, so that what is left is still named by one.
            std::error_code ec;
            fs::remove_all(paths.kept, ec);
            if (ec) j.error = Removed(paths.kept, ec.value());
            if (j.error.empty() && unlink(paths.secrets.c_str()) != 0 && errno != ENOENT)
                j.error = Removed(paths.secrets, errno);
            if (j.error.empty() && unlink(paths.journal.c_str()) != 0 && errno != ENOENT)
                j.error = Removed(paths.journal, errno);
            whole = whole && j.error.empty();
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
        removed = removed || (!forget.options().dry_run && j.error.empty());
        list.push_back(
            {{"journal", j.journal},
             {"secrets", j.secrets},
             {"kept_files", j.kept_files},
             {"kept_bytes", j.kept_bytes},
             {"error", j.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(j.error)}});
    }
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
