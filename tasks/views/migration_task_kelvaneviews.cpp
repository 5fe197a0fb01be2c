#include "tasks/views/migration_task_kelvaneviews.h"

#include "tasks/views/migration_task_kelvaneviews_impl.h"

MigrationTask_KelvaneViews::MigrationTask_KelvaneViews(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner), pImpl(new MigrationTask_KelvaneViews_Impl) {}

MigrationTask_KelvaneViews::~MigrationTask_KelvaneViews() {
    delete pImpl;
}

uint32_t MigrationTask_KelvaneViews::Execute(MigrationExecType eType, SiEnvironment* pEnv) {
    if (!pEnv) return 0;
    // Nothing may escape to the host: running out of memory, say, only means
    // that less is transferred.
    try {
        switch (eType) {
            case MIGEXEC_CALC:
                return pImpl->calcTotalTransferSize(pEnv);
            case MIGEXEC_EXECUTE:
                pImpl->transferFiles(pEnv);
                pImpl->transferIniSettings(pEnv);
                return 0;
        }
    } catch (...) {
    }
    return 0;
}
