// SPDX-License-Identifier: Apache-2.0
#include "cli/run/rerun_decision.h"

#include "cli/core/command_error.h"
#include "cli/text/format.h"

namespace tammig {

namespace {

// The day and time of a record's ISO 8601 stamp, as people read it.
std::string Day(const MigrationEntry& e) {
    std::string when = e.finished.empty() ? e.started : e.finished;
    // Turns YYYY-MM-DDTHH:MM:SS into YYYY-MM-DD HH:MM: ten characters, a space, then five from
    // index 11. Any other shape is returned unchanged.
    if (when.size() >= 16 && when[10] == 'T') when = when.substr(0, 10) + " " + when.substr(11, 5);
    return when;
}

}  // namespace

RerunDecision DecideRerun(const std::string& target, const std::string& source,
                          const std::string& script, const std::string& script_sha256, bool again) {
    RerunDecision decision;
    // Leaves before the record is read, so with --again even an unreadable record cannot stop the
    // run.
    if (again) return decision;
    std::vector<MigrationEntry> entries = ReadMigrationRecord(target);
    if (entries.empty()) return decision;
    // Only the newest entry counts; earlier ones are not compared.
    const MigrationEntry& last = entries.back();
    decision.previous = last;
    // Stays empty when source, script path and script content all match; otherwise it names the
    // first difference in that order.
    std::string other;
    if (last.source != source)
        other = "from " + Printable(last.source);
    else if (last.copy_script != script)
        other = "with the copy script " + Printable(last.copy_script);
    else if (last.script_sha256 != script_sha256)
        other = "with another content of the copy script " + Printable(script);
    // Comes before the outcome is looked at, so an incomplete migration from elsewhere is refused
    // too.
    if (!other.empty())
        throw CommandError(
            kExitBadArguments,
            "the target installation " + Printable(target) + " holds a migration " + other +
                " of " + Day(last) + " (" + OutcomeName(last.outcome) +
                "); migrating over it would mix the two.\nMigrate again over it with --again, "
                "take it back first with tammig undo, or name another target.");
    // A completed migration that was undone since is resumed, not reported as done.
    const bool complete = last.outcome == MigrationOutcome::kComplete && !last.undone;
    decision.verdict = complete ? RerunVerdict::kAlreadyMigrated : RerunVerdict::kResume;
    return decision;
}

std::string AlreadyMigratedText(const MigrationEntry& previous) {
    return "already migrated from " + Printable(previous.source) + " on " + Day(previous) +
           "; `--again` migrates again";
}

}  // namespace tammig
