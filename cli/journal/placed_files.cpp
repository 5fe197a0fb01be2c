// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/placed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "cli/core/file_io.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/journal.h"
#include "cli/journal/journal_format.h"
#include "cli/journal/journal_reader.h"
#include "platform/config.h"

namespace tammig {

namespace {

std::string EntryKey(const std::string& file, const std::string& group, const std::string& key) {
    std::string joined = file;
    joined += '\0';
    joined += group;
    joined += '\0';
    joined += key;
    return joined;
}

}  // namespace

PlacedFiles PlacedFiles::FromJournals(const std::string& target) {
    PlacedFiles placed;
    placed.prefix_ = target + "/";
    placed.root_ = HeldRoot(target);
    for (const std::string& journal : ListJournals(target)) {
        JournalContents contents;
        try {
            // The secrets are no business of this: no file named.
            contents = ReadJournal(journal, std::string(), target);
        } catch (const std::exception&) {
            continue;
        }
        // Intents, by path, until their outcome.
        std::unordered_map<std::string, std::vector<const Change*>> open;
        for (const Change& change : contents.changes) {
            if (!change.refused.empty()) continue;
            if (change.kind == ChangeKind::kPlacing)
                open[change.path].push_back(&change);
            else if (change.kind != ChangeKind::kMaking)
                open.erase(change.path);
        }
        // A copy whose intent has no outcome: placed, if at all, as it was
        // finished before its intent, the last one for its path.
        std::unordered_map<std::string, Placed> unsettled;
        for (const auto& [path, intents] : open) {
            for (const Change* intent : intents) {
                const std::string& temporary = intent->source;
                const std::string prefix = target + "/";
                if (!temporary.empty() && temporary.compare(0, prefix.size(), prefix) == 0)
                    placed.left_.push_back(temporary.substr(prefix.size()));
            }
            const Change& last = *intents.back();
            if (!last.from.empty() && !last.source_identity.empty() && !last.identity.empty() &&
                !contents.undone.count(last.number))
                unsettled[path] = Placed{last.from, last.source_identity, last.identity,
                                         "",        DigestKind::kXxh128,  true};
        }
        // A run cut short after a save, before the journal had all the
        // entries that save wrote: its changes end among them, or with the
        // save's intent. (A later save leaves the profile other than this
        // one did.)
        if (!contents.ended) {
            auto last = contents.changes.rbegin();
            bool entries = false;
            for (; last != contents.changes.rend() && last->kind == ChangeKind::kEntry; ++last)
                entries = true;
            const bool saved =
                last != contents.changes.rend() && last->kind == ChangeKind::kProfileSave;
            // An intent that knows what stood there, and where it was kept.
            const bool intended = last != contents.changes.rend() && !entries &&
                                  last->kind == ChangeKind::kPlacing && last->stood &&
                                  (last->stood->empty() || !last->kept.empty());
            if ((saved || intended) && !contents.undone.count(last->number)) {
                // Only a first save of the profile in the run has kept what
                // the profile held before it.
                bool first = true;
                for (auto it = last + 1; it != contents.changes.rend(); ++it)
                    first =
                        first && !(it->kind == ChangeKind::kProfileSave && it->path == last->path);
                if (first)
                    placed.cut_save_ =
                        CutSave{.file = last->path,
                                .kept = last->kept,
                                .identity = saved ? last->identity : "",
                                .digest = saved ? last->digest : "",
                                .digest_kind = last->digest_kind,
                                .replaced = saved ? last->replaced : !last->stood->empty(),
                                .recorded = saved,
                                .stood = saved ? "" : *last->stood};
            }
        }
        for (Change& change : contents.changes) {
            // A line that names no plain path of the target tells nothing.
            if (!change.refused.empty()) {
                placed.placed_.erase(change.path);
                continue;
            }
            if (change.kind == ChangeKind::kEntry) {
                const std::string key = EntryKey(change.path, change.group, change.key);
                if (contents.undone.count(change.number) || change.hidden || !change.new_value)
                    placed.written_.erase(key);
                else
                    placed.written_[key] = *change.new_value;
                continue;
            }
            if (change.kind == ChangeKind::kDirectory) continue;
            // A file written otherwise since, or taken back, is no copy to trust.
            if (change.kind != ChangeKind::kCopy || contents.undone.count(change.number) ||
                change.source_identity.empty() || change.identity.empty()) {
                placed.placed_.erase(change.path);
                continue;
            }
            placed.placed_[change.path] =
                Placed{std::move(change.source), std::move(change.source_identity),
                       std::move(change.identity), std::move(change.digest), change.digest_kind};
        }
        // The intents without an outcome come last for their paths.
        for (auto& [path, copy] : unsettled) placed.placed_[path] = std::move(copy);
    }
    return placed;
}

bool PlacedFiles::StillPlaced(const std::string& source, const std::string& target,
                              const std::string& source_identity) const {
    auto it = placed_.find(target);
    if (it == placed_.end() || it->second.source != source) return false;
    const Placed& p = it->second;
    if (source_identity != p.source_identity || !root_.held() ||
        target.compare(0, prefix_.size(), prefix_) != 0)
        return false;
    // As StillAsWritten(), from the held target.
    const std::string_view relative = std::string_view(target).substr(prefix_.size());
    struct stat st {};
    if (root_.Lstat(relative, st) != 0) return false;
    // A cut run's copy whose outcome never came is its own only as the
    // very file it finished, unwritten since.
    if (p.intended) return IsReadyCopy(st, p.identity, p.source_identity);
    if (!p.identity.empty() && FileIdentityOf(st) == p.identity) return true;
    // Moved, copied, linked or touched: the content decides.
    if (!S_ISREG(st.st_mode) || p.digest.empty()) return false;
    const int fd = root_.Open(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool same = FileDigestOf(fd, p.digest_kind) == p.digest;
    close(fd);
    return same;
}

bool PlacedFiles::StillWritten(const std::string& file, const std::string& group,
                               const std::string& key, const std::string& current) const {
    auto it = written_.find(EntryKey(file, group, key));
    if (it != written_.end()) return it->second == current;
    return WrittenByCutSave(file, group, key, current);
}

bool PlacedFiles::WrittenByCutSave(const std::string& file, const std::string& group,
                                   const std::string& key, const std::string& current) const {
    // A secret key's value is not read: it is written again.
    if (!cut_save_ || cut_save_->file != file || IsSecretKey(key)) return false;
    const CutSave& save = *cut_save_;
    if (!cut_save_in_place_) {
        if (save.recorded) {
            cut_save_in_place_ =
                StillAsWritten(save.file, save.digest_kind, save.digest, save.identity);
        } else {
            // Placed when something stands there that is not what stood
            // there before (the intent is written once that is kept).
            const std::string now = FileIdentity(save.file);
            cut_save_in_place_ = !now.empty() && (save.stood.empty() || !SameFile(now, save.stood));
        }
    }
    if (!*cut_save_in_place_) return false;
    // A profile the run made holds nothing but what it wrote.
    if (!save.replaced) return true;
    if (save.kept.empty() || !Exists(save.kept)) return false;  // what it held is not known
    // Values never hold a line break, so this stands for "no such entry".
    const String none("\n");
    Config before{String(save.kept)};
    before.SetGroup(String(group));
    const String value = before.ReadKey(String(key), none);
    return value == none || value.ToStd() != current;
}

}  // namespace tammig
