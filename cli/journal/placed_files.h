// SPDX-License-Identifier: Apache-2.0
// PlacedFiles: what earlier migrations into a target installation copied
// there, read from their journals, to tell a run that goes on after an
// incomplete or interrupted one which copies it need not make again.
//
// A copy is still in place when its target holds what the journal noted
// right after it (the same identity, or else the same content) and its
// source is the same file, not written since (device, inode, size and
// modification time as noted). So is a copy of a run cut before the copy's
// outcome was recorded, when its intent names the source and the file the
// copy was made in, and the target is still that very file, finished. An entry is
// still written when it holds
// the value the journal noted; so is one a run that was cut short wrote with
// its last save, when the journal ends among that save's entries, or with
// the save's intent, the profile placed: the profile, still as that save
// left it, holds another value than it held before (its kept copy). Journals without the sources'
// identities, changes taken back by undo, and journals that cannot be read give no answer but "copy
// it", so a doubt costs a copy, never a file left stale.
#ifndef TAMMIG_CLI_JOURNAL_PLACED_FILES_H
#define TAMMIG_CLI_JOURNAL_PLACED_FILES_H

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/core/held_root.h"
#include "cli/journal/file_digest.h"

namespace tammig {

class PlacedFiles {
public:
    PlacedFiles() = default;
    // Reads every journal of target, oldest first: a later change of a
    // path replaces what an earlier one noted. Paths absolute.
    static PlacedFiles FromJournals(const std::string& target);

    // True when target was last placed by a copy from source that is still
    // in place, as above; source_identity is the source's identity now (or
    // its SourceIdentityText).
    bool StillPlaced(const std::string& source, const std::string& target,
                     const SourceIdentity& source_identity) const;
    bool StillPlaced(const std::string& source, const std::string& target,
                     const std::string& source_identity) const;
    // True when the entry key of group in the profile file (as the runtime
    // names it) was last written by an earlier run to current, its value
    // now: that run's merge is still there and is not made again.
    bool StillWritten(const std::string& file, const std::string& group, const std::string& key,
                      const std::string& current) const;
    // The copies known, in place or not.
    size_t size() const { return placed_.size(); }
    // The temporaries that intents without an outcome name, relative to the
    // target: what a cut run may have left beside its files.
    const std::vector<std::string>& left_temporaries() const { return left_; }

private:
    // A copy as its journal noted it, its identities in numbers: a rerun
    // of a hundred thousand files keeps one of these for each. An identity
    // in another form than today's (an older journal's) is absent, and
    // never equals one.
    struct Placed {
        std::string source, digest;
        std::optional<SourceIdentity> source_identity, identity;
        DigestKind digest_kind = DigestKind::kXxh128;
        // Known from its intent alone: identity is that of the file the
        // copy was made in, before it was put in place; no digest.
        bool intended = false;
        uint64_t number = 0;  // of its change in its journal
        // While a journal is read: false where its last change of the path
        // left no copy to trust.
        bool trusted = true;
    };
    class Reading;
    // The last save of a run cut short among its entries, or before its
    // save was recorded, once its intent was: the profile, the file it kept
    // before, and what the save left (recorded), or what stood there before
    // it (only intended).
    struct CutSave {
        std::string file, kept, identity, digest;
        DigestKind digest_kind = DigestKind::kXxh128;
        bool replaced = false;
        bool recorded = true;
        std::string stood;
    };
    // Whether the cut save wrote key of group to current.
    bool WrittenByCutSave(const std::string& file, const std::string& group, const std::string& key,
                          const std::string& current) const;

    std::unordered_map<std::string, Placed> placed_;
    std::optional<CutSave> cut_save_;
    mutable std::optional<bool> cut_save_in_place_;  // looked at once
    // file, group and key, joined by NULs, to the value last written; a
    // secret key's value is not read, so it is written again.
    struct Written {
        std::string value;
        uint64_t number = 0;  // of its change in its journal
    };
    std::unordered_map<std::string, Written> written_;
    std::vector<std::string> left_;
    // The target, held: each copy is looked at from it a component at a
    // time without a link (the directories on the way held from one copy
    // to the next), so a path of any length is checked, and none that
    // leads out through a link counts as in place.
    std::string prefix_;  // the target and a slash
    mutable HeldRoot root_;
};

}  // namespace tammig

#endif
