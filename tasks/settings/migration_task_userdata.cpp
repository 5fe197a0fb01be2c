// SPDX-License-Identifier: Apache-2.0
#include "tasks/settings/migration_task_userdata.h"

#include <string>
#include <string_view>

#include "framework/installation.h"
#include "framework/left_out.h"
#include "host/si_environment.h"
#include "platform/config.h"
#include "platform/dir_entry.h"
#include "platform/string.h"

namespace {

// The fourth key is spelt with one "d" in every profile of the old versions.
const char* const aUserKeys[] = {"User-Id", "User-Name", "User-FirstName", "User-Adress"};

// A profile line cannot hold a line break, and the profile refuses a value
// with one, which would leave that one entry at the target's old value
// while the others change. Each break (CR LF, a lone CR or LF) becomes a
// blank, as an address written on two lines reads on one.
void ReplaceLineBreaks(String& rValue) {
    const std::string_view aIn = rValue.View();
    if (aIn.find_first_of("\r\n") == std::string_view::npos) return;
    std::string aOut;
    aOut.reserve(aIn.size());
    for (size_t i = 0; i < aIn.size(); ++i) {
        if (aIn[i] == '\r' && i + 1 < aIn.size() && aIn[i + 1] == '\n') ++i;
        aOut += (aIn[i] == '\r' || aIn[i] == '\n') ? ' ' : aIn[i];
    }
    rValue = String(aOut);
}

}  // namespace

MigrationTask_UserData::MigrationTask_UserData(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner) {}

MigrationTask_UserData::~MigrationTask_UserData() = default;

uint32_t MigrationTask_UserData::Execute(MigrationExecType eType, SiEnvironment* pEnv) {
    if (!pEnv || eType != MIGEXEC_EXECUTE || !HasInstallations(*pEnv)) return 0;

    const DirEntry aSourceProfile = SourceProfile(*pEnv);
    const DirEntry aTargetProfile = TargetProfile(*pEnv);
    Config aSource(FullPath(aSourceProfile));
    Config aTarget(FullPath(aTargetProfile));
    // A profile that is there and cannot be read is not a missing one: its
    // entries would be written empty over the user's identity, or a target
    // that cannot be read would lose what it holds. Both are told instead.
    if (!ProfileWasRead(aSource, aSourceProfile, aTargetProfile) ||
        !ProfileWasRead(aTarget, aTargetProfile, aTargetProfile))
        return 0;
    aSource.SetGroup(String("User"));
    aTarget.SetGroup(String("User"));

    for (const char* pKey : aUserKeys) {
        const String aKey(pKey);
        // A missing key is written too, empty: the new installation must not
        // keep an identity entry that the old one no longer had.
        String aValue = aSource.ReadKey(aKey);
        aValue.Convert(CHARSET_MS_1252, CHARSET_UTF8, true);
        ReplaceLineBreaks(aValue);
        aTarget.WriteKey(aKey, aValue);
    }
    return 0;
}
