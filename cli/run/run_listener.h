// SPDX-License-Identifier: Apache-2.0
// RunListener: the runtime's reports during a migration, passed on to the
// change log and, while the migration runs, to the progress bar.
//
// With a FileKeeper the log is a journal: every file about to be replaced is
// kept first, and every file written is noted with its identity (a
// profile and a new storage file with their digest too; a copy with its
// source's identity instead), so that undo can tell whether it is still as
// the migration left it. A
// profile is kept only before its first save of the run: its later versions
// are the run's own, and its entries say what each save changed (a later
// version may hold a secret value, which belongs in the journal's secrets
// file only).
#ifndef TAMMIG_CLI_RUN_RUN_LISTENER_H
#define TAMMIG_CLI_RUN_RUN_LISTENER_H

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/core/test_signal.h"
#include "cli/journal/change_log.h"
#include "cli/journal/file_digest.h"
#include "platform/change_listener.h"

namespace tammig {

class FileKeeper;
class PlacedFiles;
class ProgressBar;

// What a run tried to place and could not, or could not read.
struct NotPlaced {
    std::string path;          // the target: file, directory or profile
    std::string source;        // the file it was to be copied from; empty when written
    uint64_t bytes = 0;        // the source's size; 0 for a directory or a profile
    int error = 0;             // the errno of the step that failed; 0 when none did
    std::string reason;        // the reason in words, when the runtime gave one
    bool from_source = false;  // what failed is source: it could not be read
};

// What a run left out on purpose, or for want of a source.
struct Skipped {
    std::string path;  // the target
    std::string source;
    std::string reason;  // in words, from the runtime
};

class RunListener : public ChangeListener {
public:
    // keeper null: a log that is not kept, with no undo to prepare for.
    RunListener(ChangeLog& log, FileKeeper* keeper);
    // Discards a kept file whose replacement never came.
    ~RunListener() override;
    RunListener(const RunListener&) = delete;
    RunListener& operator=(const RunListener&) = delete;

    // A directory that the run has made already, for its journal: the
    // runtime's report of it is no change of its own (a dry run, which
    // makes no journal, hears of it from the runtime all the same).
    void set_made_for_journal(const std::string& path) { made_for_journal_ = path; }
    // The bar to draw on while the migration runs; null for none.
    void set_progress(ProgressBar* bar);
    // What earlier runs placed and that need not be copied again while it
    // is still in place; null: copy everything.
    void set_placed(const PlacedFiles* placed) { placed_ = placed; }
    // Replaced files that the journal could not keep: undo cannot restore them.
    uint64_t not_kept() const { return not_kept_; }
    // A line of the journal could not be written, and the run was stopped
    // at once; ChangeLog::journal_error() says why.
    bool journal_failed() const { return journal_failed_; }
    // Discards the kept files whose replacements never came; for the end of
    // a run.
    void DropUnclaimed() noexcept;

    // The true total of the calculation: the 64-bit sizes of the files
    // counted, and how many were told; 0 files when the runtime told none.
    uint64_t counted_bytes() const { return counted_bytes_; }
    uint64_t counted_files() const { return counted_files_; }
    // Bytes of the copies completed.
    uint64_t copied_bytes() const { return copied_; }
    // Placements that failed, and those left out; a failure reported after
    // a stop was requested is the stop's refusal, not a failure, and is
    // not among them.
    const std::vector<NotPlaced>& not_placed() const { return not_placed_; }
    const std::vector<Skipped>& skipped() const { return skipped_; }

    void OnCopyProgress(uint64_t done, uint64_t total) override;
    std::string OnFileReplacing(const std::string& path) override;
    void OnFileCopied(const std::string& source, const std::string& target, uint64_t bytes,
                      bool replaced, const std::string& kept) override;
    void OnFileCreated(const std::string& path, uint64_t bytes) override;
    void OnDirectoryCreated(const std::string& path) override;
    // With a journal the change is recorded as it is about to be made (undo
    // finds the mode as it was when it was not); in a dry run, which is not
    // told of it before, once it is made.
    void OnFileModeChanging(const std::string& path, uint32_t old_mode, uint32_t new_mode) override;
    void OnFileModeChanged(const std::string& path, uint32_t old_mode, uint32_t new_mode) override;
    void OnProfileSaved(const std::string& file, bool replaced, const std::string& kept) override;
    void OnProfileEntryWritten(const std::string& file, const std::string& group,
                               const std::string& key, const std::optional<std::string>& old_value,
                               const std::string& new_value) override;
    void OnFileCounted(const std::string& path, uint64_t bytes) override;
    void OnFileNotCopied(const std::string& source, const std::string& target, uint64_t bytes,
                         int error) override;
    void OnSourceIdentified(const std::string& source, const std::string& target,
                            const SourceIdentity& identity) override;
    // Answered from set_placed(); false without it.
    bool IsAlreadyPlaced(const std::string& source, const std::string& target,
                         const SourceIdentity& identity) override;
    bool IsAlreadyWritten(const std::string& file, const std::string& group, const std::string& key,
                          const std::string& current) override;
    void OnFileSkipped(const std::string& source, const std::string& target,
                       const std::string& reason) override;
    // One item for each thing that could not be read, however many tasks
    // were to read it.
    void OnNotTransferred(const std::string& path, const std::string& target, int error,
                          const std::string& reason) override;
    void OnDirectoryNotCreated(const std::string& path, int error) override;
    // Its intent settled as not made: undo leaves it where it is.
    void OnDirectoryFound(const std::string& path) override;
    void OnProfileNotSaved(const std::string& file, int error) override;
    void OnFileNotCreated(const std::string& path, int error) override;
    void OnFilePlacing(const std::string& target, const std::string& temporary) override;
    // A copy's intent, with what stood at its target as the copier saw it.
    void OnCopyPlacing(const std::string& target, const std::string& temporary, bool present,
                       const WrittenIdentity& stood) override;
    // False once a line of the journal could not be written.
    bool IsPlacingRecorded(const std::string& target) override;
    std::string OnFileRemoving(const std::string& path) override;
    void OnDirectoryCreating(const std::string& path) override;
    void OnFileRemoved(const std::string& path, const std::string& kept) override;
    // The copy workers' batches: their intents are written in one write.
    void OnCopyBatch() override;
    bool OnCopyBatchReady() override;
    // With a journal, each copy is noted by its identity as it was placed.
    void OnCopyPlaced(const std::string& target, const WrittenIdentity& identity) override;
    // With a journal, who the copy's own file is goes into its intent (a
    // named temporary's intent, recorded before the file was made, is
    // recorded again with it), with its source and the source's identity:
    // a run cut before the outcome leaves a copy a rerun and undo can tell
    // as the run's own.
    void OnCopyReady(const std::string& target, const WrittenIdentity& identity) override;

private:
    // A test build may raise a signal at a chosen event (see TestSignal).
    void Event(bool before) noexcept;
    void Failed(const std::string& path, const std::string& source, uint64_t bytes, int error);
    // A placement that was not made; count: it is an item of not_placed().
    void NotCopied(const std::string& source, const std::string& target, uint64_t bytes, int error,
                   bool count);

    void Progress(uint64_t done) noexcept;
    // The kept file's replacement has come: it is needed.
    void Claim(const std::string& path, const std::string& kept);
    // Discards the file kept of path, whose replacement failed.
    void DropUnclaimed(const std::string& path) noexcept;
    void NoteWritten(Change& change);
    // Records the intent to put a file at target, by way of temporary
    // (empty: none), with what stands there now and kept, where it was
    // kept (empty: not kept, or not yet when keep_follows). seen: what
    // stands there as the runtime just saw it (null: looked at here).
    struct Seen {
        bool present = false;
        std::string identity;  // FileIdentity, when present
    };
    void RecordIntent(const std::string& target, const std::string& temporary,
                      const std::string& kept, bool keep_follows, const Seen* seen = nullptr);
    // The intent for path has its outcome.
    void Settled(const std::string& path) noexcept;
    // The change to fill in for the log, all else cleared.
    Change& Fresh(ChangeKind kind);
    void SettleMaking(const std::string& path);

    ChangeLog& log_;
    FileKeeper* keeper_;
    ProgressBar* bar_ = nullptr;
    const PlacedFiles* placed_ = nullptr;

    // The sources identified, as text, by the target of their copy, until
    // the copy's outcome is told: a set of copies may all be prepared before
    // any is placed.
    struct Identified {
        std::string source, identity;
    };
    std::unordered_map<std::string, Identified> identified_;
    // Finished copies not yet placed, by target: who each is, for its intent.
    std::unordered_map<std::string, std::string> ready_;
    // Intents recorded with a named temporary and no outcome yet, by target.
    std::unordered_map<std::string, std::string> named_intents_;
    // The last copy placed (its target) and what it was on disk then; its
    // OnFileCopied follows at once.
    std::pair<std::string, WrittenIdentity> placed_copy_;

    uint64_t copied_ = 0;  // bytes of the copies completed so far
    // Where each file about to be replaced was kept (empty: not kept), by
    // its path, until its replacement is told.
    std::unordered_map<std::string, std::string> unclaimed_;
    std::set<std::string> saved_;  // profiles saved in this run
    uint64_t save_ = 0;            // the number of the last profile save
    uint64_t not_kept_ = 0;
    uint64_t counted_bytes_ = 0, counted_files_ = 0;
    std::vector<NotPlaced> not_placed_;
    // Directories that could not be made: the copy task asks again for each
    // file that goes into one, and one failure is one item, not many.
    std::set<std::string> dirs_not_made_;
    // What could not be read, and profiles that could not be saved: several
    // tasks read and write the same profile.
    std::set<std::string> not_read_;
    std::set<std::string> not_saved_;
    std::vector<Skipped> skipped_;
    std::string mode_changing_;  // told as about to change its mode, and recorded
    // Intents recorded while the file in the target's place was not yet
    // kept, by target, with their temporaries: when it is kept, the intent
    // is recorded again with where.
    std::unordered_map<std::string, std::string> unkept_intents_;
    std::set<std::string> making_;  // directories whose intent has no outcome yet
    bool journal_failed_ = false;
    TestSignal test_signal_;
    Change change_;  // the one being told, kept for its storage
    std::string made_for_journal_;
};

}  // namespace tammig

#endif
