/*
 * Defines the virtual destructor through which the plug-in deletes its tasks.
 */
#include "framework/setup_migration_task.h"

SetupMigrationTask::~SetupMigrationTask() = default;
