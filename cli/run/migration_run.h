// SPDX-License-Identifier: Apache-2.0
// MigrationRun: one setup run of a migration plug-in, driven as a setup
// program drives it: GetVersionInfo, CustomInit, SupportVersion,
// CustomMain, ExecuteCalc, then Execute unless it is a dry run, and Kill.
//
// The runtime's change listener is set for the whole run, so everything
// the plug-in changes through the runtime ends up in changes(); the report
// is made from that record, not from a look at the disk afterwards. Unless
// it is a dry run or the journal is turned off, the record is the
// migration's journal in the target installation, and the files that the
// migration replaces are kept beside it, for `tammig undo`.
#ifndef TAMMIG_CLI_RUN_MIGRATION_RUN_H
#define TAMMIG_CLI_RUN_MIGRATION_RUN_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/core/target_lock.h"
#include "cli/journal/change_log.h"
#include "cli/journal/journal.h"
#include "cli/run/read_only_target.h"
#include "cli/run/run_listener.h"
#include "host/si_environment.h"
#include "platform/run_switches.h"

namespace tammig {

class PluginLibrary;
class CustomEnvironment;
class FileKeeper;
class PlacedFiles;

struct MigrateOptions {
    std::string source;
    std::string target;
    std::string script;  // empty: the default copy script
    std::string source_version = "Tamberlyne 5.1";
    std::string plugin;  // empty: the plug-in beside tammig
    bool dry_run = false;
    bool journal = true;  // keep a journal (never for a dry run)
    bool force = false;   // run past the guard rails, the room check and a missing lock
    // The copies placed at once by the runtime's copy workers; 1: one after
    // the other on tammig's own thread. 0: DefaultJobs().
    unsigned jobs = 0;
    // A dry run: the target's file system was read-only before the dry
    // run's own read-only mount (which hides that).
    bool read_only_file_system = false;
};

// The CPUs this process may run on, at most 8: the copy workers' default.
unsigned DefaultJobs();

// The plug-in's version record, as text.
struct PluginVersion {
    std::string time, date, version, minor, build;
};

class MigrationRun {
public:
    // Checks the installations and the copy script, locks the target and
    // loads the plug-in. Throws CommandError: kExitBadArguments for a
    // source that is missing or unreadable, a target that is missing, not
    // writable, the source or inside it, or a copy script that cannot be
    // read; unless options.force also for a source that is no old
    // installation, a source inside the target, a target that is "/", a
    // home directory or holds the source, and a copy script that is no
    // text profile or has no [CopyFileTask] group; kExitBusy when another
    // run holds the target; kExitPluginUnusable when the plug-in cannot be
    // loaded or lacks an entry point.
    explicit MigrationRun(const MigrateOptions& options);
    // Kills the plug-in object if Finish() has not, and unloads it.
    ~MigrationRun();
    MigrationRun(const MigrationRun&) = delete;
    MigrationRun& operator=(const MigrationRun&) = delete;

    // The handshake up to ExecuteCalc. False when the plug-in refused;
    // refusal() then says why and what to do.
    bool Prepare();
    // After a successful Prepare(): throws CommandError(kExitBadArguments)
    // naming both figures when the true total does not fit into the free
    // space of the target's file system, unless options.force; then it
    // returns that as a warning. Empty when it fits.
    std::string CheckRoom() const;
    // Execute, with a progress bar on progress_fd when it is not -1.
    // Only after a successful Prepare() and not for a dry run, nor once a
    // stop was requested.
    void Execute(int progress_fd);
    // Kill, then closes the journal; a journal of no change at all is
    // removed again. Once; later calls do nothing.
    void Finish();

    // Canonical absolute paths, as handed to the plug-in.
    const std::string& source() const { return source_; }
    const std::string& target() const { return target_; }
    const std::string& script() const { return script_; }
    const std::string& plugin_path() const;
    const MigrateOptions& options() const { return options_; }

    const PluginVersion& version() const { return version_; }
    // The plug-in's answer to SupportVersion; empty while it was not asked
    // (the run ended before, or was already migrated).
    std::optional<bool> supported() const { return supported_; }
    const std::optional<std::string>& refusal() const { return refusal_; }
    const std::optional<uint32_t>& calculated_bytes() const { return calculated_; }
    // The true total: the sum of the sizes the plug-in's tasks counted,
    // when the runtime told them; nullopt otherwise.
    std::optional<uint64_t> total_bytes() const;
    // What progress is measured against: the true total, else the
    // calculated one.
    uint64_t expected_bytes() const;
    bool executed() const { return executed_; }
    // What could not be placed and what was left out; empty before Prepare().
    const std::vector<NotPlaced>& not_placed() const;
    const std::vector<Skipped>& skipped() const;
    uint64_t not_placed_bytes() const;
    const ChangeLog& changes() const { return *changes_; }
    // The journal's file; empty when none is kept.
    const std::string& journal() const { return journal_.journal; }
    // Replaced files that the journal could not keep.
    uint64_t not_kept() const;
    // The errno of the journal line that could not be written, which
    // stopped the run; 0 when every line was written.
    int journal_error() const;
    // A dry run's backstop, as the command set it up.
    void set_backstop(const Backstop& backstop) { backstop_ = backstop; }
    const Backstop& backstop() const { return backstop_; }
    // Warnings found while checking, for the user to read; not failures.
    const std::vector<std::string>& warnings() const { return warnings_; }
    // The directories made to hold the journal, outermost first.
    const std::vector<std::string>& journal_made() const { return journal_made_; }

    // Before Prepare(): copies that placed still has in place are not made
    // again, for a run that goes on after an incomplete one.
    void SkipStillPlaced(std::unique_ptr<PlacedFiles> placed);

private:
    void CheckInstallations();
    // The guard rails that --force passes.
    void CheckWhatTheyAre();
    void CheckScript();
    void CheckScriptText(const std::string& script);
    std::string KnownVersionsText() const;
    // Why no journal can be kept in the target, as a real run would find:
    // 0, or the errno, with dir the directory it concerns. Changes nothing.
    int JournalRefusal(std::string& dir) const;
    // Throws CommandError(kExitBadArguments) when JournalRefusal finds one.
    void CheckJournal() const;
    // Starts the journal and the keeping of replaced files.
    void StartJournal();
    void EndJournal();
    // A dry run's record of what the real run's journal would make.
    void ForetellJournal();

    MigrateOptions options_;
    // Held from the checks to the end, and given up last.
    TargetLock lock_;
    std::string source_, target_, script_;
    std::vector<std::string> warnings_;
    Backstop backstop_;

    PluginVersion version_;
    std::optional<bool> supported_;
    std::optional<std::string> refusal_;
    std::optional<uint32_t> calculated_;
    bool executed_ = false;
    bool killed_ = false;
    // A dry run's what-if mode, on from the calculation to the end of the
    // execution: the two passes are one what-if run.
    std::optional<RunModes> what_if_;

    // Destroyed bottom-up: the listener is taken away, the descriptor is
    // destroyed by the plug-in's destructor, and only then is it unloaded.
    std::unique_ptr<PluginLibrary> library_;
    std::unique_ptr<ChangeLog> changes_;
    JournalPaths journal_;
    std::vector<std::string> journal_made_;  // directories made for the journal
    std::unique_ptr<FileKeeper> keeper_;
    std::unique_ptr<PlacedFiles> placed_;
    SiEnvironment environment_;
    std::unique_ptr<CustomEnvironment> descriptor_;
    std::unique_ptr<RunListener> listener_;
};

}  // namespace tammig

#endif
