// SPDX-License-Identifier: Apache-2.0
// Undo: takes a migration back, from its journal, change by change in the
// reverse order of the run.
//
// A file the migration added is removed, a file it replaced is put back from
// the journal's kept files (mode restored too), a directory it created is
// removed once empty, and a profile it wrote is put back as it was before
// its first save, or removed when the migration created it. Each step first
// checks that the migration's result is still there, untouched: a file
// changed since (or removed and replaced by something else) is left alone,
// and so is everything the migration did to it before. A profile changed
// since is taken back entry by entry instead: each entry still holding the
// migration's value gets its old value back, or is removed when it had none;
// entries changed since are left alone.
//
// Each step taken back is noted in the journal at once, so an undo that is
// stopped, or that left something alone, can be run again and goes on with
// the rest. When everything is taken back, the journal, its kept files and
// secrets, and the folders made for it are removed: the target installation
// is as it was before the migration.
#ifndef TAMMIG_CLI_UNDO_UNDO_H
#define TAMMIG_CLI_UNDO_UNDO_H

#include <sys/stat.h>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/core/held_root.h"
#include "cli/core/target_lock.h"
#include "cli/core/test_signal.h"
#include "cli/journal/journal.h"
#include "cli/journal/journal_reader.h"

namespace tammig {

struct UndoOptions {
    std::string target;
    std::string journal;   // empty: the newest journal of the target
    bool dry_run = false;  // say what would be done, change nothing
    bool list = false;     // say every step, not only what was left alone
    bool force = false;    // run unlocked on a file system that takes no locks
    bool all = false;      // every journal of the target, newest first (see UndoAll)
};

// One step of an undo, as said: what was done ("removed", "left alone", ...)
// and to what.
struct UndoStep {
    std::string action;
    std::string what;
};

class Undo {
public:
    // Locks the target (see TargetLock), then finds and reads the journal.
    // Throws CommandError: kExitBadArguments for a target that is no
    // directory or a journal named that cannot be read, kExitBusy when
    // another run holds the target, kExitFailed for a journal that cannot
    // be read. A target without a journal is nothing to undo.
    explicit Undo(const UndoOptions& options);
    // The undo of the next older journal (options.journal) after newer has
    // run, under newer's lock, which must outlive this one. A dry run goes
    // on from what newer would have done: what it would have removed is
    // gone and what it would have put back is as the older migration left
    // it, so the chain predicts what undoing them all in a row does.
    Undo(const UndoOptions& options, const Undo& newer);

    // Takes the migration back, or with dry_run says what it would do, one
    // line per step on out, and a summary. True when nothing was (or would
    // be) left. Stops between two steps once a stop is requested (see
    // platform/stop_request.h); the journal then notes what was done.
    bool Run(std::ostream& out);

    // The target has no journal: there was nothing to undo.
    bool nothing_to_undo() const { return paths_.journal.empty(); }
    // Run() stopped early on request.
    bool stopped() const { return stopped_; }
    const std::string& target() const { return target_; }
    const std::vector<UndoStep>& steps() const { return steps_; }
    // The counts of the summary, by name ("removed", "restored", ...).
    std::vector<std::pair<std::string, uint64_t>> counts() const;

    // What was left alone, each with the reason; for the closing message.
    const std::vector<std::string>& left() const { return left_; }
    const std::string& journal() const { return paths_.journal; }

private:
    // Reads the journal and what its steps need known beforehand.
    void Load(const std::string& journal);

    // kUnseen: it could not be looked at (look_error_ says why).
    enum class Seen { kMissing, kAsLeft, kChanged, kUnseen };
    enum class Virtual { kGone, kRestored };
    enum class ProfileWay { kUndecided, kWhole, kEntries, kDone };
    struct Profile {
        size_t first = 0, last = 0;     // its first and last save, as indexes
        std::vector<uint64_t> numbers;  // its saves and entries
        ProfileWay way = ProfileWay::kUndecided;
    };
    using EntryId = std::tuple<std::string, std::string, std::string>;

    void UndoFile(const Change& change);
    void UndoMode(const Change& change);
    void UndoDirectory(const Change& change);
    void UndoProfileChange(const Change& change);
    void DecideProfile(const std::string& file, Profile& profile);
    void UndoEntry(const Change& change);
    // An intent to place a file with no outcome in the journal: the run
    // died in between, and the disk tells what it left.
    void SettleIntent(const Change& change);
    // A directory the run was about to make, with no outcome: removed when
    // it was made and is empty.
    void SettleMaking(const Change& change);
    void UndoRemoval(const Change& change);
    // Puts the file change.kept holds back at change.path, and says so as
    // shown; or leaves it alone, saying why.
    void Restore(const Change& change, const std::string& shown);
    void RemoveJournal();
    // Removes the folders made for journal, as its first line names them
    // (made), and then the journal, moved out of them first.
    void RemoveMade(const std::string& journal, const std::vector<std::string>& made);
    // Finishes what an undo cut short left of the journals it took back.
    void FinishParked();

    // A dry run notes what a step would have done, for the steps after;
    // for a file put back, from is the kept file it would hold then.
    void Imagine(const std::string& path, Virtual state, const std::string& from = {});
    // Whether path is as the change that wrote it left it.
    Seen Look(const std::string& path, const Change& written);
    // Leaves path alone for the error look_error_.
    void Unseen(const std::string& path);
    bool Inside(const std::string& path) const;
    // path relative to the target; empty for one outside it.
    std::string_view Rel(const std::string& path) const;
    // Why a change is not to be acted on: a path of it that is not plain,
    // or lies where no path of its kind may; empty when it may.
    std::string Refusal(const Change& change) const;
    // The calls on a path inside the target, through root_: 0 or the errno.
    int Stat(const std::string& path, struct stat& st);
    bool Present(const std::string& path);
    int Remove(const std::string& path);  // 0 also for nothing there
    bool PutBack(const std::string& kept, const std::string& path, std::string& why);
    int CopyBack(const std::string& kept, const std::string& path);
    // Removes the directory change made once it is empty, saying so with note.
    void TakeBackDirectory(const Change& change, const std::string& note);
    std::optional<std::string> CurrentValue(const Change& entry) const;
    void Done(uint64_t number);
    // Appends a line to the journal; a line lost is told by the steps after.
    void Note(const std::string& line);
    // Whether an undo cut short put the kept file of the change numbered
    // number back already; and the step for it then.
    bool RestoredBefore(uint64_t number, const std::string& kept);
    // A closing step, and a point a test may stop undo at, before or after.
    void Point(const std::function<void()>& act);
    void SayRestoredBefore(const Change& change, const std::string& shown);
    void Say(const char* done, const char* would, const std::string& what);
    void Leave(const std::string& path, const std::string& what, const std::string& why);
    std::string Shown(const std::string& path) const;
    std::string EntryText(const Change& entry, bool with_old) const;

    UndoOptions options_;
    std::string target_;  // canonical
    TargetLock lock_;     // held for the whole undo
    HeldRoot root_;       // the target, every path of the journal reached from it
    int look_error_ = 0;  // why Look() could not look
    // A test build stops undo at a step: taken and not yet noted, or noted.
    TestSignal test_signal_;
    bool stopped_ = false;
    bool said_any_ = false;  // a step was printed
    std::vector<UndoStep> steps_;
    std::set<uint64_t> settled_;       // intents whose outcome the journal has
    std::vector<std::string> parked_;  // journals an undo cut short left
    JournalPaths paths_;
    JournalContents contents_;
    bool newer_ = false;  // a later migration has a journal too

    std::ostream* out_ = nullptr;
    int journal_fd_ = -1;  // for the notes of what was taken back
    std::vector<std::string> left_;
    std::set<std::string> left_paths_;
    // A dry run's idea of what the steps before would have done; empty
    // otherwise, as the disk then tells.
    std::map<std::string, Virtual> virtual_;
    std::map<std::string, std::string> restored_from_;  // a path put back: the kept file
    std::map<EntryId, std::optional<std::string>> virtual_entries_;
    std::map<uint64_t, std::string> save_file_;  // save number to profile
    std::map<std::string, Profile> profiles_;
    bool entry_by_entry_ = false;  // a profile was taken back entry by entry
    struct Counts {
        uint64_t removed = 0, restored = 0, modes = 0, directories = 0, profiles = 0, entries = 0;
    } counts_;
};

}  // namespace tammig

#endif
