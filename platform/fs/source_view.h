// SPDX-License-Identifier: Apache-2.0
// What a what-if run saw of the directories it listed: their readings and
// the statuses of their entries, kept while the mode is on. Internal to the
// runtime library.
//
// A dry run is a prediction made at one moment. The host calculates, then
// runs Execute in what-if mode, and the execution would ask the disk again
// everything the calculation asked already: every directory read once more,
// every source looked at once more. While the mode is on, the first reading
// of a directory and the first status taken of each of its entries (through
// its held descriptor, links followed) are kept, and every later question
// about them in the mode is answered from what was kept: the execution
// predicts from the view the calculation had. Outside what-if mode nothing
// is kept and nothing answered, so an ordinary run asks the disk as always.
//
// Compact: one record per directory, in blocks of 256 KiB mapped of their
// own. A record holds the directory's names once, each coded against the
// name before it (sorted names share their beginnings), with its type, and
// for each entry the status a source is asked about (kind and permission
// bits, size, inode, modification and change times: 32 bytes; the device
// and the owner are the directory's, and an entry whose differ is not
// kept). A directory's record is let go once a later run (the execution)
// has listed it and is done with it, and a block, given back to the system,
// once all its records are, so what the execution adds to its overlay takes
// the place of what it no longer needs. Dropped with the overlay when the
// mode is switched. Kept and asked on the thread that first kept something
// only.
#ifndef TAM_PLATFORM_FS_SOURCE_VIEW_H
#define TAM_PLATFORM_FS_SOURCE_VIEW_H

#include <sys/stat.h>

#include <memory>
#include <string>

namespace tam_platform {

struct Listing;

// The reading kept for the directory rDir, when what-if mode is on, one is
// kept, and nFd (the directory as opened now) is the directory read then;
// pHeld is the reading the held directories have for nFd, if any (when it
// is the kept one, nothing need be asked of the system). Null otherwise.
std::shared_ptr<const Listing> KeptListing(const std::string& rDir, int nFd, const Listing* pHeld);
// Keeps a complete reading of rDir, which is marked as kept; in what-if
// mode only.
void KeepListing(const std::string& rDir, const std::shared_ptr<Listing>& pListing);

// The kept status of pName, an entry of the held directory nDirFd (links
// followed): the status, or the errno of the look that failed. False when
// none is kept, and always outside what-if mode. Only st_dev, st_ino,
// st_mode, st_uid, st_size, st_mtim and st_ctim are filled in.
bool KeptLook(int nDirFd, const char* pName, struct stat& rSt, int& rError);
// Keeps what a look at pName in the held directory nDirFd found, when the
// directory's reading is kept; in what-if mode only. True when it was kept.
bool KeepLook(int nDirFd, const char* pName, const struct stat& rSt, int nError);

// The last live listing of the held directory read as pListing is gone:
// its record goes too when a run after the one that kept it has used it.
void DoneWithListing(const Listing* pListing);

}  // namespace tam_platform

#endif
