// SPDX-License-Identifier: Apache-2.0
// SetupMigrationPlugin: the plug-in object behind the host's entry points.
// It owns an ordered list of tasks and runs it in calculate or execute mode.
#ifndef TAM_FRAMEWORK_SETUP_MIGRATION_PLUGIN_H
#define TAM_FRAMEWORK_SETUP_MIGRATION_PLUGIN_H

#include <cstdint>

#include "framework/setup_migration_task.h"
#include "platform/container.h"
#include "platform/string.h"

class SiCustomEnvironment;

class SetupMigrationPlugin {
public:
    SetupMigrationPlugin();
    // Deletes every task, in list order.
    virtual ~SetupMigrationPlugin();
    SetupMigrationPlugin(const SetupMigrationPlugin&) = delete;
    SetupMigrationPlugin& operator=(const SetupMigrationPlugin&) = delete;

    // Whether the plug-in migrates the old installation named by rVersion.
    virtual bool SupportMigrationFor(const String& rVersion) = 0;

    // Runs every task in eType mode, in list order, each with the host's
    // environment record, and returns the sum of their results (32 bits,
    // wrapping). 0, and no task runs, while no environment has been handed
    // over.
    uint32_t ExecuteTaskList(MigrationExecType eType);

    // The code file's path, as the host's table names it; empty while no
    // host table has been accepted. The host is asked on every call.
    String GetCodeFileName();

    uint32_t GetTaskCount() const { return aTaskList.Count(); }
    SetupMigrationTask* GetTask(uint32_t nIndex) const {
        return static_cast<SetupMigrationTask*>(aTaskList.GetObject(nIndex));
    }

    // Set by CustomMain; both stay the host's.
    SiCustomEnvironment* pEnvironment;
    void* pCustomData;

protected:
    // Takes ownership of pTask and appends it to the list.
    void AppendTask(SetupMigrationTask* pTask);

    Container aTaskList;  // of SetupMigrationTask*, owned
};

#endif
