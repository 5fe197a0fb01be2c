// FileStat: the status of one directory entry, taken when it is constructed
// (symbolic links followed).
#ifndef TAM_PLATFORM_FILE_STAT_H
#define TAM_PLATFORM_FILE_STAT_H

#include <cstdint>

#include "platform/datetime.h"
#include "platform/dir_entry.h"
#include "platform/export.h"

class TAM_PLATFORM_API FileStat {
public:
    // A path that cannot be queried gives kind FSYS_KIND_NONE, size 0 and
    // the error in GetError().
    explicit FileStat(const DirEntry& rEntry, FSysAccess nAccess = 1);

    DirEntryKind GetKind() const { return eKind; }
    bool IsKind(DirEntryKind e) const { return (eKind & e) != 0; }
    // The size modulo 2^32, as the callers count bytes in 32 bits.
    uint32_t GetSize() const { return static_cast<uint32_t>(nSize); }
    uint64_t GetSize64() const { return nSize; }
    // Modification date and time, in local time.
    const Date& DateModified() const { return aDateModified; }
    const Time& TimeModified() const { return aTimeModified; }
    FSysError GetError() const { return nError; }

    // Read-only here means: no write permission for anybody. A symbolic link
    // has no flag of its own and is never followed: it reads as writable, and
    // setting or clearing the flag leaves it and its target alone.
    static bool HasReadOnlyFlag() { return true; }
    static bool GetReadOnlyFlag(const DirEntry& rEntry);
    // Clearing gives the owner write permission; setting takes every write
    // permission away. 0 on success (also for an entry that does not exist
    // when bRO is false). A change of mode is told to the ChangeListener.
    static FSysError SetReadOnlyFlag(const DirEntry& rEntry, bool bRO = true);

private:
    DirEntryKind eKind = FSYS_KIND_NONE;
    uint64_t nSize = 0;
    Date aDateModified{1, 1, 1970};
    Time aTimeModified{0, 0};
    FSysError nError = FSYS_ERR_OK;
};

#endif
