// SPDX-License-Identifier: Apache-2.0
// The run's policy: which installations a migration works on, and whether
// the runtime works for the target installation's owner (a privileged run).
// The installations and the privilege are switches of the run
// (run_switches.h), set before the run's first change.
//
// Privileged runs. Where the process may change owners (effective uid 0, or
// the CAP_CHOWN capability) when the installations are set, or the host said
// before it gave its privilege up that the run is privileged
// (SetPrivilegedRun), the runtime works for the target installation's owner,
// so that a setup program run as root neither hands the user root's files
// nor follows links the user controls:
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
// <target> (else of its nearest existing ancestor); in a run the host
// handed on, the user the process now is (whom the host became). Without privilege none
// of this changes anything.
//
// Whatever the privilege, a copy whose owner or group is not its source's
// loses the setuid and setgid bits, as cp does.
#ifndef TAM_PLATFORM_RUN_POLICY_H
#define TAM_PLATFORM_RUN_POLICY_H

#include <sys/types.h>

#include "platform/export.h"
#include "platform/run_switches.h"

// The target owner while IsPrivilegedRun(); false otherwise.
TAM_PLATFORM_API bool GetTargetOwner(uid_t& rUid, gid_t& rGid);

// 0 when the process could write into and search the directory nDirFd (an
// O_PATH descriptor will do), else the errno a real run would meet. Through
// a read-only mount the host made for a what-if run (SetReadOnlyTargetMount)
// it answers as a writable mount would.
TAM_PLATFORM_API int MayWriteInto(int nDirFd);

#endif
