#include "tasks/settings/migration_task_userdata.h"

MigrationTask_UserData::MigrationTask_UserData(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner) {}
MigrationTask_UserData::~MigrationTask_UserData() = default;
uint32_t MigrationTask_UserData::Execute(MigrationExecType, SiEnvironment*) {
    return 0;
}
