// SPDX-License-Identifier: Apache-2.0
// The changes of a run kept for its report: compact binary records (see
// change_record.h) in an anonymous temporary file rather than memory,
// written in blocks, so that a migration of a hundred thousand files costs
// no more memory than one of ten, and reading them back costs no JSON.
#ifndef TAMMIG_CLI_JOURNAL_REPORT_SPOOL_H
#define TAMMIG_CLI_JOURNAL_REPORT_SPOOL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/journal/change.h"
#include "cli/journal/change_record.h"

namespace tammig {

class ReportSpool {
public:
    // Throws std::runtime_error when no temporary file can be made.
    ReportSpool();
    ~ReportSpool();
    ReportSpool(const ReportSpool&) = delete;
    ReportSpool& operator=(const ReportSpool&) = delete;

    // Keeps change; may throw std::bad_alloc.
    void Add(const Change& change);
    // False when a block of records could not be written.
    bool complete() const { return complete_; }

    // Every change, in order; secret values are absent.
    void ForEachChange(const std::function<void(const Change&)>& visit) const;
    // Every change of kind or other, in order.
    void ForEachOf(ChangeKind kind, ChangeKind other,
                   const std::function<void(const RecordView&)>& visit) const;

private:
    static constexpr size_t kFlushAt = 64 * 1024;  // pending record bytes written at once

    // Writes the pending records; reading needs them in the file, hence const.
    void Flush() const noexcept;
    // The body of every record, in order.
    void ReadRecords(const std::function<void(std::string_view)>& visit) const;

    int spool_ = -1;
    mutable uint64_t end_ = 0;     // the end of the last whole record
    mutable std::string pending_;  // whole records not yet written
    mutable bool complete_ = true;
};

}  // namespace tammig

#endif
