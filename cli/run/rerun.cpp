// SPDX-License-Identifier: Apache-2.0
#include "cli/run/rerun.h"

#include <nlohmann/json.hpp>

#include "cli/core/command_error.h"
#include "cli/core/held_root.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/placed_files.h"
#include "cli/run/migration_run.h"
#include "cli/run/report.h"
#include "cli/text/document_head.h"
#include "cli/text/format.h"

namespace tammig {

// Links a migration run to the record kept in its target. The constructor hashes the copy script,
// has DecideRerun() judge the record and, to resume, gives the run what earlier journals placed.
// Begin() then creates the recorder that End() completes, with the exit code translated into an
// outcome; if Begin() made none, End() does nothing. When no run is needed, PrintAlreadyMigrated()
// reports the earlier one instead.
MigrationOutcome OutcomeOfExit(int exit_code) {
    switch (exit_code) {
        case kExitDone:
            return MigrationOutcome::kComplete;
        case kExitHangup:
        case kExitInterrupt:
        case kExitTerminate:
            return MigrationOutcome::kInterrupted;
        default:
            // Any other code, one added later included, counts as incomplete, so the next run
            // resumes instead of finding the work done.
            return MigrationOutcome::kIncomplete;
    }
}

// The hash must be declared before the decision, which uses it: members are initialized in the
// order of their declaration.
Rerun::Rerun(MigrationRun& run, bool again)
    : run_(run),
      script_sha256_(FileDigest(run.script(), DigestKind::kSha256)),
      decision_(DecideRerun(run.target(), run.source(), run.script(), script_sha256_, again)) {
    if (decision_.verdict == RerunVerdict::kResume) {
        auto placed = std::make_unique<PlacedFiles>(PlacedFiles::FromJournals(run_.target()));
        // What a cut run left beside its files goes first: a hidden name
        // beside the file it was to become, reached through no link.
        if (!run_.options().dry_run) {
            HeldRoot root(run_.target());
            for (const std::string& temporary : placed->left_temporaries()) {
                // Removes user/.a1, but leaves user/a1 (no dot after the last slash) and .a1 (no
                // slash).
                const size_t slash = temporary.rfind('/');
                if (IsPlainRelative(temporary) && slash != std::string::npos &&
                    temporary[slash + 1] == '.')
                    root.Unlink(temporary);
            }
        }
        // The run takes ownership here, so the leftovers have to be read before.
        run_.SkipStillPlaced(std::move(placed));
    }
}

void Rerun::Begin() {
    if (run_.options().dry_run || run_.journal().empty()) return;
    MigrationEntry entry;
    entry.source = run_.source();
    entry.copy_script = run_.script();
    entry.script_sha256 = script_sha256_;
    entry.source_version = run_.options().source_version;
    entry.started = LocalIsoTime(std::time(nullptr));
    entry.journal = run_.journal();
    // A run killed while it replaced the record left its temporary beside
    // it; the lock is held now, so no living writer owns one.
    HeldRoot root(run_.target());
    RemoveRecordTemporaries(root);
    recorder_.emplace(run_.target(), std::move(entry));
    recorder_->Begin();
}

std::optional<std::string> Rerun::End(int exit_code) {
    // Empty after a dry run or one without a journal.
    if (!recorder_) return std::nullopt;
    recorder_->End(OutcomeOfExit(exit_code), exit_code, run_.journal(), run_.journal_made());
    return recorder_->warning();
}

void PrintAlreadyMigrated(std::ostream& out, const MigrationRun& run,
                          const MigrationEntry& previous, const DocumentHead& head, bool as_json) {
    if (!as_json) {
        out << "Target:       " << Printable(run.target()) << "\n"
            << "Nothing changed: " << AlreadyMigratedText(previous) << ".\n";
        return;
    }
    using nlohmann::json;
    // An empty finish time becomes null, as does a journal that is empty or marked forgotten.
    json migrated = {
        {"source", previous.source},
        {"copy_script", previous.copy_script},
        {"source_version", previous.source_version},
        {"started", previous.started},
        {"finished", previous.finished.empty() ? json(nullptr) : json(previous.finished)},
        {"journal",
         previous.journal.empty() || previous.forgotten ? json(nullptr) : json(previous.journal)}};
    migrated["outcome"] = OutcomeName(previous.outcome);
    PrintJson(out, run, head, migrated.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tammig
