#include "tasks/views/migration_task_kelvaneviews.h"

MigrationTask_KelvaneViews::MigrationTask_KelvaneViews(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner) {}
MigrationTask_KelvaneViews::~MigrationTask_KelvaneViews() = default;
uint32_t MigrationTask_KelvaneViews::Execute(MigrationExecType, SiEnvironment*) {
    return 0;
}
