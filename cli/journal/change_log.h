// ChangeLog: what a migration changed, recorded change by change as the
// runtime reports it, in the order it happened. The report is read from it,
// and, kept as a migration's journal, it is what `tammig undo` takes back.
//
// A journal is a named file of JSON lines whose first line describes the
// run; paths inside the installation it belongs to are kept relative to
// it. Each line is written as it comes, so that a tammig that dies halfway
// leaves a journal of everything done until then. Values of secret profile
// keys never reach the log: a journal puts them in a file of their own,
// readable by its owner only; a log that is not kept drops them.
//
// For the report every log, kept or not, also holds its changes as compact
// binary records in an anonymous temporary file rather than memory,
// written in blocks, so a migration of a hundred thousand files costs no
// more memory than one of ten, and reading them back costs no JSON. Not
// thread-safe; the runtime reports on one thread.
#ifndef TAMMIG_CLI_JOURNAL_CHANGE_LOG_H
#define TAMMIG_CLI_JOURNAL_CHANGE_LOG_H

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tammig {

struct RecordView;

// Names and values as a journal keeps them: a JSON string when the text
// is UTF-8, else {"hex": "..."}, so that they come back to the byte.
nlohmann::json JournalText(std::string_view text);
// The text a JournalText() value holds; throws std::runtime_error for a
// value of another form.
std::string FromJournalText(const nlohmann::json& value);

// The whole file at path; error is 0, or the errno of opening it.
std::string ReadWholeFile(const std::string& path, int& error);
// All of text to fd, through short writes and interruptions; false when it
// could not be written whole.
bool WriteWhole(int fd, std::string_view text);

// True for a profile key whose value must never be shown: "MailPassword"
// and every key that contains "Password", in any letter case.
bool IsSecretKey(std::string_view key);

enum class ChangeKind {
    kCopy,         // a file copied into place
    kCreate,       // a new file written whole (a storage file)
    kDirectory,    // a directory created
    kMode,         // a file's permission bits changed
    kProfileSave,  // a profile's new text saved
    kEntry,        // a profile entry written, by the save before it
    kPlacing,      // a file about to be put in place: its intent, before the outcome
    kNotPlaced,    // the outcome of an intent whose file could not be placed
    kRemove,       // a file removed
};

// One change. Paths are absolute in memory.
struct Change {
    ChangeKind kind = ChangeKind::kCopy;
    uint64_t number = 0;    // 1, 2, ... in the order of the run; Add() sets it
    std::string path;       // the file, directory or profile (an entry's: as named)
    std::string source;     // kCopy: the file copied; kPlacing: the temporary it stands in
    uint64_t bytes = 0;     // kCopy, kCreate
    bool replaced = false;  // kCopy, kProfileSave, kPlacing: a file stood at path before
    // kCopy, kProfileSave, kPlacing, kRemove: where that file was kept; empty: not kept
    std::string kept;
    std::string digest;           // kCopy, kCreate, kProfileSave: FileDigest of what was written
    std::string identity;         // the same: its FileIdentity right after
    std::string source_identity;  // kCopy: the source's SourceIdentity then
    uint32_t old_mode = 0, new_mode = 0;  // kMode
    std::string group, key;               // kEntry
    bool existed = false;                 // kEntry: the entry had a value before
    bool hidden = false;                  // kEntry: a secret key
    // kEntry: the values; for a hidden key only when read back with the
    // journal's secrets. old_value is absent when !existed.
    std::optional<std::string> old_value, new_value;
    uint64_t save = 0;         // kEntry: the number of the kProfileSave that wrote it
    bool for_journal = false;  // kDirectory: made by tammig to hold the journal
};

struct FileChange {
    std::string source;  // empty for a file that was written rather than copied
    std::string target;
    uint64_t bytes = 0;
    bool replaced = false;  // a file stood at target before
};

struct ProfileChange {
    std::string file;
    std::string group;
    std::string key;
    bool existed = false;  // the entry had a value before ("changed"), or not ("set")
    bool hidden = false;   // a secret key: both values are left out
    std::optional<std::string> old_value;  // absent when !existed or hidden
    std::optional<std::string> new_value;  // absent when hidden
};

// A journal as read back.
struct JournalContents {
    nlohmann::json header;        // the first line
    std::vector<Change> changes;  // in the order of the run
    std::set<uint64_t> undone;    // numbers of the changes already taken back
    bool ended = false;           // the run closed the journal
    bool secrets_read = false;    // the secrets file was there and read
};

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
    // Writes the journal's closing line (extra fields: end); nothing after.
    // Nothing for a log that is not kept.
    void End(const nlohmann::json& end) noexcept;

    const Totals& totals() const { return totals_; }
    // The number of changes recorded, of every kind.
    uint64_t size() const { return next_number_ - 1; }
    // False when a record was lost (a file could not be written); the
    // totals still count it, the ForEach calls leave it out.
    bool complete() const { return complete_; }
    // The journal's file; empty for a log that is not kept.
    const std::string& path() const { return path_; }

    // Each recorded change of one kind, in the order of recording. Files are
    // the copies and the files created; profiles saved are not among them.
    void ForEachFile(const std::function<void(const FileChange&)>& visit) const;
    void ForEachDirectory(const std::function<void(const std::string&)>& visit) const;
    // The files removed, in order.
    void ForEachRemoval(const std::function<void(const std::string&)>& visit) const;
    void ForEachProfileEntry(const std::function<void(const ProfileChange&)>& visit) const;
    // Every change, in order; secret values are absent.
    void ForEachChange(const std::function<void(const Change&)>& visit) const;

    // Reads the journal at path, its paths taken relative to base, with the
    // secret values from secrets_path when that file is there. Throws
    // std::runtime_error for a file that is missing or no journal of tammig;
    // a last line cut short (the run died writing it) is left out.
    static JournalContents Read(const std::string& path, const std::string& secrets_path,
                                const std::string& base);
    // The line (with its line break) that, appended to a journal, notes that
    // the change numbered number has been taken back.
    static std::string UndoneLine(uint64_t number);

private:
    static constexpr size_t kFlushAt = 64 * 1024;  // pending record bytes written at once

    // Appends a line to the journal at once; false, and the log
    // incomplete, when it could not be written whole.
    bool WriteJournal(std::string_view line) noexcept;
    void WriteSecret(const Change& change);
    void Count(const Change& change);
    // Writes the pending records; reading needs them in the file, hence const.
    void Flush() const noexcept;
    // The body of every record, in order.
    void ReadRecords(const std::function<void(std::string_view)>& visit) const;
    // Every change of kind or other, in order.
    void ForEachOf(ChangeKind kind, ChangeKind other,
                   const std::function<void(const RecordView&)>& visit) const;

    int spool_ = -1;               // the records for the report
    int file_ = -1;                // the journal; -1 for a log that is not kept
    uint64_t journal_end_ = 0;     // the end of its last whole line
    Change change_;                // the change being recorded
    std::string line_;             // the journal line being written
    std::string path_;             // a journal's name
    std::string secrets_path_;     // where its secret values go
    int secrets_ = -1;             // that file, once made
    std::string base_;             // paths below it are recorded relative to it
    mutable uint64_t end_ = 0;     // the end of the spool's last whole record
    mutable std::string pending_;  // whole records not yet written
    mutable bool complete_ = true;
    uint64_t next_number_ = 1;
    Totals totals_;
};

}  // namespace tammig

#endif
