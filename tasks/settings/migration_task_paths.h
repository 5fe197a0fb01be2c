// SPDX-License-Identifier: Apache-2.0
// MigrationTask_Paths: carries the user's directory settings into the target
// profile, filtered and merged by fixed rules (MigrationTask_Paths_Impl).
#ifndef TAM_TASKS_SETTINGS_MIGRATION_TASK_PATHS_H
#define TAM_TASKS_SETTINGS_MIGRATION_TASK_PATHS_H

#include "framework/setup_migration_task.h"

class MigrationTask_Paths_Impl;

class MigrationTask_Paths : public SetupMigrationTask {
public:
    explicit MigrationTask_Paths(SetupMigrationPlugin* pOwner);
    ~MigrationTask_Paths() override;

    // Always 0: no files are transferred. Only MIGEXEC_EXECUTE reads or
    // writes anything; a null pEnv does nothing.
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;

private:
    MigrationTask_Paths_Impl* pImpl;  // owned
};

#endif
