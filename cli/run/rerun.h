// SPDX-License-Identifier: Apache-2.0
// Rerun: what a migration run adds for the runs that follow it into the
// same target installation. Before the run it decides from the target's
// migration record whether to run at all (see rerun_decision.h), and for a
// run that goes on after an incomplete one it hands the run what earlier
// runs placed, so that their copies still in place are not made again.
// During the run it keeps the run's entry in the record: running from
// before the first change, then its outcome.
#ifndef TAMMIG_CLI_RUN_RERUN_H
#define TAMMIG_CLI_RUN_RERUN_H

#include <optional>
#include <ostream>
#include <string>

#include "cli/journal/migration_record.h"
#include "cli/run/rerun_decision.h"

namespace tammig {

class MigrationRun;
struct DocumentHead;

class Rerun {
public:
    // Decides for run, which has checked its installations and script but
    // not begun. Throws CommandError as DecideRerun().
    Rerun(MigrationRun& run, bool again);

    const RerunDecision& decision() const { return decision_; }
    bool already_migrated() const { return decision_.verdict == RerunVerdict::kAlreadyMigrated; }

    // After a successful Prepare(), before Execute(): records the run as
    // running, unless it is a dry run or keeps no journal. Throws
    // CommandError (kExitFailed) when the record cannot be written.
    void Begin();
    // After Finish(), with tammig's exit code for the run. A warning, for
    // the user, when the record could not be completed.
    std::optional<std::string> End(int exit_code);

private:
    MigrationRun& run_;
    std::string script_sha256_;
    RerunDecision decision_;
    std::optional<MigrationRecorder> recorder_;
};

// The outcome that tammig's exit code for a run stands for.
MigrationOutcome OutcomeOfExit(int exit_code);

// Says that run has nothing to do, as its target is already migrated: one
// line for people, or the JSON document of a run that changed nothing.
void PrintAlreadyMigrated(std::ostream& out, const MigrationRun& run,
                          const MigrationEntry& previous, const DocumentHead& head, bool as_json);

}  // namespace tammig

#endif
