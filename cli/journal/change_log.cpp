// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/change_log.h"

#include "cli/journal/journal_format.h"

namespace tammig {

using nlohmann::json;

// Numbers each change, counts it in the totals, writes it to the journal if there is one, and then
// adds it to the spool. The Add calls build or copy a Change and leave that sequence to Record,
// while the ForEach calls read the spool alone. Exceptions met while recording are caught and
// clear complete_, which complete() joins with what the spool and the journal say of themselves.
ChangeLog::ChangeLog() = default;

ChangeLog::ChangeLog(const std::string& path, const std::string& secrets_path,
                     const std::string& base, const json& header)
    : journal_(std::make_unique<JournalWriter>(path, secrets_path, base, header)) {}

ChangeLog::~ChangeLog() = default;

bool ChangeLog::complete() const {
    return complete_ && spool_.complete() && (!journal_ || journal_->complete());
}

const std::string& ChangeLog::path() const {
    // A static, so that the reference returned without a journal stays valid.
    static const std::string kNone;
    return journal_ ? journal_->path() : kNone;
}

void ChangeLog::Count(const Change& change) {
    switch (change.kind) {
        case ChangeKind::kCopy:
        case ChangeKind::kCreate:
            // The bytes are those of the new file: a 10-byte copy over an old file adds 1 to
            // files_replaced and 10 to bytes_replaced, whatever size the old one had.
            if (change.replaced) {
                ++totals_.files_replaced;
                totals_.bytes_replaced += change.bytes;
            } else {
                ++totals_.files_added;
                totals_.bytes_added += change.bytes;
            }
            break;
        case ChangeKind::kDirectory:
            ++totals_.directories;
            break;
        case ChangeKind::kEntry:
            ++(change.existed ? totals_.entries_changed : totals_.entries_set);
            break;
        case ChangeKind::kRemove:
            ++totals_.files_removed;
            break;
        // These kinds take a number but enter no total, so size() can be larger than
        // totals().all(). Placing and making are intents whose outcome is a record of its own, and
        // counting both would count one file or directory twice.
        case ChangeKind::kMode:
        case ChangeKind::kProfileSave:
        case ChangeKind::kPlacing:
        case ChangeKind::kMaking:
        case ChangeKind::kNotPlaced:
            break;
    }
}

uint64_t ChangeLog::Add(const Change& change) noexcept {
    try {
        // A copy into storage that is kept from change to change.
        change_ = change;
    } catch (...) {
        // The number is used up even though the copy failed, so the changes after it keep their
        // place in the run.
        complete_ = false;
        return next_number_++;
    }
    return Record(change_);
}

void ChangeLog::Hold() noexcept {
    if (journal_) journal_->Hold();
}

bool ChangeLog::FlushHeld() noexcept {
    // Without a journal no lines were held back, so there is nothing that could fail.
    if (!journal_) return true;
    if (journal_->Flush()) return true;
    complete_ = false;
    return false;
}

uint64_t ChangeLog::Record(Change& change) noexcept {
    // Taken before anything is written, so a lost record leaves a gap: when change 4 is lost, the
    // next one is still 5.
    change.number = next_number_++;
    // Makes a created file count as added, whatever the caller left in replaced.
    if (change.kind == ChangeKind::kCreate) change.replaced = false;
    if (change.kind == ChangeKind::kEntry) {
        // Decided here from the key, overriding what the caller set, so every entry passes the
        // same test before it reaches the journal or the spool.
        change.hidden = IsSecretKey(change.key);
        if (!change.existed) change.old_value.reset();
    }
    // Comes before the writes, so the totals include a change whose record then fails.
    Count(change);
    try {
        // The report lists what the journal holds, no more.
        if (journal_ && !journal_->Write(change)) return change.number;
        // Reached only without a journal or after it took the change. A refused Write leaves
        // complete_ alone, since complete() asks the journal itself.
        spool_.Add(change);
    } catch (...) {
        complete_ = false;
    }
    return change.number;
}

void ChangeLog::AddFile(const std::string& source, const std::string& target, uint64_t bytes,
                        bool replaced) noexcept {
    // Guards the string copies, which can run out of memory; an exception leaving a noexcept
    // function would end the process.
    try {
        Change change;
        // An empty source is what tells a file written whole from a copy.
        change.kind = source.empty() ? ChangeKind::kCreate : ChangeKind::kCopy;
        change.source = source;
        change.path = target;
        change.bytes = bytes;
        change.replaced = replaced;
        Record(change);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::AddDirectory(const std::string& path) noexcept {
    try {
        Change change;
        change.kind = ChangeKind::kDirectory;
        change.path = path;
        Record(change);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::AddProfileEntry(const std::string& file, const std::string& group,
                                const std::string& key, const std::optional<std::string>& old_value,
                                const std::string& new_value, uint64_t save) noexcept {
    try {
        Change change;
        change.kind = ChangeKind::kEntry;
        change.path = file;
        change.group = group;
        change.key = key;
        // Presence decides, not the text: an old value that is an empty string still makes this a
        // changed entry, while nullopt makes it a newly set one.
        change.existed = old_value.has_value();
        change.old_value = old_value;
        change.new_value = new_value;
        change.save = save;
        Record(change);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::End(const json& end) noexcept {
    if (!journal_) return;
    try {
        journal_->End(end);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::ForEachChange(const std::function<void(const Change&)>& visit) const {
    spool_.ForEachChange(visit);
}

void ChangeLog::ForEachFile(const std::function<void(const FileChange&)>& visit) const {
    FileChange file;  // one for all: its storage is reused
    // A visitor that wants to keep a file must copy it, because the next record overwrites the
    // same object.
    spool_.ForEachOf(ChangeKind::kCopy, ChangeKind::kCreate, [&](const RecordView& r) {
        file.source.assign(r.source);
        file.target.assign(r.path);
        file.bytes = r.bytes;
        file.replaced = r.replaced;
        visit(file);
    });
}

void ChangeLog::ForEachDirectory(const std::function<void(const std::string&)>& visit) const {
    std::string path;
    // ForEachOf takes two kinds, so naming one twice selects that kind alone.
    spool_.ForEachOf(ChangeKind::kDirectory, ChangeKind::kDirectory, [&](const RecordView& r) {
        path.assign(r.path);
        visit(path);
    });
}

void ChangeLog::ForEachRemoval(const std::function<void(const std::string&)>& visit) const {
    std::string path;
    spool_.ForEachOf(ChangeKind::kRemove, ChangeKind::kRemove, [&](const RecordView& r) {
        path.assign(r.path);
        visit(path);
    });
}

void ChangeLog::ForEachProfileEntry(const std::function<void(const ProfileChange&)>& visit) const {
    spool_.ForEachOf(ChangeKind::kEntry, ChangeKind::kEntry, [&](const RecordView& r) {
        // New for each record, because the two values are assigned only when present; a reused
        // object would carry an earlier entry's value into one that has none.
        ProfileChange entry;
        entry.file = r.path;
        entry.group = r.group;
        entry.key = r.key;
        entry.existed = r.existed;
        entry.hidden = r.hidden;
        if (r.old_value) entry.old_value.emplace(*r.old_value);
        if (r.new_value) entry.new_value.emplace(*r.new_value);
        visit(entry);
    });
}

}  // namespace tammig
