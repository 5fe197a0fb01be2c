#include "cli/run/run_listener.h"

#include "cli/journal/file_digest.h"
#include "cli/journal/file_keeper.h"
#include "cli/run/progress_bar.h"

namespace tammig {

RunListener::RunListener(ChangeLog& log, FileKeeper* keeper) : log_(log), keeper_(keeper) {}

RunListener::~RunListener() {
    DropUnclaimed();
}

void RunListener::set_progress(ProgressBar* bar) {
    bar_ = bar;
    copied_ = 0;
}

// The runtime calls in the middle of its work: nothing may escape.
void RunListener::Progress(uint64_t done) noexcept {
    try {
        bar_->Update(done);
    } catch (...) {
    }
}

void RunListener::Claim(const std::string& kept) {
    if (!kept.empty() && kept == unclaimed_) unclaimed_.clear();
}

void RunListener::DropUnclaimed() noexcept {
    if (keeper_ && !unclaimed_.empty()) keeper_->Discard(unclaimed_);
    unclaimed_.clear();
}

Change& RunListener::Fresh(ChangeKind kind) {
    // Assigned rather than made anew: the texts keep their storage from
    // change to change.
    change_ = Change();
    change_.kind = kind;
    return change_;
}

void RunListener::NoteWritten(Change& change) const {
    if (!keeper_) return;
    change.digest = FileDigest(change.path);
    change.identity = FileIdentity(change.path);
}

void RunListener::OnCopyProgress(uint64_t done, uint64_t) {
    if (bar_) Progress(copied_ + done);
}

std::string RunListener::OnFileReplacing(const std::string& path) {
    // A replacement that failed left its kept file unclaimed.
    DropUnclaimed();
    if (!keeper_) return {};
    try {
        unclaimed_ = keeper_->Keep(path);
    } catch (...) {
        unclaimed_.clear();
    }
    return unclaimed_;
}

void RunListener::OnFileCopied(const std::string& source, const std::string& target, uint64_t bytes,
                               bool replaced, const std::string& kept) {
    try {
        Claim(kept);
        Change& change = Fresh(ChangeKind::kCopy);
        change.source = source;
        change.path = target;
        change.bytes = bytes;
        change.replaced = replaced;
        change.kept = kept;
        NoteWritten(change);
        // A later run that finds the source so, and the target as written,
        // need not copy it again.
        if (keeper_) change.source_identity = SourceIdentity(source);
        if (keeper_ && replaced && kept.empty()) ++not_kept_;
        log_.Record(change);
    } catch (...) {
    }
    copied_ += bytes;
    if (bar_) Progress(copied_);
}

void RunListener::OnFileCreated(const std::string& path, uint64_t bytes) {
    try {
        Change& change = Fresh(ChangeKind::kCreate);
        change.path = path;
        change.bytes = bytes;
        NoteWritten(change);
        log_.Record(change);
    } catch (...) {
    }
}

void RunListener::OnDirectoryCreated(const std::string& path) {
    log_.AddDirectory(path);
}

void RunListener::OnFileModeChanged(const std::string& path, uint32_t old_mode, uint32_t new_mode) {
    try {
        Change& change = Fresh(ChangeKind::kMode);
        change.path = path;
        change.old_mode = old_mode;
        change.new_mode = new_mode;
        log_.Record(change);
    } catch (...) {
    }
}

void RunListener::OnProfileSaved(const std::string& file, bool replaced, const std::string& kept) {
    try {
        Claim(kept);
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
}

void RunListener::OnProfileEntryWritten(const std::string& file, const std::string& group,
                                        const std::string& key,
                                        const std::optional<std::string>& old_value,
                                        const std::string& new_value) {
    log_.AddProfileEntry(file, group, key, old_value, new_value, save_);
}

}  // namespace tammig
