// SPDX-License-Identifier: Apache-2.0
// Writing a journal: a new file of JSON lines whose first line describes
// the run, then one line for each change as it comes, so that a tammig
// that dies halfway leaves a journal of everything done until then. Paths
// inside the installation it belongs to are written relative to it.
// Values of secret profile keys go to the journal's secrets file instead.
#ifndef TAMMIG_CLI_JOURNAL_JOURNAL_WRITER_H
#define TAMMIG_CLI_JOURNAL_JOURNAL_WRITER_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/journal/change.h"
#include "cli/journal/secrets_file.h"

namespace tammig {

// A change as one journal line, with its line break; the values of a
// hidden entry are left out.
void AppendJournalLine(std::string& out, const Change& change, const std::string& base);

class JournalWriter {
public:
    // A new file at path (never an existing one) that starts with header.
    // Paths inside base are written relative to it. Secret values go to
    // secrets_path, made readable by its owner only when the first comes.
    // Throws std::runtime_error when the file cannot be made.
    JournalWriter(const std::string& path, const std::string& secrets_path, const std::string& base,
                  const nlohmann::json& header);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Writes change's line, and a hidden entry's values to the secrets
    // file; false when the line could not be written whole. May throw
    // std::bad_alloc.
    bool Write(const Change& change);
    // From Hold() on, the lines are gathered instead of written; Flush()
    // writes what was gathered in one write and ends the hold, false when
    // it could not be written whole (the journal is then incomplete, and
    // the next line goes where the gathered ones were to be).
    void Hold() noexcept { holding_ = true; }
    bool Flush() noexcept;
    // Writes the closing line (extra fields: end); nothing after.
    bool End(const nlohmann::json& end);
    // False when a line or a secret value could not be written.
    bool complete() const { return complete_; }
    // The errno of the first line that could not be written; 0 while every
    // line was.
    int error() const { return error_; }
    const std::string& path() const { return path_; }

    // The line (with its line break) that, appended to a journal, notes that
    // the change numbered number has been taken back.
    static std::string UndoneLine(uint64_t number);
    // The line that notes that undo is about to put back the kept file of
    // the change numbered number: once that file is gone from the kept
    // files, it stands in its place again.
    static std::string RestoringLine(uint64_t number);

private:
    // Appends a line to the journal at once; false, and the journal
    // incomplete, when it could not be written whole.
    bool WriteLine(std::string_view line) noexcept;

    int file_ = -1;
    uint64_t end_ = 0;  // the end of its last whole line
    std::string line_;  // the line being written
    std::string path_;
    std::string base_;  // paths below it are written relative to it
    SecretsFile secrets_;
    bool complete_ = true;
    bool holding_ = false;
    std::string held_;  // the lines gathered while holding
    int error_ = 0;
};

}  // namespace tammig

#endif
