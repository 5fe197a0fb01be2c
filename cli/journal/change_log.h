// SPDX-License-Identifier: Apache-2.0
// ChangeLog: what a migration changed, recorded change by change as the
// runtime reports it, in the order it happened: numbered and counted here,
// written to the migration's journal when one is kept (JournalWriter), and
// kept for the report in every case (ReportSpool). The report is read from
// it, and the journal is what `tammig undo` takes back (ReadJournal).
// Values of secret profile keys never reach the report: a journal puts
// them in its secrets file; a log that is not kept drops them. Not
// thread-safe; the runtime reports on one thread.
#ifndef TAMMIG_CLI_JOURNAL_CHANGE_LOG_H
#define TAMMIG_CLI_JOURNAL_CHANGE_LOG_H

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/journal/change.h"
#include "cli/journal/journal_writer.h"
#include "cli/journal/report_spool.h"

namespace tammig {

class ChangeLog {
public:
    struct Totals {
        uint64_t files_added = 0;
        uint64_t files_replaced = 0;
        uint64_t bytes_added = 0;
        uint64_t bytes_replaced = 0;
        uint64_t directories = 0;
        uint64_t entries_set = 0;
        uint64_t entries_changed = 0;
        uint64_t files_removed = 0;
        uint64_t files() const { return files_added + files_replaced; }
        uint64_t bytes() const { return bytes_added + bytes_replaced; }
        uint64_t entries() const { return entries_set + entries_changed; }
        uint64_t all() const { return files() + directories + entries() + files_removed; }
    };

    // A log that is not kept. Throws std::runtime_error when no temporary
    // file can be made.
    ChangeLog();
    // A journal: a new file at path (never an existing one) that starts with
    // header. Paths inside base are recorded relative to it. Secret values go
    // to secrets_path, made readable by its owner only when the first comes.
    // Throws std::runtime_error when the file cannot be made.
    ChangeLog(const std::string& path, const std::string& secrets_path, const std::string& base,
              const nlohmann::json& header);
    ~ChangeLog();
    ChangeLog(const ChangeLog&) = delete;
    ChangeLog& operator=(const ChangeLog&) = delete;

    // Recording never throws: a record that cannot be written only makes
    // complete() false. Returns the change's number.
    uint64_t Add(const Change& change) noexcept;
    // Add() without the copy, for a caller that fills one change over and
    // over: change is left with its number set and what is not recorded
    // dropped (the old value of an entry that had none).
    uint64_t Record(Change& change) noexcept;
    void AddFile(const std::string& source, const std::string& target, uint64_t bytes,
                 bool replaced) noexcept;
    void AddDirectory(const std::string& path) noexcept;
    // save: the number of the kProfileSave that wrote the entry, 0 if none.
    void AddProfileEntry(const std::string& file, const std::string& group, const std::string& key,
                         const std::optional<std::string>& old_value, const std::string& new_value,
                         uint64_t save = 0) noexcept;
    // Gathers the journal's lines from now on, to be written in one write
    // by FlushHeld(); false there when they could not be written. A log
    // that is not kept has nothing to hold.
    void Hold() noexcept;
    bool FlushHeld() noexcept;
    // Writes the journal's closing line (extra fields: end); nothing after.
    // Nothing for a log that is not kept.
    void End(const nlohmann::json& end) noexcept;

    const Totals& totals() const { return totals_; }
    // The number of changes recorded, of every kind.
    uint64_t size() const { return next_number_ - 1; }
    // False when a record was lost (a file could not be written); the
    // totals still count it, the ForEach calls leave it out.
    bool complete() const;
    // The journal's file; empty for a log that is not kept.
    const std::string& path() const;
    // The errno of the first journal line that could not be written; 0 when
    // each was, and for a log that is not kept.
    int journal_error() const { return journal_ ? journal_->error() : 0; }

    // Each recorded change of one kind, in the order of recording. Files are
    // the copies and the files created; profiles saved are not among them.
    void ForEachFile(const std::function<void(const FileChange&)>& visit) const;
    void ForEachDirectory(const std::function<void(const std::string&)>& visit) const;
    // The files removed, in order.
    void ForEachRemoval(const std::function<void(const std::string&)>& visit) const;
    void ForEachProfileEntry(const std::function<void(const ProfileChange&)>& visit) const;
    // Every change, in order; secret values are absent.
    void ForEachChange(const std::function<void(const Change&)>& visit) const;

private:
    void Count(const Change& change);

    ReportSpool spool_;                       // the records for the report
    std::unique_ptr<JournalWriter> journal_;  // none for a log that is not kept
    Change change_;                           // the change being recorded
    bool complete_ = true;
    uint64_t next_number_ = 1;
    Totals totals_;
};

}  // namespace tammig

#endif
