// SPDX-License-Identifier: Apache-2.0
#include "framework/setup_migration_task.h"

// Defined out of line; the plug-in deletes tasks through this base.
SetupMigrationTask::~SetupMigrationTask() = default;
