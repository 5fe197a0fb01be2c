// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/migration_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "cli/core/command_error.h"
#include "cli/core/file_io.h"
#include "cli/core/test_signal.h"
#include "cli/journal/journal.h"
#include "cli/journal/journal_format.h"
#include "cli/text/json_integer.h"

namespace tammig {

using nlohmann::json;

namespace {

constexpr const char* kRecordMark = "tammig migration record";
constexpr int kRecordVersion = 1;

// Used in both directions, by OutcomeName() for writing and OutcomeNamed() for reading. An outcome
// missing here would be written as "running".
constexpr std::pair<MigrationOutcome, const char*> kOutcomeNames[] = {
    {MigrationOutcome::kRunning, "running"},
    {MigrationOutcome::kComplete, "complete"},
    {MigrationOutcome::kIncomplete, "incomplete"},
    {MigrationOutcome::kInterrupted, "interrupted"}};

MigrationOutcome OutcomeNamed(const std::string& name) {
    for (const auto& [outcome, text] : kOutcomeNames)
        if (name == text) return outcome;
    // ReadMigrationRecord() catches this and reports the record as damaged.
    throw std::runtime_error("an unknown outcome");
}

// Empty text is stored as null, and OptionalFrom() reads null or an absent field back as empty
// text, so the two must change together.
json Optional(const std::string& text) {
    return text.empty() ? json(nullptr) : JournalText(text);
}

std::string OptionalFrom(const json& entry, const char* field) {
    auto it = entry.find(field);
    return it == entry.end() || it->is_null() ? std::string() : FromJournalText(*it);
}

json ToJson(const MigrationEntry& e) {
    return {{"source", JournalText(e.source)},
            {"copy_script", JournalText(e.copy_script)},
            {"copy_script_sha256", e.script_sha256},
            {"source_version", JournalText(e.source_version)},
            {"started", e.started},
            {"finished", Optional(e.finished)},
            {"journal", Optional(e.journal)},
            {"outcome", OutcomeName(e.outcome)},
            {"exit_code", e.exit_code < 0 ? json(nullptr) : json(e.exit_code)},
            {"forgotten", e.forgotten},
            {"undone", e.undone}};
}

MigrationEntry FromJson(const json& j) {
    MigrationEntry e;
    e.source = FromJournalText(j.at("source"));
    e.copy_script = FromJournalText(j.at("copy_script"));
    e.script_sha256 = StringMember(j, "copy_script_sha256");
    e.source_version = FromJournalText(j.at("source_version"));
    e.started = StringMember(j, "started");
    e.finished = OptionalFrom(j, "finished");
    e.journal = OptionalFrom(j, "journal");
    e.outcome = OutcomeNamed(StringMember(j, "outcome"));
    // An exit code is one of tammig's, or null while the run goes on.
    auto code = j.find("exit_code");
    if (code != j.end() && !code->is_null()) {
        const std::optional<int64_t> n = JsonInteger(*code, 0, 255);
        if (!n) throw std::runtime_error("an exit code of the wrong form");
        e.exit_code = static_cast<int>(*n);
    }
    e.forgotten = BoolMember(j, "forgotten", false);
    e.undone = BoolMember(j, "undone", false);
    return e;
}

CommandError RecordError(const std::string& path, const std::string& what) {
    return CommandError(kExitFailed,
                        "the migration record " + path + " " + what +
                            ".\nMove it away to have the target taken as never migrated, then "
                            "run tammig again.");
}

}  // namespace

const char* OutcomeName(MigrationOutcome outcome) {
    for (const auto& [o, text] : kOutcomeNames)
        if (o == outcome) return text;
    return "running";
}

std::string MigrationRecordPath(const std::string& target) {
    return JournalFolder(target) + "/migrated.json";
}

std::vector<MigrationEntry> ReadMigrationRecord(const std::string& target) {
    const std::string path = MigrationRecordPath(target);
    int error = 0;
    const std::string text = ReadWholeFile(path, error);
    if (error == ENOENT) return {};
    if (error != 0) throw RecordError(path, std::string("cannot be read: ") + std::strerror(error));
    json record = json::parse(text, nullptr, false);
    auto mark = record.is_object() ? record.find("record") : record.end();
    if (record.is_discarded() || !record.is_object() || mark == record.end() ||
        !mark->is_string() || *mark != kRecordMark)
        throw RecordError(path, "is no migration record of tammig");
    auto version = record.find("version");
    if (version == record.end() || !JsonInteger(*version, INT64_MIN, INT64_MAX))
        throw RecordError(path, "is damaged");
    if (!JsonInteger(*version, kRecordVersion, kRecordVersion))
        throw RecordError(path, "is of another version of tammig");
    std::vector<MigrationEntry> entries;
    try {
        const json& list = record.at("migrations");
        if (!list.is_array()) throw std::runtime_error("no list");
        for (const json& j : list) entries.push_back(FromJson(j));
    } catch (const std::exception&) {
        throw RecordError(path,
                          "is damaged at its migration " + std::to_string(entries.size() + 1));
    }
    return entries;
}

void WriteMigrationRecord(const std::string& target, const std::vector<MigrationEntry>& entries) {
    // A test may stop tammig at each write: the new record written beside
    // the old one (":before"), or in its place.
    static TestSignal points("record");
    const std::string path = MigrationRecordPath(target);
    if (entries.empty()) {
        points.Arrived();
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw RecordError(path, std::string("cannot be removed: ") + std::strerror(errno));
        points.Done();
        return;
    }
    json list = json::array();
    for (const MigrationEntry& e : entries) list.push_back(ToJson(e));
    const std::string text =
        json{{"record", kRecordMark}, {"version", kRecordVersion}, {"migrations", list}}.dump(2) +
        "\n";
    // The record must never be half there: a kill or a power loss leaves
    // the old one or the new one whole. It is one small file a run.
    if (!ReplaceFile(path, 0600, Durability::kSynced, [&](int fd) {
            const bool written = WriteWhole(fd, text);
            points.Arrived();
            return written;
        }))
        throw RecordError(path, std::string("cannot be written: ") + std::strerror(errno));
    points.Done();
}

std::vector<std::string> RemoveRecordTemporaries(HeldRoot& root, bool dry_run) {
    std::vector<std::string> removed;
    const std::string folder = "user/.migration";
    const int fd = root.OpenDirectory(folder);
    if (fd < 0) return removed;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return removed;
    }
    const std::string record = "migrated.json";
    while (const dirent* entry = readdir(dir)) {
        if (!IsReplacementOf(entry->d_name, record)) continue;
        struct stat st {};
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (dry_run || unlinkat(fd, entry->d_name, 0) == 0)
            removed.push_back(folder + "/" + entry->d_name);
    }
    closedir(dir);
    return removed;
}

std::string RecordedJournalName(const std::string& target, const std::string& journal) {
    // The slash check keeps a longer sibling name from matching. For target "/a/b", "/a/b/user/x"
    // becomes "user/x", but "/a/bc/x" has 'c' at index 4 and stays whole.
    if (journal.size() > target.size() + 1 && journal.compare(0, target.size(), target) == 0 &&
        journal[target.size()] == '/')
        return journal.substr(target.size() + 1);
    return journal;
}

std::optional<std::string> NoteUndone(const std::string& target, const std::string& journal,
                                      bool whole) {
    try {
        std::vector<MigrationEntry> entries = ReadMigrationRecord(target);
        const std::string name = RecordedJournalName(target, journal);
        bool found = false;
        // The runs after it that changed nothing and so kept no journal
        // stand or fall with it: they found its changes in place. Taken
        // back, they no longer make the target migrated.
        bool following = false;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->journal == name) {
                following = true;
            } else if (!following || !it->journal.empty()) {
                following = false;
                ++it;
                continue;
            }
            found = true;
            if (whole) {
                it = entries.erase(it);
            } else {
                it->undone = true;
                ++it;
            }
        }
        if (found) WriteMigrationRecord(target, entries);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what()) +
               "\nA rerun of the migration may take the target as still "
               "migrated; migrate with --again then.";
    }
}

// A record that cannot be read counts as having no forgotten migration; the error is not passed
// on.
bool HasForgottenMigration(const std::string& target) {
    try {
        for (const MigrationEntry& e : ReadMigrationRecord(target))
            if (e.forgotten) return true;
    } catch (const std::exception&) {
    }
    return false;
}

MigrationRecorder::MigrationRecorder(std::string target, MigrationEntry entry)
    : target_(std::move(target)), entry_(std::move(entry)) {}

void MigrationRecorder::Begin() {
    std::vector<MigrationEntry> entries = ReadMigrationRecord(target_);
    // Remembered for End(), which may remove the whole record only if this run began it.
    had_record_ = !entries.empty();
    entry_.outcome = MigrationOutcome::kRunning;
    entry_.journal = entry_.journal.empty() ? "" : RecordedJournalName(target_, entry_.journal);
    index_ = entries.size();
    entries.push_back(entry_);
    WriteMigrationRecord(target_, entries);
    // Set only after the entry is written: if reading or writing throws, End() does nothing.
    begun_ = true;
}

void MigrationRecorder::End(MigrationOutcome outcome, int exit_code, const std::string& journal,
                            const std::vector<std::string>& made) {
    if (!begun_) return;
    begun_ = false;
    try {
        std::vector<MigrationEntry> entries = ReadMigrationRecord(target_);
        // Entries added behind this one do no harm, but removing an earlier one shifts the list.
        // Start time and source then show that the index points at another run, and nothing is
        // overwritten.
        if (index_ >= entries.size() || entries[index_].started != entry_.started ||
            entries[index_].source != entry_.source)
            throw std::runtime_error("was changed by another tammig meanwhile");
        // This applies when the run has no journal and its own entry is the only one, now and at
        // Begin().
        if (journal.empty() && !had_record_ && entries.size() == 1) {
            // Nothing changed: no trace of the run stays.
            WriteMigrationRecord(target_, {});
            // The directories are listed outermost first, so they are removed in reverse. rmdir
            // fails on one that is not empty, which leaves any other content in place.
            for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
            return;
        }
        MigrationEntry& e = entries[index_];
        e.outcome = outcome;
        e.exit_code = exit_code;
        e.journal = journal.empty() ? "" : RecordedJournalName(target_, journal);
        e.finished = LocalIsoTime(std::time(nullptr));
        WriteMigrationRecord(target_, entries);
    } catch (const std::exception& e) {
        // Kept as text instead of thrown, so a failure here does not replace the result of the
        // migration itself.
        warning_ = std::string("the migration record ") + MigrationRecordPath(target_) +
                   " could not be completed (" + e.what() +
                   "): a rerun takes the migration as not completed.";
    }
}

}  // namespace tammig
