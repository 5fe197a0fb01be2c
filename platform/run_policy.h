// The run's policy: which installations a migration works on, whether the
// process may give files away (it runs as root), and the modes a host may
// switch on. Process-wide, set before the run's first change.
//
// Privileged runs. Where the process may change owners (effective uid 0, or
// the CAP_CHOWN capability) and the installations are set, the runtime
// works for the target installation's owner, so that a setup program run as
// root neither hands the user root's files nor follows links the user
// controls:
//   - what the migration creates in the target (copies, directories, new
//     profiles, storage files) gets the target owner, set on a copy before
//     it gets its name, its mode after that;
//   - a file that replaces an existing one keeps that one's owner and group;
//   - no symbolic link inside the target is followed or replaced: a target
//     path whose directories below the target root, or whose final name, is
//     a link is not written (a copy is told as not copied, a profile as not
//     saved, a directory as not created, all with ELOOP);
//   - a copy's source is read only when the opened file lies inside the
//     source installation (links that lead out are skipped).
// The target owner is the owner of <target>/user where it exists, else of
// <target> (else of its nearest existing ancestor). Without privilege none
// of this changes anything.
//
// Whatever the privilege, a copy whose owner or group is not its source's
// loses the setuid and setgid bits, as cp does.
#ifndef TAM_PLATFORM_RUN_POLICY_H
#define TAM_PLATFORM_RUN_POLICY_H

#include <sys/types.h>

#include <string>

#include "platform/export.h"

// Sets the run's installations (absolute or relative to the working
// directory; empty: none) and decides the privilege and the target owner
// from them, now.
TAM_PLATFORM_API void SetRunInstallations(const std::string& rSource, const std::string& rTarget);
// Forgets the installations: nothing is guarded any more.
TAM_PLATFORM_API void ClearRunInstallations();
// True while installations are set and the process may change owners.
TAM_PLATFORM_API bool IsPrivilegedRun();
// The target owner while IsPrivilegedRun(); false otherwise.
TAM_PLATFORM_API bool GetTargetOwner(uid_t& rUid, gid_t& rGid);

// What-if mode. While it is on, FileCopier, Config saves, DirEntry::MakeDir
// and DirEntry::Kill, FileStat::SetReadOnlyFlag and the storage library's
// creates change nothing on disk; each tells the listener what it would do,
// with the events a real run tells (a copy: one OnCopyProgress of the whole
// size and OnFileCopied; a save: OnProfileSaved and its entries; and so on),
// except OnFilePlacing and OnFileReplacing, since nothing is placed and
// nothing needs keeping. What would not work is told as it would fail:
// a missing or unreadable source, a directory that cannot be written
// (checked with the process's rights), a link the policy refuses. What the
// run would have made (files with their sizes and modes, directories, mode
// changes, removals) is kept in an overlay that the run's later checks see:
// DirEntry::Exists, FileStat, FileStat::GetReadOnlyFlag, MakeDir and
// MakeShortName, so later steps choose as a real run would. A listener asks
// IsWhatIfMode() to tell the two kinds of run apart. Switching the mode
// (on or off) forgets the overlay.
TAM_PLATFORM_API void SetWhatIfMode(bool bOn);
TAM_PLATFORM_API bool IsWhatIfMode();

// Skip mode. While it is on, FileCopier asks the listener, before it copies
// a file, whether the target still holds what an earlier run placed there
// from this unchanged source (ChangeListener::IsAlreadyPlaced); when it
// does, nothing is copied and the copy is told as OnFileSkipped with the
// reason "already placed". Off, no listener is asked.
TAM_PLATFORM_API void SetSkipPlacedMode(bool bOn);
TAM_PLATFORM_API bool IsSkipPlacedMode();

// Sets the installations for the life of the object and restores the
// previous ones afterwards (a run inside a run keeps the outer one's).
class TAM_PLATFORM_API RunInstallations {
public:
    RunInstallations(const std::string& rSource, const std::string& rTarget);
    ~RunInstallations();
    RunInstallations(const RunInstallations&) = delete;
    RunInstallations& operator=(const RunInstallations&) = delete;

private:
    bool bOuter;
};

#endif
