// SPDX-License-Identifier: Apache-2.0
// Whether a migration into a target installation that has been migrated
// into before is to run, and how, from the target's migration record.
//
// - No record, or --again: a full migration, as into a fresh target.
// - The last migration recorded completed, from the same source with the
//   same copy script (path and content): nothing to do.
// - It did not complete (it ended incomplete, was interrupted, or was
//   taken back in part), from the same source and script: the migration
//   runs again and copies only what is not still in place.
// - Any migration from another source or with another copy script: refused,
//   as migrating over it would mix two installations' data.
#ifndef TAMMIG_CLI_RUN_RERUN_DECISION_H
#define TAMMIG_CLI_RUN_RERUN_DECISION_H

#include <optional>
#include <string>

#include "cli/journal/migration_record.h"

namespace tammig {

enum class RerunVerdict { kMigrate, kAlreadyMigrated, kResume };

struct RerunDecision {
    RerunVerdict verdict = RerunVerdict::kMigrate;
    // The last migration recorded; absent when there is none (or --again).
    std::optional<MigrationEntry> previous;
};

// target, source and script canonical; script_sha256 the copy script's
// FileDigest. Throws CommandError: kExitBadArguments for a migration from
// another source or with another copy script (the message names it and
// the way out, --again), kExitFailed for a record that cannot be read.
RerunDecision DecideRerun(const std::string& target, const std::string& source,
                          const std::string& script, const std::string& script_sha256, bool again);

// "already migrated from SOURCE on DATE; `--again` migrates again", for
// the verdict kAlreadyMigrated.
std::string AlreadyMigratedText(const MigrationEntry& previous);

}  // namespace tammig

#endif
