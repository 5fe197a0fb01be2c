// The run's state as the runtime's own code reads it, beyond the readers a
// host sees (run_policy.h). Internal to the runtime library.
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
    std::string aSource;      // normalised, absolute
    std::string aSourceReal;  // with links resolved, for opened files
    std::string aTarget;      // normalised, absolute
    uid_t nUid = 0;
    gid_t nGid = 0;
    int nRootFd = -1;  // the target root, once opened; closed with the policy
};

// The policy in force (bSet false: none).
RunPolicy& CurrentPolicy();

// The effective user the process had when what-if mode was switched on
// (geteuid() outside it): a what-if run asks it for every copy it judges.
uid_t WhatIfUser();

// A number that changes whenever the run's installations are set or
// cleared, for what is remembered under one policy.
uint64_t PolicyGeneration();

}  // namespace tam_platform

#endif
