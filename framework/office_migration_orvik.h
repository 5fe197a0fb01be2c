// SPDX-License-Identifier: Apache-2.0
// OfficeMigrationOrvik: the plug-in object of this library. It creates the
// five tasks, in the order in which they run, and names the old versions it
// migrates.
#ifndef TAM_FRAMEWORK_OFFICE_MIGRATION_ORVIK_H
#define TAM_FRAMEWORK_OFFICE_MIGRATION_ORVIK_H

#include "framework/setup_migration_plugin.h"

class OfficeMigrationOrvik : public SetupMigrationPlugin {
public:
    OfficeMigrationOrvik();
    ~OfficeMigrationOrvik() override;

    // True for "Tamberlyne 5.0" and "Tamberlyne 5.1", in any letter case.
    bool SupportMigrationFor(const String& rVersion) override;
};

#endif
