// Dir: the listing of one directory.
//
// Entries come in byte order of their names, so that every run over the same
// tree does the same thing; "." and ".." are never listed. Only regular files
// and directories are listed: devices, pipes and sockets are not, and neither
// are symbolic links to directories (a walk never leaves its tree through a
// link, nor loops) or dangling links. A symbolic link to a file is listed as
// a file. A directory that cannot be read lists nothing.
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
// change since would have moved it), the first reading is used again.
#ifndef TAM_PLATFORM_DIR_H
#define TAM_PLATFORM_DIR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dir_entry.h"
#include "platform/export.h"

namespace tam_platform {
struct Listing;
}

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

private:
    struct Item {
        uint32_t nEntry;  // in the directory's listing
        DirEntryKind eKind;
    };

    DirEntry aDir;
    // What was read from the directory, shared with the next listing of the
    // same directory when it has not changed since.
    std::shared_ptr<const tam_platform::Listing> pListing;
    std::vector<Item> aItems;
    uint64_t nAnchorTicket = 0;  // while it is current, the listed directory stays open
};

#endif
