#include "tasks/copyfiles/migration_task_copyfiles.h"

MigrationTask_CopyFiles::MigrationTask_CopyFiles(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner) {}
MigrationTask_CopyFiles::~MigrationTask_CopyFiles() = default;
uint32_t MigrationTask_CopyFiles::Execute(MigrationExecType, SiEnvironment*) {
    return 0;
}
