// SPDX-License-Identifier: Apache-2.0
// SiEnvironment: the host's environment record.
//
// It belongs to the host and is opaque but for two Strings, the installation
// directories, which stand in pointer slots 6 and 13 (byte offsets 24 and 52
// where a pointer is 4 bytes). The other slots are the host's own; a
// substitute host leaves them null.
#ifndef TAM_HOST_SI_ENVIRONMENT_H
#define TAM_HOST_SI_ENVIRONMENT_H

#include <cstddef>

#include "platform/string.h"

struct SiEnvironment {
    void* aHostSlots0[6] = {};
    String aSourceInstallDir;  // the old installation, whose data is migrated
    void* aHostSlots1[6] = {};
    String aTargetInstallDir;  // the new installation, which receives the data
};

static_assert(offsetof(SiEnvironment, aSourceInstallDir) == 6 * sizeof(void*));
static_assert(offsetof(SiEnvironment, aTargetInstallDir) == 13 * sizeof(void*));

#endif
