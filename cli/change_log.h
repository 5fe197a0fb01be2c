// ChangeLog: what a migration changed, recorded change by change as the
// runtime reports it, in the order it happened.
//
// The records go to an anonymous temporary file rather than memory, so a
// migration of a hundred thousand files costs no more memory than one of
// ten. Values of secret profile keys are dropped on the way in and never
// reach the file. Not thread-safe; the runtime reports on one thread.
#ifndef TAMMIG_CLI_CHANGE_LOG_H
#define TAMMIG_CLI_CHANGE_LOG_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tammig {

// True for a profile key whose value must never be shown: "MailPassword"
// and every key that contains "Password", in any letter case.
bool IsSecretKey(std::string_view key);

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
        uint64_t files() const { return files_added + files_replaced; }
        uint64_t bytes() const { return bytes_added + bytes_replaced; }
        uint64_t entries() const { return entries_set + entries_changed; }
        uint64_t all() const { return files() + directories + entries(); }
    };

    // Throws std::runtime_error when no temporary file can be made.
    ChangeLog();
    ~ChangeLog();
    ChangeLog(const ChangeLog&) = delete;
    ChangeLog& operator=(const ChangeLog&) = delete;

    // Recording never throws: a record that cannot be written only makes
    // complete() false.
    void AddFile(const std::string& source, const std::string& target, uint64_t bytes,
                 bool replaced) noexcept;
    void AddDirectory(const std::string& path) noexcept;
    void AddProfileEntry(const std::string& file, const std::string& group, const std::string& key,
                         const std::optional<std::string>& old_value,
                         const std::string& new_value) noexcept;

    const Totals& totals() const { return totals_; }
    // False when a record was lost (the temporary file could not be
    // written); the totals still count it.
    bool complete() const { return complete_; }

    // Each recorded change of one kind, in the order of recording.
    void ForEachFile(const std::function<void(const FileChange&)>& visit) const;
    void ForEachDirectory(const std::function<void(const std::string&)>& visit) const;
    void ForEachProfileEntry(const std::function<void(const ProfileChange&)>& visit) const;

private:
    enum class Kind : unsigned char { kFile = 1, kDirectory = 2, kProfile = 3 };
    struct Record;
    void Write(const Record& record) noexcept;
    // Writes the pending records; reading needs them in the file, hence const.
    void Flush() const noexcept;
    void Read(Kind kind, const std::function<void(const Record&)>& visit) const;

    int spool_ = -1;               // the temporary file's descriptor
    mutable uint64_t end_ = 0;     // the end of its last whole record
    mutable std::string pending_;  // whole records not yet written
    mutable bool complete_ = true;
    Totals totals_;
};

}  // namespace tammig

#endif
