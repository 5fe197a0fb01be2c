// SPDX-License-Identifier: Apache-2.0
#include "framework/setup_migration_plugin.h"

#include "framework/installation.h"
#include "host/function_tables.h"
#include "host/si_custom_environment.h"
#include "host/si_environment.h"
#include "platform/config.h"
#include "platform/run_switches.h"

SetupMigrationPlugin::SetupMigrationPlugin()
    : pEnvironment(nullptr), pCustomData(nullptr), aTaskList(1024, 16, 16) {}

SetupMigrationPlugin::~SetupMigrationPlugin() {
    for (uint32_t i = 0; i < aTaskList.Count(); ++i) delete GetTask(i);
    aTaskList.Clear();
}

void SetupMigrationPlugin::AppendTask(SetupMigrationTask* pTask) {
    aTaskList.Insert(pTask, CONTAINER_APPEND);
}

uint32_t SetupMigrationPlugin::ExecuteTaskList(MigrationExecType eType) {
    // The runtime works for the target installation's owner in a privileged
    // run; set before the profiles' session, whose saves come last. While
    // the scope lives the run is in progress: the runtime is started and its
    // switches are fixed (run_switches.h).
    const SiEnvironment* pEnv = pEnvironment ? pEnvironment->GetBigEnv() : nullptr;
    const bool bBoth = pEnv && HasInstallations(*pEnv);
    RunInstallations aInstallations(bBoth ? SourceInstallation(*pEnv).Text() : std::string(),
                                    bBoth ? TargetInstallation(*pEnv).Text() : std::string());
    // The tasks open the profiles afresh; the session reads each once and
    // saves each once, when the last task is done.
    Config::Session aProfiles;
    uint32_t nSum = 0;
    for (uint32_t i = 0; i < aTaskList.Count(); ++i) {
        if (!pEnvironment) return 0;
        SetupMigrationTask* pTask = GetTask(i);
        if (!pTask) continue;
        // Each task on its own: one that runs out of memory, say, transfers
        // less, and every later task still runs and counts.
        try {
            nSum += pTask->Execute(eType, pEnvironment->GetBigEnv());
        } catch (...) {
        }
    }
    return nSum;
}

String SetupMigrationPlugin::GetCodeFileName() {
    PFN_GetCodeFileName pFn = aMigSetupFnc.pGetCodeFileName;
    return pFn ? pFn(this) : String();
}
