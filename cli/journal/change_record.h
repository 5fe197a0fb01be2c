// SPDX-License-Identifier: Apache-2.0
// A change as a compact binary record: how the report's spool keeps the
// run's changes, in a temporary file of its own, cheap to write and to
// read back. Not a format for files that outlive the process.
//
// A record is its body's length (a LEB128 number), then the body: the
// kind, a byte of flags, the numbers as LEB128, the texts each as its
// length and its bytes.
#ifndef TAMMIG_CLI_JOURNAL_CHANGE_RECORD_H
#define TAMMIG_CLI_JOURNAL_CHANGE_RECORD_H

#include <optional>
#include <string>
#include <string_view>

#include "cli/journal/change.h"

namespace tammig {

// Appends change as one record. The values of a hidden entry are left out.
void AppendRecord(std::string& out, const Change& change);

// Takes the body of the first record off data; nullopt, with data as it
// was, when data does not hold a whole record.
std::optional<std::string_view> TakeRecord(std::string_view& data);

// The kind of change a body records, without reading the rest.
std::optional<ChangeKind> RecordKind(std::string_view body);

// A record's fields as read, its texts pointing into the record's body.
struct RecordView {
    ChangeKind kind = ChangeKind::kCopy;
    uint64_t number = 0, bytes = 0, save = 0;
    uint32_t old_mode = 0, new_mode = 0;
    bool replaced = false, existed = false, hidden = false, for_journal = false;
    std::string_view path, source, kept, digest, identity, group, key;
    std::optional<std::string_view> old_value, new_value;
};

// Reads what body records, into view or into change, whose storage is
// reused. False for a body that AppendRecord() did not write; the fields
// are then undefined.
bool ReadRecord(std::string_view body, RecordView& view);
bool ReadRecord(std::string_view body, Change& change);

}  // namespace tammig

#endif
