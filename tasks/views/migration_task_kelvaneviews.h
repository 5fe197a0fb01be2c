// SPDX-License-Identifier: Apache-2.0
// MigrationTask_KelvaneViews: carries the content framework's views, the
// cache files they refer to and the internet settings into the target
// installation. Owns its implementation object; discovery happens once per
// task object, in whichever mode is called first.
#ifndef TAM_TASKS_VIEWS_MIGRATION_TASK_KELVANEVIEWS_H
#define TAM_TASKS_VIEWS_MIGRATION_TASK_KELVANEVIEWS_H

#include "framework/setup_migration_task.h"

class MigrationTask_KelvaneViews_Impl;

class MigrationTask_KelvaneViews : public SetupMigrationTask {
public:
    explicit MigrationTask_KelvaneViews(SetupMigrationPlugin* pOwner);
    ~MigrationTask_KelvaneViews() override;
    // MIGEXEC_CALC: the bytes of cache files and views to copy.
    // MIGEXEC_EXECUTE: copies them, writes the views list, then the
    // internet settings; returns 0. Other modes and a null pEnv: 0, nothing.
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;

    MigrationTask_KelvaneViews_Impl* getImpl() const { return pImpl; }

private:
    MigrationTask_KelvaneViews_Impl* pImpl;
};

#endif
