// SPDX-License-Identifier: Apache-2.0
// Dir: the listing of one directory.
//
// Entries come in byte order of their names, so that every run over the same
// tree does the same thing; "." and ".." are never listed. Only regular files
// and directories are listed: devices, pipes and sockets are not, and neither
// are dangling links, unless FSYS_KIND_OTHER is asked for (dangling links
// never are). A symbolic link to a file is listed as a file. A
// symbolic link to a directory is listed only when FSYS_KIND_DIRLINK is
// asked for, with that kind: a walk that follows one decides on the opened
// directory (Identity, Ancestry) whether it stays in its tree and does not
// loop. A directory that cannot be read lists nothing.
//
// A listed directory stays open while its Dir lives (the innermost 16 of
// the listings that live, per thread): FileStat, FileCopier and DirEntry
// look the entries of the innermost one up relative to it rather than by
// their full paths, the way du and find do, and a subdirectory of it is
// opened relative to it. An entry of that directory is therefore the
// entry of the directory that was listed, even if that directory has since
// been renamed or replaced; every other path is looked up by its text. A
// walk holds at most 16 descriptors however deep it goes, and none when its
// listings are gone.
//
// Listing a directory that is held open once more reads it again, unless it
// visibly has not changed since: on local file systems, when its change
// time is the same and lay in the past when it was first read (so that any
// change since would have moved it), the first reading is used again. In
// what-if mode the first reading of a directory serves every later listing
// of it while the mode is on, held or not, as long as the path names the
// same directory (a dry run predicts from one view of its sources).
#ifndef TAM_PLATFORM_DIR_H
#define TAM_PLATFORM_DIR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dir_entry.h"
#include "platform/export.h"
#include "platform/read_failure.h"

namespace tam_platform {
struct Listing;
}

// What tells one directory from another, whatever path leads to it.
struct DirIdentity {
    uint64_t nDev = 0;
    uint64_t nIno = 0;
    bool operator==(const DirIdentity&) const = default;
    auto operator<=>(const DirIdentity&) const = default;
};

class TAM_PLATFORM_API Dir {
public:
    // Lists rDir, keeping the entries whose kind is in nKindMask
    // (FSYS_KIND_FILE, FSYS_KIND_DIR or both).
    Dir(const DirEntry& rDir, DirEntryKind nKindMask);
    ~Dir();
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    uint32_t Count(bool bUpdated = true) const;
    // The full path of entry nIndex; "." past the end.
    DirEntry operator[](uint32_t nIndex) const;
    // The kind of entry nIndex as the listing saw it.
    DirEntryKind GetKind(uint32_t nIndex) const;
    // Whether entry nIndex is a symbolic link (to what its kind says).
    bool IsLink(uint32_t nIndex) const;
    // For an entry of kind FSYS_KIND_OTHER, what it is: its kind ("a FIFO,
    // not a regular file"), or the errno of following the link (ELOOP for a
    // loop). No failure for any other entry.
    ReadFailure GetOther(uint32_t nIndex) const;
    // 0 when the directory was opened and read; else the errno of opening
    // it (EACCES for one that may not be listed), and the listing is empty.
    int GetError() const { return nError; }

    // The directory as it was opened for the listing; false when it could
    // not be opened.
    bool GetIdentity(DirIdentity& rIdentity) const;
    // The listed directory and every directory above it up to "/",
    // innermost first, found from the opened directory through "..", not
    // from the path's text: a link in the path that changes afterwards does
    // not change the answer. Empty when the directory is not open any more
    // (it is while it is the innermost listing that lives).
    std::vector<DirIdentity> Ancestry() const;
    // The same for the directory a path names now (links followed).
    static std::vector<DirIdentity> Ancestry(const DirEntry& rDir);

private:
    struct Item {
        uint32_t nEntry;  // in the directory's listing
        DirEntryKind eKind;
        bool bLink;
    };
    // What an entry of kind FSYS_KIND_OTHER is; few listings have any.
    struct Other {
        uint32_t nItem;  // in aItems
        uint32_t nMode;  // its file type bits, 0 for a link that cannot be followed
        int nLinkError;  // the errno of following the link
    };

    DirEntry aDir;
    // What was read from the directory, shared with the next listing of the
    // same directory when it has not changed since.
    std::shared_ptr<const tam_platform::Listing> pListing;
    std::vector<Item> aItems;
    std::vector<Other> aOthers;
    int nError = 0;
    uint64_t nAnchorTicket = 0;  // while it is current, the listed directory stays open
    DirIdentity aIdentity;
    bool bOpened = false;
};

#endif
