#include "cli/journal/placed_files.h"

#include <exception>

#include "cli/journal/change_log.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/journal.h"

namespace tammig {

PlacedFiles PlacedFiles::FromJournals(const std::string& target) {
    PlacedFiles placed;
    for (const std::string& journal : ListJournals(target)) {
        JournalContents contents;
        try {
            // The secrets are no business of this: no file named.
            contents = ChangeLog::Read(journal, std::string(), target);
        } catch (const std::exception&) {
            continue;
        }
        for (const Change& change : contents.changes) {
            if (change.kind == ChangeKind::kDirectory || change.kind == ChangeKind::kEntry)
                continue;
            // A file written otherwise since, or taken back, is no copy to trust.
            if (change.kind != ChangeKind::kCopy || contents.undone.count(change.number) ||
                change.source_identity.empty() || change.identity.empty()) {
                placed.placed_.erase(change.path);
                continue;
            }
            placed.placed_[change.path] =
                Placed{change.source, change.source_identity, change.identity, change.digest};
        }
    }
    return placed;
}

bool PlacedFiles::StillPlaced(const std::string& source, const std::string& target,
                              const std::string& source_identity) const {
    auto it = placed_.find(target);
    if (it == placed_.end() || it->second.source != source) return false;
    const Placed& p = it->second;
    return source_identity == p.source_identity && StillAsWritten(target, p.digest, p.identity);
}

}  // namespace tammig
