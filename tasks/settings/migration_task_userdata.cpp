#include "tasks/settings/migration_task_userdata.h"

#include "framework/installation.h"
#include "host/si_environment.h"
#include "platform/config.h"
#include "platform/dir_entry.h"
#include "platform/string.h"

namespace {

// The fourth key is spelt with one "d" in every profile of the old versions.
const char* const aUserKeys[] = {"User-Id", "User-Name", "User-FirstName", "User-Adress"};

}  // namespace

MigrationTask_UserData::MigrationTask_UserData(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner) {}

MigrationTask_UserData::~MigrationTask_UserData() = default;

uint32_t MigrationTask_UserData::Execute(MigrationExecType eType, SiEnvironment* pEnv) {
    if (!pEnv || eType != MIGEXEC_EXECUTE || !HasInstallations(*pEnv)) return 0;

    Config aSource(FullPath(SourceProfile(*pEnv)));
    Config aTarget(FullPath(TargetProfile(*pEnv)));
    aSource.SetGroup(String("User"));
    aTarget.SetGroup(String("User"));

    for (const char* pKey : aUserKeys) {
        const String aKey(pKey);
        // A missing key is written too, empty: the new installation must not
        // keep an identity entry that the old one no longer had.
        String aValue = aSource.ReadKey(aKey);
        aValue.Convert(CHARSET_MS_1252, CHARSET_UTF8, true);
        aTarget.WriteKey(aKey, aValue);
    }
    return 0;
}
