#include "cli/run/rerun.h"

#include <nlohmann/json.hpp>

#include "cli/command/command_error.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/placed_files.h"
#include "cli/run/migration_run.h"
#include "cli/text/format.h"

namespace tammig {

namespace {

// Interrupted by a signal: 128 and the signal's number, as a shell has it.
constexpr int kFirstSignalExit = 129;

}  // namespace

MigrationOutcome OutcomeOfExit(int exit_code) {
    if (exit_code == kExitDone) return MigrationOutcome::kComplete;
    if (exit_code >= kFirstSignalExit) return MigrationOutcome::kInterrupted;
    return MigrationOutcome::kIncomplete;
}

Rerun::Rerun(MigrationRun& run, bool again)
    : run_(run),
      script_sha256_(FileDigest(run.script())),
      decision_(DecideRerun(run.target(), run.source(), run.script(), script_sha256_, again)) {
    if (decision_.verdict == RerunVerdict::kResume)
        run_.SkipStillPlaced(
            std::make_unique<PlacedFiles>(PlacedFiles::FromJournals(run_.target())));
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
    recorder_.emplace(run_.target(), std::move(entry));
    recorder_->Begin();
}

std::optional<std::string> Rerun::End(int exit_code) {
    if (!recorder_) return std::nullopt;
    recorder_->End(OutcomeOfExit(exit_code), exit_code, run_.journal(), run_.journal_made());
    return recorder_->warning();
}

void PrintAlreadyMigrated(std::ostream& out, const MigrationRun& run,
                          const MigrationEntry& previous, bool json) {
    if (!json) {
        out << "Target:       " << Printable(run.target()) << "\n"
            << "Nothing changed: " << AlreadyMigratedText(previous) << ".\n";
        return;
    }
    using nlohmann::json;
    json migrated = {
        {"source", previous.source},
        {"copy_script", previous.copy_script},
        {"source_version", previous.source_version},
        {"started", previous.started},
        {"finished", previous.finished.empty() ? json(nullptr) : json(previous.finished)},
        {"journal",
         previous.journal.empty() || previous.forgotten ? json(nullptr) : json(previous.journal)}};
    json doc = {{"status", "already-migrated"},
                {"exit_code", kExitDone},
                {"changed", false},
                {"source", run.source()},
                {"target", run.target()},
                {"copy_script", run.script()},
                {"source_version", run.options().source_version},
                {"executed", false},
                {"journal", nullptr},
                {"already_migrated", migrated},
                {"hint", "--again migrates again"}};
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace tammig
