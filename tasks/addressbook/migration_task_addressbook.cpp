#include "tasks/addressbook/migration_task_addressbook.h"

MigrationTask_AddressBook::MigrationTask_AddressBook(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner) {}
MigrationTask_AddressBook::~MigrationTask_AddressBook() = default;
uint32_t MigrationTask_AddressBook::Execute(MigrationExecType, SiEnvironment*) {
    return 0;
}
