// SPDX-License-Identifier: Apache-2.0
#include "framework/office_migration_orvik.h"

#include "tasks/addressbook/migration_task_addressbook.h"
#include "tasks/copyfiles/migration_task_copyfiles.h"
#include "tasks/settings/migration_task_paths.h"
#include "tasks/settings/migration_task_userdata.h"
#include "tasks/views/migration_task_kelvaneviews.h"

// Sets up the task list on construction and tells from the version text whether the plug-in
// applies. The order of the AppendTask() calls is the order of the run, so moving a line here
// changes when that task runs.
OfficeMigrationOrvik::OfficeMigrationOrvik() {
    AppendTask(new MigrationTask_CopyFiles(this));
    AppendTask(new MigrationTask_UserData(this));
    AppendTask(new MigrationTask_AddressBook(this));
    AppendTask(new MigrationTask_KelvaneViews(this));
    AppendTask(new MigrationTask_Paths(this));
}

OfficeMigrationOrvik::~OfficeMigrationOrvik() = default;

bool OfficeMigrationOrvik::SupportMigrationFor(const String& rVersion) {
    // "TAMBERLYNE 5.1" fails the first comparison and matches the second; "Tamberlyne 5.2" matches
    // neither and gives false.
    return rVersion.ICompare(String("Tamberlyne 5.0"), STRING_LEN) == COMPARE_EQUAL ||
           rVersion.ICompare(String("Tamberlyne 5.1"), STRING_LEN) == COMPARE_EQUAL;
}
