// SPDX-License-Identifier: Apache-2.0
// Where tammig keeps its own temporary files (the records of a run's
// report): the first of a few places where the user the run acts as can
// make a file. A root run acts as the target's owner, for whom root's own
// $TMPDIR (a private 0700 one, say) is no place at all.
#ifndef TAMMIG_CLI_CORE_TEMPORARY_FILES_H
#define TAMMIG_CLI_CORE_TEMPORARY_FILES_H

#include <string>
#include <vector>

namespace tammig {

// The places, in the order they are tried: $TMPDIR when it is set, then
// target's user/.migration when it exists already (not for a dry run,
// which leaves the target as it is; target empty: none), then the system's
// temporary directory. Where $TMPDIR is set but no file can be made there,
// it is set to the system's temporary directory for the rest of the
// process, so that the runtime's own temporaries (a dry run's storage
// files) find a place too.
void ChooseTemporaryPlaces(const std::string& target, bool dry_run);
const std::vector<std::string>& TemporaryPlaces();

// An unnamed temporary file, open for reading and writing, in the first
// place that takes one (a named one removed at once where the file system
// has no unnamed ones). Throws std::runtime_error naming every place tried
// and the error each gave.
int OpenTemporaryFile(const std::string& what);

}  // namespace tammig

#endif
