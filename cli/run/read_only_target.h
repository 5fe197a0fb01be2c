// SPDX-License-Identifier: Apache-2.0
// The dry run's backstop: the target installation mounted read-only over
// itself, in a mount namespace of the process's own, so that any write the
// runtime's what-if mode missed fails instead of landing. Nothing outside
// the process sees the mount, and it ends with the process.
#ifndef TAMMIG_CLI_RUN_READ_ONLY_TARGET_H
#define TAMMIG_CLI_RUN_READ_ONLY_TARGET_H

#include <string>

namespace tammig {

struct Backstop {
    bool mounted = false;
    std::string how;  // "mount namespace", "user and mount namespace"; why not, else
};

// Mounts target read-only for the rest of the process, before the plug-in
// is loaded. As root in a mount namespace of its own; without privilege in
// a user namespace as well, mapping the user to itself and giving up every
// capability afterwards, so the run has the rights it had. When neither
// works (no namespaces here), the target stays as it is and the answer
// says why. Tells the runtime of the mount, so that its what-if checks
// look through it.
Backstop MountTargetReadOnly(const std::string& target);

// Whether target lies on a read-only mount (ro, a read-only loop or tmpfs,
// a bind mount made read-only); asked before the backstop, which would
// make every target look so.
bool IsReadOnlyFileSystem(const std::string& target);

}  // namespace tammig

#endif
