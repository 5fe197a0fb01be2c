// SPDX-License-Identifier: Apache-2.0
#include "host/entry_points.h"

#include <cstring>
#include <new>

#include "framework/office_migration_orvik.h"

namespace {
// Whether a host table has been accepted: the copy task asks the host for
// the code file while it runs, so nothing runs before one has.
bool bHostTableAccepted = false;

// Nothing may unwind into the host: a failure inside (out of memory, say)
// ends the call with what has been done so far.
template <typename Fn>
uint32_t Guarded(Fn fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return 0;
    }
}
}  // namespace

extern "C" {

TAM_PLUGIN_API SetupMigrationPlugin* pPlugin = new OfficeMigrationOrvik;
TAM_PLUGIN_API void* static_pEnv = nullptr;
TAM_PLUGIN_API void* static_pModuleList = nullptr;

TAM_PLUGIN_API VersionInfo* GetVersionInfo() {
    auto* pInfo = static_cast<VersionInfo*>(::operator new(sizeof(VersionInfo), std::nothrow));
    if (!pInfo) return nullptr;
    std::memset(pInfo, 0, sizeof(VersionInfo));
    std::memcpy(pInfo->aVersion, "569", 4);
    std::memcpy(pInfo->aDate, "May 10 2000", 12);
    std::memcpy(pInfo->aTime, "12:34:17", 9);
    pInfo->cMinor = 'a';
    std::memcpy(pInfo->aBuildNumber, "5171", 5);
    return pInfo;
}

TAM_PLUGIN_API int CustomInit(const MigSetupFnc* pSetupFnc, MigCustomFnc* pCustomFnc) {
    if (!pSetupFnc || !pCustomFnc) return 0;
    if (pSetupFnc->nVersion > 1) return 0;
    pCustomFnc->pCustomMain = &CustomMain;
    pCustomFnc->pKill = &Kill;
    pCustomFnc->pSupportVersion = &SupportVersion;
    pCustomFnc->pExecute = &Execute;
    pCustomFnc->pExecuteCalc = &ExecuteCalc;
    aMigSetupFnc.nVersion = pSetupFnc->nVersion;
    aMigSetupFnc.pHostEntry1 = pSetupFnc->pHostEntry1;
    aMigSetupFnc.pHostEntry2 = pSetupFnc->pHostEntry2;
    aMigSetupFnc.pGetCodeFileName = pSetupFnc->pGetCodeFileName;
    bHostTableAccepted = true;
    return 1;
}

TAM_PLUGIN_API int SupportVersion(const String& rVersion) {
    return Guarded([&] { return pPlugin && pPlugin->SupportMigrationFor(rVersion) ? 1u : 0u; }) ? 1
                                                                                                : 0;
}

TAM_PLUGIN_API int CustomMain(SiCustomEnvironment* pEnv, void* pCustomData) {
    if (!pPlugin) return 0;
    pPlugin->pEnvironment = pEnv;
    pPlugin->pCustomData = pCustomData;
    return 1;
}

TAM_PLUGIN_API uint32_t ExecuteCalc() {
    if (!pPlugin || !bHostTableAccepted) return 0;
    return Guarded([] { return pPlugin->ExecuteTaskList(MIGEXEC_CALC); });
}

TAM_PLUGIN_API uint32_t Execute() {
    if (!pPlugin || !bHostTableAccepted) return 0;
    return Guarded([] { return pPlugin->ExecuteTaskList(MIGEXEC_EXECUTE); });
}

TAM_PLUGIN_API void Kill() {
    SetupMigrationPlugin* pOld = pPlugin;
    pPlugin = nullptr;
    Guarded([pOld] {
        delete pOld;
        return 0u;
    });
}
}
