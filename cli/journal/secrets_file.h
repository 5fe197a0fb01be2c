// SPDX-License-Identifier: Apache-2.0
// The values of a journal's secret profile keys, kept apart from it in a
// file of their own, readable by its owner only: one line for each entry,
// {"n": N, "new": ..., "old": ...}, N the number of the entry's change in
// the journal. The journal notes such an entry as hidden, without values.
#ifndef TAMMIG_CLI_JOURNAL_SECRETS_FILE_H
#define TAMMIG_CLI_JOURNAL_SECRETS_FILE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cli/journal/change.h"

namespace tammig {

class SecretsFile {
public:
    // The file at path, made when the first value comes; none for an
    // empty path.
    explicit SecretsFile(std::string path);
    ~SecretsFile();
    SecretsFile(const SecretsFile&) = delete;
    SecretsFile& operator=(const SecretsFile&) = delete;

    bool wanted() const { return !path_.empty(); }
    // Appends the values of entry, a kEntry change; false when they could
    // not be written.
    bool Write(const Change& entry);

    struct Values {
        std::optional<std::string> old_value, new_value;
    };
    // The values kept at path, by number; nullopt when there is no such
    // file to read. Lines of another form are left out.
    static std::optional<std::map<uint64_t, Values>> Read(const std::string& path);

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace tammig

#endif
