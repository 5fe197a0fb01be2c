// MigrationTask_UserData: not migrating anything yet.
#ifndef TAM_TASKS_SETTINGS_MIGRATION_TASK_USERDATA_H
#define TAM_TASKS_SETTINGS_MIGRATION_TASK_USERDATA_H

#include "framework/setup_migration_task.h"

class MigrationTask_UserData : public SetupMigrationTask {
public:
    explicit MigrationTask_UserData(SetupMigrationPlugin* pOwner);
    ~MigrationTask_UserData() override;
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;
};

#endif
