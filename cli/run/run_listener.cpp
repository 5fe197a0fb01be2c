// SPDX-License-Identifier: Apache-2.0
#include "cli/run/run_listener.h"

#include <sys/stat.h>

#include "cli/core/held_root.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/file_keeper.h"
#include "cli/journal/placed_files.h"
#include "cli/run/progress_bar.h"
#include "platform/stop_request.h"

namespace tammig {

RunListener::RunListener(ChangeLog& log, FileKeeper* keeper) : log_(log), keeper_(keeper) {}

RunListener::~RunListener() {
    DropUnclaimed();
}

void RunListener::set_progress(ProgressBar* bar) {
    bar_ = bar;
}

// Tests stop a run at a point they can name again: the Nth event the
// runtime tells (progress aside), as it arrives or once it is recorded.
void RunListener::Event(bool before) noexcept {
    // The journal first: once a line of it could not be written, nothing
    // more is placed, as after a stop request, so that nothing stands in
    // the target that the journal does not name.
    if (!before && !journal_failed_ && log_.journal_error() != 0) {
        journal_failed_ = true;
        RequestStop();
    }
    if (before)
        test_signal_.Arrived();
    else
        test_signal_.Done();
}

// Counted only while no stop was asked for: after it, the runtime refuses
// every step, and those are the interruption's, not failures.
void RunListener::Failed(const std::string& path, const std::string& source, uint64_t bytes,
                         int error) {
    if (IsStopRequested()) return;
    not_placed_.push_back(NotPlaced{path, source, bytes, error, {}, false});
}

// The runtime calls in the middle of its work: nothing may escape.
void RunListener::Progress(uint64_t done) noexcept {
    try {
        bar_->Update(done);
    } catch (...) {
    }
}

void RunListener::Claim(const std::string& path, const std::string& kept) {
    if (auto it = unclaimed_.find(path); it != unclaimed_.end() && it->second == kept) {
        unclaimed_.erase(it);
        return;
    }
    // A profile is saved where its link leads, perhaps under another name.
    if (kept.empty()) return;
    for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it)
        if (it->second == kept) {
            unclaimed_.erase(it);
            return;
        }
}

void RunListener::DropUnclaimed(const std::string& path) noexcept {
    auto it = unclaimed_.find(path);
    if (it == unclaimed_.end()) return;
    if (keeper_ && !it->second.empty()) keeper_->Discard(it->second);
    unclaimed_.erase(it);
}

void RunListener::DropUnclaimed() noexcept {
    for (const auto& [path, kept] : unclaimed_)
        if (keeper_ && !kept.empty()) keeper_->Discard(kept);
    unclaimed_.clear();
}

// There is one change for all handlers: the reference holds good only until the next call, so a
// handler must record it before it starts another.
Change& RunListener::Fresh(ChangeKind kind) {
    // Assigned rather than made anew: the texts keep their storage from
    // change to change.
    change_ = Change();
    change_.kind = kind;
    return change_;
}

void RunListener::NoteWritten(Change& change) {
    if (!keeper_) return;
    // A copy is noted by its identity as it was placed, with no digest: its
    // data moved in the kernel (and is shared, where the file system can),
    // and reading it back would cost as much again. Undo trusts an
    // unchanged identity, and otherwise compares the file with its source
    // while the source is still as it was copied.
    if (change.kind == ChangeKind::kCopy && placed_copy_.first == change.path) {
        change.digest.clear();
        change.identity = WrittenIdentityText(placed_copy_.second);
        placed_copy_.first.clear();
        return;
    }
    WrittenFile written = LookAtWritten(change.path);
    change.digest = std::move(written.digest);
    change.identity = std::move(written.identity);
}

void RunListener::OnCopyBatch() {
    log_.Hold();
}

// A kill point of its own: the batch's intents on disk, no copy of it placed.
bool RunListener::OnCopyBatchReady() {
    Event(true);
    const bool written = log_.FlushHeld();
    Event(false);
    return written;
}

void RunListener::OnCopyPlaced(const std::string& target, const WrittenIdentity& identity) {
    try {
        placed_copy_.first = target;
        placed_copy_.second = identity;
    } catch (...) {
        placed_copy_.first.clear();
    }
}

void RunListener::OnCopyReady(const std::string& target, const WrittenIdentity& identity) {
    if (!keeper_) return;
    try {
        ready_[target] = WrittenIdentityText(identity);
        // A named temporary's intent came before the file was made: it is
        // recorded again, now that the finished file is known. Kept or not,
        // what stands at the target is still there (the rename follows).
        if (auto it = named_intents_.find(target); it != named_intents_.end()) {
            const std::string temporary = it->second;
            const auto kept = unclaimed_.find(target);
            RecordIntent(target, temporary, kept != unclaimed_.end() ? kept->second : std::string(),
                         true);
        }
    } catch (...) {
        ready_.erase(target);
    }
}

void RunListener::OnCopyProgress(uint64_t done, uint64_t) {
    // The bar shows the whole run: with 300 bytes in completed copies and 50 done of this one, it
    // is given 350.
    if (bar_) Progress(copied_ + done);
}

std::string RunListener::OnFileReplacing(const std::string& path) {
    Event(true);
    // A replacement of the same file that failed left its kept file
    // unclaimed. Others may wait for theirs: the copy workers place many
    // copies at once, each kept before it was handed to them.
    DropUnclaimed(path);
    std::string kept;
    try {
        if (keeper_) kept = keeper_->Keep(path);
        unclaimed_[path] = kept;
        // Its intent came first (a named temporary is told before it is
        // made): recorded again, now that undo can find the file it replaces.
        if (auto it = unkept_intents_.find(path); it != unkept_intents_.end() && keeper_) {
            const std::string temporary = it->second;
            RecordIntent(path, temporary, kept, false);
        }
    } catch (...) {
        if (keeper_ && !kept.empty()) keeper_->Discard(kept);
        kept.clear();
    }
    Event(false);
    return kept;
}

void RunListener::RecordIntent(const std::string& target, const std::string& temporary,
                               const std::string& kept, bool keep_follows, const Seen* seen) {
    // What stands at the target now (a link to keep it changes its change
    // time, not its device and inode): undo tells by it whether the file it
    // finds there is the one that stood there before. A copier tells what
    // it saw right before the intent; anything else is looked at here.
    int error = 0;
    std::string stood;
    if (seen) {
        error = seen->present ? 0 : ENOENT;
        if (seen->present) stood = seen->identity;
    } else {
        struct stat st {};
        error = LstatAnyLength(target, st);
        if (error == 0) stood = FileIdentityOf(st);
    }
    Change& change = Fresh(ChangeKind::kPlacing);
    change.path = target;
    change.source = temporary;
    if (error == 0)
        change.stood = std::move(stood);
    else if (error == ENOENT)
        change.stood = std::string();
    // A target that cannot be looked at has nothing recorded of it: undo
    // then leaves what it finds there alone.
    change.replaced = error != ENOENT;
    change.kept = kept;
    // A copy: what it is made of, and, once finished, who it is.
    if (auto it = identified_.find(target); it != identified_.end()) {
        change.from = it->second.source;
        change.source_identity = it->second.identity;
    }
    if (auto it = ready_.find(target); it != ready_.end()) change.identity = it->second;
    if (!temporary.empty())
        named_intents_[target] = temporary;
    else
        named_intents_.erase(target);
    if (keep_follows && keeper_ && change.replaced && kept.empty())
        unkept_intents_[target] = temporary;
    else
        unkept_intents_.erase(target);
    log_.Record(change);
}

void RunListener::Settled(const std::string& path) noexcept {
    unkept_intents_.erase(path);
    named_intents_.erase(path);
    ready_.erase(path);
}

void RunListener::OnFileCopied(const std::string& source, const std::string& target, uint64_t bytes,
                               bool replaced, const std::string& kept) {
    Event(true);
    Settled(target);
    try {
        Claim(target, kept);
        Change& change = Fresh(ChangeKind::kCopy);
        change.source = source;
        change.path = target;
        change.bytes = bytes;
        change.replaced = replaced;
        change.kept = kept;
        NoteWritten(change);
        // A later run that finds the source so, and the target as written,
        // need not copy it again.
        if (auto it = identified_.find(target); it != identified_.end()) {
            if (keeper_) change.source_identity = std::move(it->second.identity);
            identified_.erase(it);
        }
        if (keeper_ && replaced && kept.empty()) ++not_kept_;
        log_.Record(change);
    } catch (...) {
    }
    copied_ += bytes;
    if (bar_) Progress(copied_);
    Event(false);
}

void RunListener::OnFileCreated(const std::string& path, uint64_t bytes) {
    Event(true);
    Settled(path);
    try {
        Change& change = Fresh(ChangeKind::kCreate);
        change.path = path;
        change.bytes = bytes;
        NoteWritten(change);
        log_.Record(change);
    } catch (...) {
    }
    Event(false);
}

void RunListener::OnDirectoryCreated(const std::string& path) {
    Event(true);
    making_.erase(path);
    if (path != made_for_journal_) log_.AddDirectory(path);
    Event(false);
}

void RunListener::OnFileModeChanging(const std::string& path, uint32_t old_mode,
                                     uint32_t new_mode) {
    Event(true);
    try {
        Change& change = Fresh(ChangeKind::kMode);
        change.path = path;
        change.old_mode = old_mode;
        change.new_mode = new_mode;
        log_.Record(change);
        mode_changing_ = path;
    } catch (...) {
        mode_changing_.clear();
    }
    Event(false);
}

void RunListener::OnFileModeChanged(const std::string& path, uint32_t old_mode, uint32_t new_mode) {
    Event(true);
    // Recorded already, as it was about to be made.
    if (path == mode_changing_) {
        mode_changing_.clear();
        return Event(false);
    }
    try {
        Change& change = Fresh(ChangeKind::kMode);
        change.path = path;
        change.old_mode = old_mode;
        change.new_mode = new_mode;
        log_.Record(change);
    } catch (...) {
    }
    Event(false);
}

void RunListener::OnProfileSaved(const std::string& file, bool replaced, const std::string& kept) {
    Event(true);
    Settled(file);
    try {
        Claim(file, kept);
        Change& change = Fresh(ChangeKind::kProfileSave);
        change.path = file;
        change.replaced = replaced;
        change.kept = kept;
        if (!saved_.insert(file).second && keeper_) {
            keeper_->Discard(kept);
            change.kept.clear();
        } else if (keeper_ && replaced && kept.empty()) {
            ++not_kept_;
        }
        NoteWritten(change);
        save_ = log_.Record(change);
    } catch (...) {
    }
    Event(false);
}

void RunListener::OnProfileEntryWritten(const std::string& file, const std::string& group,
                                        const std::string& key,
                                        const std::optional<std::string>& old_value,
                                        const std::string& new_value) {
    Event(true);
    log_.AddProfileEntry(file, group, key, old_value, new_value, save_);
    Event(false);
}

void RunListener::OnFileCounted(const std::string&, uint64_t bytes) {
    Event(true);
    counted_bytes_ += bytes;
    ++counted_files_;
    Event(false);
}

void RunListener::OnFilePlacing(const std::string& target, const std::string& temporary) {
    Event(true);
    try {
        // Kept first, where the runtime tells OnFileReplacing before the
        // intent; otherwise the keeping follows, and the intent with it.
        const auto it = unclaimed_.find(target);
        RecordIntent(target, temporary, it != unclaimed_.end() ? it->second : std::string(), true);
    } catch (...) {
    }
    Event(false);
}

void RunListener::OnCopyPlacing(const std::string& target, const std::string& temporary,
                                bool present, const WrittenIdentity& stood) {
    Event(true);
    try {
        Seen seen;
        seen.present = present;
        if (present) seen.identity = WrittenIdentityText(stood);
        const auto it = unclaimed_.find(target);
        RecordIntent(target, temporary, it != unclaimed_.end() ? it->second : std::string(), true,
                     &seen);
    } catch (...) {
    }
    Event(false);
}

bool RunListener::IsPlacingRecorded(const std::string&) {
    return log_.journal_error() == 0;
}

void RunListener::OnDirectoryCreating(const std::string& path) {
    Event(true);
    try {
        if (path != made_for_journal_) {
            Change& change = Fresh(ChangeKind::kMaking);
            change.path = path;
            log_.Record(change);
            making_.insert(path);
        }
    } catch (...) {
    }
    Event(false);
}

void RunListener::OnFileNotCopied(const std::string& source, const std::string& target,
                                  uint64_t bytes, int error) {
    NotCopied(source, target, bytes, error, true);
}

void RunListener::NotCopied(const std::string& source, const std::string& target, uint64_t bytes,
                            int error, bool count) {
    Event(true);
    Settled(target);
    identified_.erase(target);
    try {
        if (count) Failed(target, source, bytes, error);
        // The journal's intent for it is settled: nothing was placed.
        Change& change = Fresh(ChangeKind::kNotPlaced);
        change.path = target;
        log_.Record(change);
    } catch (...) {
    }
    DropUnclaimed(target);
    Event(false);
}

void RunListener::OnSourceIdentified(const std::string& source, const std::string& target,
                                     const SourceIdentity& identity) {
    // Only a journal keeps it.
    if (!keeper_) return;
    try {
        identified_[target] = Identified{source, SourceIdentityText(identity)};
    } catch (...) {
        identified_.erase(target);
    }
}

bool RunListener::IsAlreadyPlaced(const std::string& source, const std::string& target,
                                  const SourceIdentity& identity) {
    try {
        return placed_ && placed_->StillPlaced(source, target, identity);
    } catch (...) {
        return false;  // in doubt, copy
    }
}

bool RunListener::IsAlreadyWritten(const std::string& file, const std::string& group,
                                   const std::string& key, const std::string& current) {
    try {
        return placed_ && placed_->StillWritten(file, group, key, current);
    } catch (...) {
        return false;  // in doubt, write
    }
}

void RunListener::OnFileSkipped(const std::string& source, const std::string& target,
                                const std::string& reason) {
    Event(true);
    // No copy will follow to use up the identity.
    identified_.erase(target);
    try {
        skipped_.push_back(Skipped{target, source, reason});
    } catch (...) {
    }
    Event(false);
}

// A directory's intent settled with nothing made by the run: where it
// failed, or where someone else had made it first.
void RunListener::SettleMaking(const std::string& path) {
    if (!making_.erase(path)) return;
    Change& change = Fresh(ChangeKind::kNotPlaced);
    change.path = path;
    log_.Record(change);
}

void RunListener::OnDirectoryNotCreated(const std::string& path, int error) {
    Event(true);
    try {
        if (dirs_not_made_.insert(path).second) Failed(path, {}, 0, error);
        SettleMaking(path);
    } catch (...) {
    }
    Event(false);
}

void RunListener::OnDirectoryFound(const std::string& path) {
    Event(true);
    try {
        SettleMaking(path);
    } catch (...) {
    }
    Event(false);
}

void RunListener::OnNotTransferred(const std::string& path, const std::string& target, int error,
                                   const std::string& reason) {
    Event(true);
    try {
        if (!IsStopRequested() && not_read_.insert(path).second) {
            NotPlaced item;
            item.path = target.empty() ? path : target;
            if (item.path != path) item.source = path;
            item.error = error;
            item.reason = reason;
            item.from_source = true;
            not_placed_.push_back(std::move(item));
        }
    } catch (...) {
    }
    Event(false);
}

void RunListener::OnProfileNotSaved(const std::string& file, int error) {
    // Each task that writes the profile may be refused; one item says so.
    bool first = true;
    try {
        first = not_saved_.insert(file).second;
    } catch (...) {
    }
    NotCopied({}, file, 0, error, first);
}

void RunListener::OnFileNotCreated(const std::string& path, int error) {
    OnFileNotCopied({}, path, 0, error);
}

std::string RunListener::OnFileRemoving(const std::string& path) {
    Event(true);
    std::string kept;
    try {
        if (keeper_) kept = keeper_->Keep(path);
        // Recorded as an intent: a run killed right after the removal
        // leaves undo the kept file to put back.
        RecordIntent(path, std::string(), kept, false);
    } catch (...) {
    }
    Event(false);
    return kept;
}

// Follows OnFileRemoving, whose recorded intent this completes. The kept path comes back through
// the runtime.
void RunListener::OnFileRemoved(const std::string& path, const std::string& kept) {
    Event(true);
    try {
        Change& change = Fresh(ChangeKind::kRemove);
        change.path = path;
        change.kept = kept;
        log_.Record(change);
    } catch (...) {
    }
    Event(false);
}

}  // namespace tammig
