// MigrationTask_CopyFiles: not migrating anything yet.
#ifndef TAM_TASKS_COPYFILES_MIGRATION_TASK_COPYFILES_H
#define TAM_TASKS_COPYFILES_MIGRATION_TASK_COPYFILES_H

#include "framework/setup_migration_task.h"

class MigrationTask_CopyFiles : public SetupMigrationTask {
public:
    explicit MigrationTask_CopyFiles(SetupMigrationPlugin* pOwner);
    ~MigrationTask_CopyFiles() override;
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;
};

#endif
