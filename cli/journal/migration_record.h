// SPDX-License-Identifier: Apache-2.0
// The migration record of a target installation: which migrations went
// into it, from where, with which copy script, and how each ended. It is
// what tells a rerun that the target is already migrated, so it lives apart
// from the journals and their kept files (user/.migration/migrated.json)
// and outlives their removal by `tammig forget`; only `tammig undo` takes a
// migration out of it again, when it took the migration back whole.
//
// The file is one JSON object, readable by its owner only like the rest of
// the folder, and is always replaced whole (a temporary file renamed over
// it), so a reader sees the old record or the new one, never a mix.
#ifndef TAMMIG_CLI_JOURNAL_MIGRATION_RECORD_H
#define TAMMIG_CLI_JOURNAL_MIGRATION_RECORD_H

#include <optional>
#include <string>
#include <vector>

#include "cli/core/held_root.h"

namespace tammig {

// How a recorded migration ended. kRunning is written before the migration
// changes anything: found later, it names a run that is still going on or
// that was killed.
enum class MigrationOutcome { kRunning, kComplete, kIncomplete, kInterrupted };

const char* OutcomeName(MigrationOutcome outcome);

struct MigrationEntry {
    std::string source;          // canonical
    std::string copy_script;     // canonical
    std::string script_sha256;   // the copy script's content when the run started
    std::string source_version;  // as the plug-in was asked about it
    std::string started;         // ISO 8601, local time with its offset
    std::string finished;        // empty while running
    std::string journal;         // relative to the target; empty: none kept, or none left
    MigrationOutcome outcome = MigrationOutcome::kRunning;
    int exit_code = -1;      // tammig's, once it finished
    bool forgotten = false;  // its journal and kept files were removed
    bool undone = false;     // undo took part of it back
};

// <target>/user/.migration/migrated.json
std::string MigrationRecordPath(const std::string& target);

// The migrations recorded for target, oldest first; none when there is no
// record. Throws CommandError (kExitFailed) for a record that cannot be
// read or is damaged, naming the file and what to do.
std::vector<MigrationEntry> ReadMigrationRecord(const std::string& target);

// Replaces the record with entries; with none, removes it. The journal
// folder must exist. Throws CommandError (kExitFailed) when it cannot.
void WriteMigrationRecord(const std::string& target, const std::vector<MigrationEntry>& entries);

// Removes the temporaries a writer of the record that was killed before
// its rename left beside it (".migrated.json.tammig-" and six characters),
// through root, which holds the target: never through a link, never
// anything but a plain file. Returns the paths removed, relative to the
// target; with dry_run removes nothing and returns what it would remove.
// The caller holds the target's lock, so no living writer owns one.
std::vector<std::string> RemoveRecordTemporaries(HeldRoot& root, bool dry_run = false);

// The name a record gives the journal at path: relative to target.
std::string RecordedJournalName(const std::string& target, const std::string& journal);

// After undo took back (whole, or in part) the migration whose journal is
// journal: a migration taken back whole leaves the record, one taken back
// in part is no longer complete; so do the runs right after it that kept
// no journal, as they changed nothing and only found its changes there. Never throws: the undo is
// done by then; returns a warning for the user when the record could not be changed.
std::optional<std::string> NoteUndone(const std::string& target, const std::string& journal,
                                      bool whole);

// True when the record holds a migration whose journal tammig forget
// removed: the target is migrated, but that cannot be taken back. False
// also for a record that cannot be read.
bool HasForgottenMigration(const std::string& target);

// The record of one run, written as the run goes: Begin() before the first
// change, End() once its outcome is known.
class MigrationRecorder {
public:
    MigrationRecorder(std::string target, MigrationEntry entry);

    // Adds the entry as running. Throws CommandError as WriteMigrationRecord.
    void Begin();
    // Notes the outcome; journal is the run's journal, empty when it kept
    // none. A run that changed nothing into a target without a record
    // before leaves none, and removes the directories in made (made to hold
    // the journal, innermost last) once they are empty: the target is then
    // as it was. Never throws: the migration is done by then, and a record
    // that cannot be written is only warned about (warning() says so).
    void End(MigrationOutcome outcome, int exit_code, const std::string& journal,
             const std::vector<std::string>& made);
    const std::optional<std::string>& warning() const { return warning_; }

private:
    std::string target_;
    MigrationEntry entry_;
    size_t index_ = 0;         // the entry's place in the record
    bool had_record_ = false;  // the record was there before this run
    bool begun_ = false;
    std::optional<std::string> warning_;
};

}  // namespace tammig

#endif
