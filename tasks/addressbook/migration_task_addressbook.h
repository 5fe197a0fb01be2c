// MigrationTask_AddressBook: not migrating anything yet.
#ifndef TAM_TASKS_ADDRESSBOOK_MIGRATION_TASK_ADDRESSBOOK_H
#define TAM_TASKS_ADDRESSBOOK_MIGRATION_TASK_ADDRESSBOOK_H

#include "framework/setup_migration_task.h"

class MigrationTask_AddressBook : public SetupMigrationTask {
public:
    explicit MigrationTask_AddressBook(SetupMigrationPlugin* pOwner);
    ~MigrationTask_AddressBook() override;
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;
};

#endif
