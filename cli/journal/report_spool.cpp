// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/report_spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "cli/core/file_io.h"
#include "cli/core/temporary_files.h"

namespace tammig {

ReportSpool::ReportSpool() : spool_(OpenTemporaryFile("the report")) {}

ReportSpool::~ReportSpool() {
    close(spool_);
}

void ReportSpool::Add(const Change& change) {
    AppendRecord(pending_, change);
    if (pending_.size() >= kFlushAt) Flush();
}

void ReportSpool::Flush() const noexcept {
    // Readers stop at end_, so what was written of a block that failed is
    // as if never written, and the next records go in its place.
    if (WriteAt(spool_, pending_, end_))
        end_ += pending_.size();
    else
        complete_ = false;
    pending_.clear();
}

void ReportSpool::ReadRecords(const std::function<void(std::string_view)>& visit) const {
    Flush();
    std::string block;
    size_t filled = 0;  // the bytes of block read and not yet visited
    for (uint64_t offset = 0; offset < end_;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kFlushAt, end_ - offset));
        if (block.size() < filled + want) block.resize(filled + want);
        ssize_t n = pread(spool_, block.data() + filled, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset += static_cast<uint64_t>(n);
        filled += static_cast<size_t>(n);
        std::string_view rest(block.data(), filled);
        while (std::optional<std::string_view> body = TakeRecord(rest)) visit(*body);
        // A record cut by the end of the block comes first in the next.
        std::memmove(block.data(), rest.data(), rest.size());
        filled = rest.size();
    }
}

void ReportSpool::ForEachChange(const std::function<void(const Change&)>& visit) const {
    Change change;  // one for all: its storage is reused
    ReadRecords([&](std::string_view body) {
        if (ReadRecord(body, change)) visit(change);
    });
}

void ReportSpool::ForEachOf(ChangeKind kind, ChangeKind other,
                            const std::function<void(const RecordView&)>& visit) const {
    RecordView record;
    ReadRecords([&](std::string_view body) {
        std::optional<ChangeKind> k = RecordKind(body);
        if ((k == kind || k == other) && ReadRecord(body, record)) visit(record);
    });
}

}  // namespace tammig
