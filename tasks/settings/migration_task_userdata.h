// SPDX-License-Identifier: Apache-2.0
// MigrationTask_UserData: carries the user's identity entries (identifier,
// name, first name, address) of the group "User" from the source profile
// into the target profile, <target installation>/user/tamlynerc.
#ifndef TAM_TASKS_SETTINGS_MIGRATION_TASK_USERDATA_H
#define TAM_TASKS_SETTINGS_MIGRATION_TASK_USERDATA_H

#include "framework/setup_migration_task.h"

class MigrationTask_UserData : public SetupMigrationTask {
public:
    explicit MigrationTask_UserData(SetupMigrationPlugin* pOwner);
    ~MigrationTask_UserData() override;

    // Always 0: no files are transferred. Only MIGEXEC_EXECUTE touches the
    // target profile; there every one of the four keys is written, converted
    // from the old profiles' character set to UTF-8, with an empty value when
    // the source lacks it. A null pEnv or an empty target directory does
    // nothing.
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;
};

#endif
