// The directory anchor: the open directory of the listing made last, inside
// the runtime library only (not exported).
//
// A walk lists a directory and then asks about, opens and copies the entries
// it listed. Looking each of them up by its full path makes the kernel walk
// every component again; looking it up relative to the listed directory's
// descriptor costs one component, as du and find do it. Dir hands the
// descriptor of each directory it lists to the anchor, and FileStat,
// FileCopier and DirEntry resolve an entry whose parent is, by its text,
// that directory relative to it (or the directory the copier writes into,
// see TargetDirFd). Any other entry is resolved by its full
// path, so the anchor changes where a lookup starts, never what it finds for
// a directory that stays where it was listed.
//
// One anchor per thread, owned by the Dir that made the last listing: it is
// closed when that Dir goes away or another listing is made, so a walk of any
// size and depth holds at most one descriptor, and none once it is done. The
// copier's target directory is held in the same way while the anchor lives
// (TargetDirFd).
#ifndef TAM_PLATFORM_DIR_ANCHOR_H
#define TAM_PLATFORM_DIR_ANCHOR_H

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_entry.h"

namespace tam_platform {

// Where the system should look a path up: relative to nDirFd (AT_FDCWD for
// the working directory, and then pName is the whole path).
struct ResolvedPath {
    int nDirFd = AT_FDCWD;
    const char* pName = nullptr;  // null: the text holds a NUL and names nothing
};

// What one reading of a directory found, in byte order of the names.
struct Listing {
    struct Entry {
        uint32_t nOffset;  // of the name in aNames, which ends in a NUL there
        uint16_t nLength;
        unsigned char nType;  // the d_type the system gave
    };
    std::string aNames;
    std::vector<Entry> aEntries;
    std::string aProbeName;     // a listed name with an ASCII letter, or empty
    unsigned long nFsType = 0;  // statfs's f_type of its file system; 0 unknown

    // Whether the reading may serve the next listing of the same directory,
    // and the directory's status when it was read.
    bool bReusable = false;
    dev_t nDev = 0;
    ino_t nIno = 0;
    struct timespec aChanged {};
    struct timespec aModified {};

    std::string_view Name(const Entry& r) const { return {aNames.data() + r.nOffset, r.nLength}; }
    const char* CName(const Entry& r) const { return aNames.data() + r.nOffset; }
};

// rEntry relative to the anchor when its parent is the anchored directory,
// otherwise by its full text. pName points into rEntry's text.
ResolvedPath Resolve(const DirEntry& rEntry);

// The anchored directory's descriptor when its text is rDir's, else -1.
int AnchorFdFor(const std::string& rDir);

// Makes nFd (an open directory, now the anchor's) the anchor for the
// absolute path rDir, with what was read from it; a relative path is not
// anchored (the working directory may change), and nFd is closed. Returns
// the anchor's ticket for ReleaseAnchor (0: nothing anchored).
uint64_t SetAnchor(int nFd, const std::string& rDir, std::shared_ptr<const Listing> pListing);
// The anchored directory's last reading when it may serve again: the
// directory has not changed since. Null otherwise.
std::shared_ptr<const Listing> ReusableListing(int nFd);
// Drops the anchor if it is still the one that nTicket was given for.
void ReleaseAnchor(uint64_t nTicket);
// A name listed in the anchored directory that has an ASCII letter, or
// empty: DirEntry asks with it whether the directory tells names apart by
// case.
const std::string& AnchorProbeName();
// The type of the anchored directory's file system (statfs's f_type), 0
// when unknown.
unsigned long AnchorFileSystemType();

// Forgets the anchor and the copier's target directory: after the runtime
// removed a directory, a name could come back as another directory.
void DropAnchors();

// A descriptor of the directory rDir for creating files in it; -1 with errno
// set when it cannot be opened. While an anchor lives the descriptor is held
// for the next copies into the same directory, and entries in it are looked
// up relative to it, like those of the anchor; otherwise it is put into
// rOwned, which the caller closes. A held directory that was removed since
// answers ENOENT; DropTargetDir lets the caller open the path afresh.
int TargetDirFd(const std::string& rDir, int& rOwned);
void DropTargetDir();

}  // namespace tam_platform

#endif
