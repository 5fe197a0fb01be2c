// SPDX-License-Identifier: Apache-2.0
// The tables that the host and the plug-in exchange in CustomInit, and the
// version record. Native record layouts: where a pointer is 4 bytes the byte
// offsets are the ones in the comments.
#ifndef TAM_HOST_FUNCTION_TABLES_H
#define TAM_HOST_FUNCTION_TABLES_H

#include <cstddef>
#include <cstdint>

#include "host/export.h"
#include "platform/string.h"

class SetupMigrationPlugin;
class SiCustomEnvironment;

// Names the code file: the host function gets the plug-in object.
using PFN_GetCodeFileName = String (*)(SetupMigrationPlugin*);

// The host's table, handed to CustomInit.
struct MigSetupFnc {
    uint16_t nVersion;                     // 0: the host's interface version; 0 and 1 are accepted
    void* pHostEntry1;                     // 4: the host's, kept and not used
    void* pHostEntry2;                     // 8: the host's, kept and not used
    PFN_GetCodeFileName pGetCodeFileName;  // 12
};

// The plug-in's table, owned by the host and filled by CustomInit.
struct MigCustomFnc {
    void* pHostReserved;                              // 0: the host's own; never read or written
    int (*pCustomMain)(SiCustomEnvironment*, void*);  // 4
    void (*pKill)();                                  // 8
    int (*pSupportVersion)(const String&);            // 12
    uint32_t (*pExecute)();                           // 16
    uint32_t (*pExecuteCalc)();                       // 20
};

// The version record of GetVersionInfo: 51 bytes of characters.
struct VersionInfo {
    char aTime[20];        // 0: "hh:mm:ss" and NUL
    char aDate[20];        // 20: "Mon dd yyyy" and NUL
    char aVersion[5];      // 40
    char cMinor;           // 45: one letter, no terminator
    char aBuildNumber[5];  // 46
};

static_assert(sizeof(VersionInfo) == 51);
static_assert(offsetof(VersionInfo, aDate) == 20 && offsetof(VersionInfo, aVersion) == 40 &&
              offsetof(VersionInfo, cMinor) == 45 && offsetof(VersionInfo, aBuildNumber) == 46);
static_assert(offsetof(MigSetupFnc, pHostEntry1) == sizeof(void*) &&
              offsetof(MigSetupFnc, pHostEntry2) == 2 * sizeof(void*) &&
              offsetof(MigSetupFnc, pGetCodeFileName) == 3 * sizeof(void*) &&
              sizeof(MigSetupFnc) == 4 * sizeof(void*));
static_assert(offsetof(MigCustomFnc, pCustomMain) == sizeof(void*) &&
              offsetof(MigCustomFnc, pExecuteCalc) == 5 * sizeof(void*) &&
              sizeof(MigCustomFnc) == 6 * sizeof(void*));

// The host table accepted by the last successful CustomInit; all zero before.
extern "C" TAM_PLUGIN_API MigSetupFnc aMigSetupFnc;

#endif
