// SPDX-License-Identifier: Apache-2.0
// Compiled for a 32-bit target by the test suite: the records that cross
// the host boundary must have the byte offsets the host expects there.
#include <cstddef>

#include "host/function_tables.h"
#include "host/si_environment.h"

static_assert(sizeof(void*) == 4, "compile this check with -m32");
static_assert(sizeof(String) == 4);
static_assert(offsetof(SiEnvironment, aSourceInstallDir) == 24);
static_assert(offsetof(SiEnvironment, aTargetInstallDir) == 52);
static_assert(sizeof(MigSetupFnc) == 16);
static_assert(offsetof(MigSetupFnc, nVersion) == 0);
static_assert(offsetof(MigSetupFnc, pHostEntry1) == 4);
static_assert(offsetof(MigSetupFnc, pHostEntry2) == 8);
static_assert(offsetof(MigSetupFnc, pGetCodeFileName) == 12);
static_assert(sizeof(MigCustomFnc) == 24);
static_assert(offsetof(MigCustomFnc, pCustomMain) == 4);
static_assert(offsetof(MigCustomFnc, pKill) == 8);
static_assert(offsetof(MigCustomFnc, pSupportVersion) == 12);
static_assert(offsetof(MigCustomFnc, pExecute) == 16);
static_assert(offsetof(MigCustomFnc, pExecuteCalc) == 20);
static_assert(sizeof(VersionInfo) == 51);
static_assert(offsetof(VersionInfo, aTime) == 0);
static_assert(offsetof(VersionInfo, aDate) == 20);
static_assert(offsetof(VersionInfo, aVersion) == 40);
static_assert(offsetof(VersionInfo, cMinor) == 45);
static_assert(offsetof(VersionInfo, aBuildNumber) == 46);
