// SPDX-License-Identifier: Apache-2.0
// The run's state as the runtime's own code reads it, beyond the readers a
// host sees (run_switches.h): the state of the switches lives in
// run_switches.cpp, and is changed by their setters only. Internal to the
// runtime library.
#ifndef TAM_PLATFORM_RUN_RUN_STATE_H
#define TAM_PLATFORM_RUN_RUN_STATE_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tam_platform {

// The run's installations, as SetRunInstallations decided them.
struct RunPolicy {
    bool bSet = false;
    bool bPrivileged = false;
    // The process could change owners itself when the policy was set; a
    // privileged run without (the host handed it on) is judged by the
    // kernel with the target owner's rights in every open as well.
    bool bOwnsPrivilege = false;
    std::string aSource;      // normalised, absolute
    std::string aSourceReal;  // with links resolved, for opened files
    std::string aTarget;      // normalised, absolute
    uid_t nUid = 0;
    gid_t nGid = 0;
    int nRootFd = -1;  // the target root, once opened; closed with the policy
};

// The policy in force (bSet false: none). Only the target root's
// descriptor changes while it is: placement opens it once and holds it.
RunPolicy& CurrentPolicy();

// The policy for the installations rSource and rTarget (empty: none),
// decided now: privileged when bHandedOn (the host said so) or when the
// process may change owners (run_policy.cpp).
RunPolicy MakePolicy(const std::string& rSource, const std::string& rTarget, bool bHandedOn);

// Root, or a process with the capability to change owners.
bool MayChangeOwners();

// The effective user the process had when what-if mode was switched on
// (geteuid() outside it): a what-if run asks it for every copy it judges.
uid_t WhatIfUser();

// A number that changes whenever the run's installations are set or
// cleared, for what is remembered under one policy.
uint64_t PolicyGeneration();

// A number that changes whenever a run starts (the outermost
// RunInstallations scope), for what one run keeps for the next.
uint64_t RunNumber();

// SetCaseSensitiveOverride's value: 1, 0, or -1 to detect.
int CaseSensitiveOverride();

}  // namespace tam_platform

#endif
