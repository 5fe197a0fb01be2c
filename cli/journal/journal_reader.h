// SPDX-License-Identifier: Apache-2.0
// Reading a journal back, for undo and for a run that goes on after an
// incomplete one. The lines of changes are read without building JSON
// values where they have the writer's own form, and through
// nlohmann::json otherwise; both give the same changes.
#ifndef TAMMIG_CLI_JOURNAL_JOURNAL_READER_H
#define TAMMIG_CLI_JOURNAL_JOURNAL_READER_H

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/journal/change.h"

namespace tammig {

// A journal as read back.
struct JournalContents {
    nlohmann::json header;  // the first line
    // Its texts "started", "source" and "target" ("?" where it has none),
    // and the folders made to hold the journal, as it names them.
    std::map<std::string, std::string> description;
    std::vector<std::string> made;
    std::vector<Change> changes;  // in the order of the run
    std::set<uint64_t> undone;    // numbers of the changes already taken back
    // Numbers of the changes whose kept file an undo set out to put back.
    std::set<uint64_t> restoring;
    bool ended = false;  // the run closed the journal
    // The bytes of the lines read; a torn last line (the run died writing
    // it) is not among them, and what is added goes in its place. unended:
    // the last line read has no line break yet.
    uint64_t length = 0;
    bool unended = false;
    bool secrets_read = false;  // the secrets file was there and read
};

// Reads the journal at path, its paths taken relative to base, with the
// secret values from secrets_path when that file is there. Throws
// std::runtime_error for a file that is missing or no journal of tammig;
// a last line cut short (the run died writing it) is left out.
JournalContents ReadJournal(const std::string& path, const std::string& secrets_path,
                            const std::string& base);

// The same, each change handed to visit as it is read, in the order of the
// run, instead of kept in changes (which stays empty): a reader that keeps
// a little of each change needs no more memory than that, whatever the
// journal's length. The file is read a block at a time. A journal found
// damaged throws after some of its changes were visited.
JournalContents ReadJournal(const std::string& path, const std::string& secrets_path,
                            const std::string& base, const std::function<void(Change&&)>& visit);

}  // namespace tammig

#endif
