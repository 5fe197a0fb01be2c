// SPDX-License-Identifier: Apache-2.0
// SetupMigrationTask: one kind of data that the plug-in moves from the
// source installation to the target installation.
#ifndef TAM_FRAMEWORK_SETUP_MIGRATION_TASK_H
#define TAM_FRAMEWORK_SETUP_MIGRATION_TASK_H

#include <cstdint>

class SetupMigrationPlugin;
struct SiEnvironment;

// A fixed underlying type: a host may pass any value, and every value but the
// two below does nothing.
enum MigrationExecType : int {
    MIGEXEC_CALC = 0,     // report the bytes that would be transferred; change nothing
    MIGEXEC_EXECUTE = 1,  // transfer
};

class SetupMigrationTask {
public:
    // pOwner is the plug-in object that owns the task; it is not owned.
    explicit SetupMigrationTask(SetupMigrationPlugin* pOwner) : pOwnerPlugin(pOwner) {}
    virtual ~SetupMigrationTask();
    SetupMigrationTask(const SetupMigrationTask&) = delete;
    SetupMigrationTask& operator=(const SetupMigrationTask&) = delete;

    // In MIGEXEC_CALC mode the bytes the task would transfer, changing
    // nothing; in MIGEXEC_EXECUTE mode it transfers and returns 0. pEnv is
    // the host's record (null gives 0 and does nothing). Failures are silent.
    virtual uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) = 0;

    SetupMigrationPlugin* GetOwnerPlugin() const { return pOwnerPlugin; }

protected:
    SetupMigrationPlugin* pOwnerPlugin;
};

#endif
