// SPDX-License-Identifier: Apache-2.0
#include "tasks/settings/migration_task_paths.h"

#include "framework/installation.h"
#include "tasks/settings/migration_task_paths_impl.h"

// Gates the directory transfer behind the setup task interface: Execute tests pEnv before
// dereferencing it for HasInstallations, and the Impl lives exactly as long as its task.
MigrationTask_Paths::MigrationTask_Paths(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner), pImpl(new MigrationTask_Paths_Impl) {}

MigrationTask_Paths::~MigrationTask_Paths() {
    delete pImpl;
}

uint32_t MigrationTask_Paths::Execute(MigrationExecType eType, SiEnvironment* pEnv) {
    if (eType == MIGEXEC_EXECUTE && pEnv && HasInstallations(*pEnv))
        pImpl->transferPathsSettings(pEnv);
    return 0;
}
