// SPDX-License-Identifier: Apache-2.0
// tammig forget: removes what the journals of a target installation keep
// for undo (the journals, their secrets, and the files the migrations
// replaced, which hold the old profile, a mail password included). The
// migrations can no longer be taken back then; the migration record stays,
// so a rerun still finds the target migrated.
#ifndef TAMMIG_CLI_COMMAND_FORGET_H
#define TAMMIG_CLI_COMMAND_FORGET_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli/core/target_lock.h"

namespace tammig {

struct DocumentHead;

struct ForgetOptions {
    std::string target;
    bool dry_run = false;  // say what would be removed; change nothing
    bool force = false;    // run on a file system that takes no locks
};

struct ForgottenJournal {
    std::string journal;  // relative to the target
    bool journal_file = false, secrets = false;
    uint64_t kept_files = 0, kept_bytes = 0;
    std::string error;  // why it could not be removed whole; empty when it was
};

class Forget {
public:
    // Locks the target as a migration does (see TargetLock). Throws
    // CommandError: kExitBadArguments for a target that is not a directory,
    // and as TargetLock.
    explicit Forget(const ForgetOptions& options);

    // Removes, or with dry_run only looks at, every journal's files, and
    // notes in the record that they are gone. False when something could
    // not be removed (each journal's error says what).
    bool Run();

    const std::string& target() const { return target_; }
    const ForgetOptions& options() const { return options_; }
    const std::vector<ForgottenJournal>& journals() const { return journals_; }
    // A problem with the record, which does not stop the removal.
    const std::string& record_warning() const { return record_warning_; }

private:
    ForgetOptions options_;
    std::string target_;  // canonical
    std::vector<ForgottenJournal> journals_;
    std::string record_warning_;
    TargetLock lock_;  // held from start to end: no migration adds a journal meanwhile
};

// What Run() did, for people: one line per journal and a summary.
void PrintForgetText(std::ostream& out, const Forget& forget);
// The same as one JSON document after head, followed by a line break.
void PrintForgetJson(std::ostream& out, const Forget& forget, const DocumentHead& head);

}  // namespace tammig

#endif
