#include "tasks/settings/migration_task_paths.h"

MigrationTask_Paths::MigrationTask_Paths(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner) {}
MigrationTask_Paths::~MigrationTask_Paths() = default;
uint32_t MigrationTask_Paths::Execute(MigrationExecType, SiEnvironment*) {
    return 0;
}
