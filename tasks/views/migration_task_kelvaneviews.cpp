// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/migration_task_kelvaneviews.h"

#include "framework/installation.h"
#include "tasks/views/migration_task_kelvaneviews_impl.h"

MigrationTask_KelvaneViews::MigrationTask_KelvaneViews(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner), pImpl(new MigrationTask_KelvaneViews_Impl) {}

MigrationTask_KelvaneViews::~MigrationTask_KelvaneViews() {
    delete pImpl;
}

uint32_t MigrationTask_KelvaneViews::Execute(MigrationExecType eType, SiEnvironment* pEnv) {
    if (!pEnv) return 0;
    if (!HasInstallations(*pEnv)) return 0;
    // Nothing may escape to the host: running out of memory, say, only means
    // that less is transferred. The two steps of a transfer are independent,
    // so the settings still go over when the views could not.
    try {
        if (eType == MIGEXEC_CALC) return pImpl->calcTotalTransferSize(pEnv);
    } catch (...) {
        return 0;
    }
    if (eType != MIGEXEC_EXECUTE) return 0;
    try {
        pImpl->transferFiles(pEnv);
    } catch (...) {
    }
    try {
        pImpl->transferIniSettings(pEnv);
    } catch (...) {
    }
    return 0;
}
