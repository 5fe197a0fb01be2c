// MigrationTask_KelvaneViews: not migrating anything yet.
#ifndef TAM_TASKS_VIEWS_MIGRATION_TASK_KELVANEVIEWS_H
#define TAM_TASKS_VIEWS_MIGRATION_TASK_KELVANEVIEWS_H

#include "framework/setup_migration_task.h"

class MigrationTask_KelvaneViews : public SetupMigrationTask {
public:
    explicit MigrationTask_KelvaneViews(SetupMigrationPlugin* pOwner);
    ~MigrationTask_KelvaneViews() override;
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;
};

#endif
