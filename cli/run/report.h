// SPDX-License-Identifier: Apache-2.0
// The report of a migration run, as text for people or as one JSON
// document for scripts. Both come from the run's change log, its journal.
// Values of secret profile keys are not in the log, so neither form can
// show them: the text says "(hidden)", the JSON has null.
#ifndef TAMMIG_CLI_RUN_REPORT_H
#define TAMMIG_CLI_RUN_REPORT_H

#include <ostream>
#include <string>

#include "cli/text/document_head.h"

namespace tammig {

class MigrationRun;

// How the text report shows the changes.
enum class Listing {
    kSummary,  // counts and bytes, the replaced files and changed entries, what failed
    kEvery,    // every change, every file skipped
};

// What the run is about, up to the calculated size: plug-in and its
// version, installations, copy script, bytes to transfer.
void PrintTextHeader(std::ostream& out, const MigrationRun& run);
// What changed in the target installation, what was not transferred, and a
// closing summary that says how the run ended (head.exit_code).
void PrintTextChanges(std::ostream& out, const MigrationRun& run, const DocumentHead& head,
                      Listing listing);
// The whole run as one JSON document, followed by a line break.
// already_migrated: the JSON text of the earlier migration that made this
// run unneeded, for a run that did not start; "null" otherwise.
void PrintJson(std::ostream& out, const MigrationRun& run, const DocumentHead& head,
               const std::string& already_migrated = "null");

}  // namespace tammig

#endif
