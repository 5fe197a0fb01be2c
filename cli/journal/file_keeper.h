// SPDX-License-Identifier: Apache-2.0
// FileKeeper: keeps the files that a migration is about to replace, so that
// undo can put them back: as hard links in a journal's folder of kept
// files, or as copies where a link is not possible (another file system, a
// file system without links).
#ifndef TAMMIG_CLI_JOURNAL_FILE_KEEPER_H
#define TAMMIG_CLI_JOURNAL_FILE_KEEPER_H

#include <cstdint>
#include <string>

namespace tammig {

// Makes a new entry at `to` that is what `from` is: a regular file with the
// same content, permission bits and times, or a symbolic link to the same
// place. False, with nothing left at `to`, when that cannot be done or
// `from` is something else.
bool CopyEntry(const std::string& from, const std::string& to) noexcept;

class FileKeeper {
public:
    // Kept files go into folder, made (for its owner only) with the first.
    explicit FileKeeper(std::string folder);

    // Keeps the regular file or symbolic link at path under a new name in
    // the folder and returns that name's path; empty when it could not.
    std::string Keep(const std::string& path) noexcept;
    // Removes a kept file that is not needed after all.
    void Discard(const std::string& kept) noexcept;

    // Files that Keep() was asked for and could not keep.
    uint64_t failures() const { return failures_; }

private:
    std::string folder_;
    bool made_ = false;
    uint64_t next_ = 1;
    uint64_t failures_ = 0;
};

}  // namespace tammig

#endif
