// MigrationTask_Paths: not migrating anything yet.
#ifndef TAM_TASKS_SETTINGS_MIGRATION_TASK_PATHS_H
#define TAM_TASKS_SETTINGS_MIGRATION_TASK_PATHS_H

#include "framework/setup_migration_task.h"

class MigrationTask_Paths : public SetupMigrationTask {
public:
    explicit MigrationTask_Paths(SetupMigrationPlugin* pOwner);
    ~MigrationTask_Paths() override;
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;
};

#endif
