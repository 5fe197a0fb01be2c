// SPDX-License-Identifier: Apache-2.0
// FileStat: the status of one directory entry, taken when it is constructed
// (symbolic links followed): one system call, relative to the innermost
// held directory when the entry is in it (see Dir). In what-if mode an
// entry of a listed directory is looked at once while the mode is on, and
// later statuses of it are the one taken then.
#ifndef TAM_PLATFORM_FILE_STAT_H
#define TAM_PLATFORM_FILE_STAT_H

#include <cstdint>
#include <optional>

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
    // Modification date and time, in local time as TZ sets it when one of
    // them is first asked for; a status that is never asked for its date
    // costs no time zone lookup.
    const Date& DateModified() const;
    const Time& TimeModified() const;
    FSysError GetError() const { return nError; }

    // What an entry itself is, a symbolic link not followed: for a task
    // that must tell a link from what it leads to before it acts on a name.
    // What a what-if run would have made or removed counts as done (a file,
    // a directory, or nothing). In a privileged run an entry in the target
    // is looked at from the target root, through no link: where a directory
    // on its way is a link, the answer is kLink, as nothing may be done
    // through it. kNone when nothing is there or it cannot be looked at.
    enum class EntryKind { kNone, kFile, kDir, kLink, kOther };
    static EntryKind GetOwnKind(const DirEntry& rEntry);

    // Read-only here means: no write permission for anybody. A symbolic link
    // has no flag of its own and is never followed: it reads as writable, and
    // setting or clearing the flag leaves it and its target alone.
    static bool HasReadOnlyFlag() { return true; }
    static bool GetReadOnlyFlag(const DirEntry& rEntry);
    // Clearing gives the owner write permission; setting takes every write
    // permission away. 0 on success (also for an entry that does not exist
    // when bRO is false). A change of mode is told to the ChangeListener; a
    // change that fails is not (it changes nothing, and the copy or save
    // that follows it tells its own outcome). After a stop request nothing
    // is changed (ECANCELED). Under a privileged run's policy an entry in
    // the target is reached through no link.
    static FSysError SetReadOnlyFlag(const DirEntry& rEntry, bool bRO = true);

private:
    void MakeLocal() const;

    DirEntryKind eKind = FSYS_KIND_NONE;
    uint64_t nSize = 0;
    int64_t nModified = 0;  // seconds since the epoch
    // Made from nModified when first asked for.
    mutable std::optional<Date> aDateModified;
    mutable std::optional<Time> aTimeModified;
    FSysError nError = FSYS_ERR_OK;
};

#endif
