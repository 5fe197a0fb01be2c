// Dir: the listing of one directory.
//
// Entries come in byte order of their names, so that every run over the same
// tree does the same thing; "." and ".." are never listed. Only regular files
// and directories are listed: devices, pipes and sockets are not, and neither
// are symbolic links to directories (a walk never leaves its tree through a
// link, nor loops) or dangling links. A symbolic link to a file is listed as
// a file. A directory that cannot be read lists nothing.
#ifndef TAM_PLATFORM_DIR_H
#define TAM_PLATFORM_DIR_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dir_entry.h"
#include "platform/export.h"

class TAM_PLATFORM_API Dir {
public:
    // Lists rDir, keeping the entries whose kind is in nKindMask
    // (FSYS_KIND_FILE, FSYS_KIND_DIR or both).
    Dir(const DirEntry& rDir, DirEntryKind nKindMask);

    uint32_t Count(bool bUpdated = true) const;
    // The full path of entry nIndex; "." past the end.
    DirEntry operator[](uint32_t nIndex) const;
    // The kind of entry nIndex as the listing saw it.
    DirEntryKind GetKind(uint32_t nIndex) const;

private:
    struct Item {
        std::string aName;
        DirEntryKind eKind;
    };
    DirEntry aDir;
    std::vector<Item> aItems;
};

#endif
