// SPDX-License-Identifier: Apache-2.0
// Where a target installation keeps the journals of its migrations:
// <target>/user/.migration/, readable by its owner only. One migration's
// journal is <date>_<time>.jsonl (local time; "-2", "-3" ... after it when
// two start within a second), with its secret values in <name>.secrets and
// the files it replaced in the folder <name>.kept beside it.
#ifndef TAMMIG_CLI_JOURNAL_JOURNAL_H
#define TAMMIG_CLI_JOURNAL_JOURNAL_H

#include <ctime>
#include <string>
#include <vector>

namespace tammig {

struct JournalPaths {
    std::string folder;   // <target>/user/.migration
    std::string journal;  // the JSON-lines file
    std::string secrets;  // the secret values
    std::string kept;     // the folder of the replaced files
};

// when as ISO 8601 in local time with its offset ("2025-06-01T14:30:12+0200"),
// as journals and the migration record name the times of a run.
std::string LocalIsoTime(std::time_t when);

// <target>/user/.migration
std::string JournalFolder(const std::string& target);
// The names that belong to a journal file.
JournalPaths PathsOfJournal(const std::string& journal);

// Makes the journal folder when missing (and user/ before it) and picks the
// names of a new journal started at now; nothing of the journal itself is
// made. made receives the directories it created, outermost first. Throws
// CommandError when the folder cannot be made.
JournalPaths NewJournalPaths(const std::string& target, std::time_t now,
                             std::vector<std::string>& made);

// The journal files in the target's folder, oldest first; none when there
// is no folder.
std::vector<std::string> ListJournals(const std::string& target);

// Every journal of the target's folder, oldest first, with what lies beside
// it; also the secrets and kept files of a journal that is itself gone.
// JournalPaths::folder is the journal folder; none when there is no folder.
std::vector<JournalPaths> ListJournalFiles(const std::string& target);

}  // namespace tammig

#endif
