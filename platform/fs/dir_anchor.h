// SPDX-License-Identifier: Apache-2.0
// The held directories: open directories of the listings that live, inside
// the runtime library only (not exported).
//
// A walk lists a directory and then asks about, opens and copies the entries
// it listed. Looking each of them up by its full path makes the kernel walk
// every component again; looking it up relative to the listed directory's
// descriptor costs one component, as du and find do it. Dir hands the
// descriptor of each directory it lists over to be held while the Dir
// lives, and FileStat, FileCopier and DirEntry resolve an entry whose parent
// is, by its text, the innermost held directory relative to it (or the
// directory the copier writes into, see TargetDirFd). Any other entry is
// resolved by its full path, so holding changes where a lookup starts, never
// what it finds for a directory that stays where it was listed.
//
// Per thread, at most kMaxLevels directories are held, the innermost ones:
// a walk of any size and depth holds that many descriptors at most, and none
// once its listings are gone. The copier's target directory is held while
// any listing lives (TargetDirFd).
#ifndef TAM_PLATFORM_FS_DIR_ANCHOR_H
#define TAM_PLATFORM_FS_DIR_ANCHOR_H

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
    // and the directory's status when it was read (device and inode also
    // when it may not, if bKnown).
    bool bReusable = false;
    bool bKnown = false;
    bool bComplete = true;  // read to its end without an error
    // What-if mode: the number of the record kept of it (fs/source_view.h);
    // 0 for none.
    uint64_t nKept = 0;
    dev_t nDev = 0;
    ino_t nIno = 0;
    struct timespec aChanged {};
    struct timespec aModified {};

    std::string_view Name(const Entry& r) const { return {aNames.data() + r.nOffset, r.nLength}; }
    const char* CName(const Entry& r) const { return aNames.data() + r.nOffset; }
};

// rEntry relative to the innermost held directory when that is its parent,
// or to the copier's target directory, otherwise by its full text. pName
// points into rEntry's text.
ResolvedPath Resolve(const DirEntry& rEntry);

// A held directory whose text is rDir: its descriptor and last reading;
// nFd is -1 when none is.
struct AnchoredDir {
    int nFd = -1;
    const Listing* pListing = nullptr;
};
AnchoredDir FindAnchor(const std::string& rDir);

// Holds nFd (an open directory, now the anchors') for the absolute path
// rDir, with what was read from it, as the innermost held directory; a
// relative path is not held (the working directory may change), and nFd is
// closed. Returns the Dir's ticket for ReleaseAnchor (0: nothing held).
uint64_t SetAnchor(int nFd, const std::string& rDir, std::shared_ptr<const Listing> pListing);
// The held directory nFd's last reading when it may serve again: the
// directory has not changed since. Null otherwise.
std::shared_ptr<const Listing> ReusableListing(int nFd);
// The Dir with nTicket is gone: its directory is closed when no other live
// Dir listed it.
void ReleaseAnchor(uint64_t nTicket);

// Forgets every held directory and the copier's target directory: after the
// runtime removed a directory, a name could come back as another directory.
void DropAnchors();

// A descriptor of the directory rDir for creating files in it; -1 with errno
// set when it cannot be opened. While an anchor lives the descriptor is held
// for the next copies into the same directory, and entries in it are looked
// up relative to it, like those of the anchor; otherwise it is put into
// rOwned, which the caller closes. A held directory that was removed since
// answers ENOENT; DropTargetDir lets the caller open the path afresh.
// With bGuarded the directory is opened as OpenGuardedDir opens it (from the
// target root, no link on the way), and only a descriptor opened so serves.
int TargetDirFd(const std::string& rDir, int& rOwned, bool bGuarded = false);
void DropTargetDir();

// Whether the held directory nFd (a listing's, see FindAnchor and Resolve)
// lies in the source installation of a privileged run, as IsReadableSource
// judges an opened file: asked of the system once per held directory and
// run policy, then remembered while it is held. A name in it, opened
// without following a link, is then a file in the source installation too.
// rInside is the answer; false (and rInside untouched) when nFd is not a
// listing's held directory.
bool IsHeldDirInSource(int nFd, bool& rInside);

// The last reading of the held directory nFd, or null.
const Listing* HeldListing(int nFd);
// The type (d_type) a listing gave the entry aName; DT_UNKNOWN when it
// lists no such name.
unsigned char ListedType(const Listing& rListing, std::string_view aName);
// Whether a file system of this type (statfs's f_type) is a local one whose
// permission bits are what the kernel checks, and whose change times stamp
// every change (ext4, XFS, btrfs, tmpfs, F2FS).
bool IsLocalFileSystem(unsigned long nType);

}  // namespace tam_platform

#endif
