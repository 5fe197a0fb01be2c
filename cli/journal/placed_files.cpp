// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/placed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <string_view>
#include <unordered_set>

#include "cli/core/file_io.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/journal.h"
#include "cli/journal/journal_format.h"
#include "cli/journal/journal_reader.h"
#include "platform/config.h"

namespace tammig {

namespace {

// The zero bytes keep the parts apart: group "ab" with key "c" and group "a" with key "bc" would
// otherwise join to the same text.
std::string EntryKey(const std::string& file, const std::string& group, const std::string& key) {
    std::string joined = file;
    joined += '\0';
    joined += group;
    joined += '\0';
    joined += key;
    return joined;
}

}  // namespace

// One journal read for placed: each change as it comes, so that no more of
// the journal is held than what a rerun keeps of it. What it notes is kept
// apart until the journal has been read whole (a damaged one tells
// nothing), and what a change left is dropped then when a line at the
// journal's end says it was taken back.
class PlacedFiles::Reading {
public:
    explicit Reading(const std::string& target) : prefix_(target + "/") {}

    void Add(Change&& change) {
        if (!change.refused.empty()) {
            // A line that names no plain path of the target tells nothing.
            placed_[change.path].trusted = false;
        } else if (change.kind == ChangeKind::kEntry) {
            open_.erase(change.path);
            std::optional<Written>& written =
                written_[EntryKey(change.path, change.group, change.key)];
            written.reset();
            if (!change.hidden && change.new_value)
                written = Written{std::move(*change.new_value), change.number};
        } else if (change.kind == ChangeKind::kDirectory) {
            open_.erase(change.path);
        } else {
            AddFile(change);
        }
        Tail(std::move(change));
    }

    // Into placed, once the journal is read whole.
    void End(const JournalContents& contents, PlacedFiles& placed) {
        const auto undone = [&](uint64_t number) { return contents.undone.count(number) != 0; };
        // A copy whose intent has no outcome: placed, if at all, as it was
        // finished before its intent, the last one for its path. Its
        // temporary may be left beside it.
        for (auto& [path, open] : open_) {
            for (const std::string& temporary : open.temporaries)
                if (temporary.compare(0, prefix_.size(), prefix_) == 0)
                    placed.left_.push_back(temporary.substr(prefix_.size()));
            if (open.last) placed_[path] = std::move(*open.last);
        }
        // What a later journal notes of a path replaces what an earlier one
        // did. The copies are handed on as they are, not copied: the first
        // journal's map becomes the answer.
        for (auto it = placed_.begin(); it != placed_.end();) {
            if (it->second.trusted && !undone(it->second.number)) {
                ++it;
                continue;
            }
            placed.placed_.erase(it->first);
            it = placed_.erase(it);
        }
        if (placed.placed_.empty()) {
            placed.placed_ = std::move(placed_);
        } else {
            while (!placed_.empty()) {
                auto node = placed_.extract(placed_.begin());
                placed.placed_.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
            }
        }
        for (auto& [key, w] : written_) {
            if (w && !undone(w->number))
                placed.written_[key] = std::move(*w);
            else
                placed.written_.erase(key);
        }
        // A run cut short after a save, before the journal had all the
        // entries that save wrote: its changes end among them, or with the
        // save's intent. (A later save leaves the profile other than this
        // one did.) Only a first save of the profile in the run has kept
        // what the profile held before it.
        if (contents.ended || !tail_ || !tail_->first || undone(tail_->number)) return;
        const bool saved = tail_->kind == ChangeKind::kProfileSave;
        // An intent that knows what stood there, and where it was kept.
        const bool intended = !entries_after_tail_ && tail_->kind == ChangeKind::kPlacing &&
                              tail_->stood && (tail_->stood->empty() || !tail_->save.kept.empty());
        if (!saved && !intended) return;
        CutSave& save = tail_->save;
        if (!saved) {
            save.identity.clear();
            save.digest.clear();
            save.replaced = !tail_->stood->empty();
            save.recorded = false;
            save.stood = *tail_->stood;
        }
        placed.cut_save_ = std::move(save);
    }

private:
    struct Open {
        std::vector<std::string> temporaries;
        std::optional<Placed> last;  // the last intent, when it names its copy
    };
    // The last change that is no profile entry, as far as a cut save needs it.
    struct Last {
        ChangeKind kind;
        uint64_t number;
        bool first;  // no save of its file before it
        std::optional<std::string> stood;
        CutSave save;
    };

    void AddFile(Change& change) {
        // Intents, by path, until their outcome.
        if (change.kind == ChangeKind::kPlacing) {
            Open& open = open_[change.path];
            if (!change.source.empty()) open.temporaries.push_back(change.source);
            open.last.reset();
            std::optional<SourceIdentity> source = ParseIdentityText(change.source_identity);
            std::optional<SourceIdentity> made = ParseIdentityText(change.identity);
            if (!change.from.empty() && source && made)
                open.last = Placed{std::move(change.from), "",   source,       made,
                                   DigestKind::kXxh128,    true, change.number};
        } else if (change.kind != ChangeKind::kMaking) {
            open_.erase(change.path);
        }
        // A file written otherwise since is no copy to trust; nor one whose
        // source's identity is not in today's form.
        Placed& p = placed_[change.path];
        std::optional<SourceIdentity> source;
        if (change.kind == ChangeKind::kCopy && !change.identity.empty())
            source = ParseIdentityText(change.source_identity);
        if (!source) {
            p = Placed{};
            p.trusted = false;
            return;
        }
        p = Placed{std::move(change.source),
                   change.digest,
                   source,
                   ParseIdentityText(change.identity),
                   change.digest_kind,
                   false,
                   change.number};
    }

    void Tail(Change&& change) {
        if (change.kind == ChangeKind::kEntry) {
            entries_after_tail_ = true;
            return;
        }
        entries_after_tail_ = false;
        if (change.kind != ChangeKind::kProfileSave && change.kind != ChangeKind::kPlacing) {
            tail_.reset();
            return;
        }
        const bool first = saves_.empty() || !saves_.count(change.path);
        if (change.kind == ChangeKind::kProfileSave) saves_.insert(change.path);
        tail_ = Last{change.kind, change.number, first, std::move(change.stood),
                     CutSave{.file = std::move(change.path),
                             .kept = std::move(change.kept),
                             .identity = std::move(change.identity),
                             .digest = std::move(change.digest),
                             .digest_kind = change.digest_kind,
                             .replaced = change.replaced,
                             .recorded = true,
                             .stood = std::string()}};
    }

    const std::string prefix_;
    // By path: what the journal's last change of it left, not trusted
    // where it left no copy to trust.
    std::unordered_map<std::string, Placed> placed_;
    std::unordered_map<std::string, std::optional<Written>> written_;
    std::unordered_map<std::string, Open> open_;
    std::optional<Last> tail_;
    bool entries_after_tail_ = false;
    std::unordered_set<std::string> saves_;  // the profiles saved so far
};

PlacedFiles PlacedFiles::FromJournals(const std::string& target) {
    PlacedFiles placed;
    placed.prefix_ = target + "/";
    placed.root_ = HeldRoot(target);
    for (const std::string& journal : ListJournals(target)) {
        Reading reading(target);
        try {
            // The secrets are no business of this: no file named.
            const JournalContents contents =
                ReadJournal(journal, std::string(), target,
                            [&](Change&& change) { reading.Add(std::move(change)); });
            reading.End(contents, placed);
        } catch (const std::exception&) {
            continue;
        }
    }
    return placed;
}

bool PlacedFiles::StillPlaced(const std::string& source, const std::string& target,
                              const std::string& source_identity) const {
    const std::optional<SourceIdentity> now = ParseIdentityText(source_identity);
    return now && StillPlaced(source, target, *now);
}

bool PlacedFiles::StillPlaced(const std::string& source, const std::string& target,
                              const SourceIdentity& source_identity) const {
    auto it = placed_.find(target);
    if (it == placed_.end() || it->second.source != source) return false;
    const Placed& p = it->second;
    if (!p.source_identity || !SameIdentity(source_identity, *p.source_identity) || !root_.held() ||
        target.compare(0, prefix_.size(), prefix_) != 0)
        return false;
    // As StillAsWritten(), from the held target.
    const std::string_view relative = std::string_view(target).substr(prefix_.size());
    struct stat st {};
    if (root_.Lstat(relative, st) != 0) return false;
    const SourceIdentity now = IdentityOf(st);
    // A cut run's copy whose outcome never came is its own only as the
    // very file it finished, unwritten since: the file the run made, with
    // the source's size and modification time, which the finished copy
    // takes.
    if (p.intended)
        return S_ISREG(st.st_mode) && p.identity && now.nDevice == p.identity->nDevice &&
               now.nInode == p.identity->nInode && now.nSize == p.source_identity->nSize &&
               now.nMTimeSec == p.source_identity->nMTimeSec &&
               now.nMTimeNsec == p.source_identity->nMTimeNsec;
    if (p.identity && SameIdentity(now, *p.identity)) return true;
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
    if (it != written_.end()) return it->second.value == current;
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
