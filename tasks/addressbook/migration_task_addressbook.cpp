#include "tasks/addressbook/migration_task_addressbook.h"

#include "framework/installation.h"
#include "host/si_environment.h"
#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"

namespace {

// Makes rTarget writable if a read-only flag would stand in the way of its
// replacement on platforms that have one; true when the flag was cleared.
bool ClearReadOnly(const DirEntry& rTarget) {
    return FileStat::HasReadOnlyFlag() && FileStat::GetReadOnlyFlag(rTarget) &&
           FileStat::SetReadOnlyFlag(rTarget, false) == FSYS_ERR_OK;
}

// The old target is not deleted first: the copier replaces it only once the
// copy is complete, so a failed copy leaves it in place, its flag set back,
// and a source that is the target itself survives.
void CopyOne(const String& rSource, const DirEntry& rTarget, bool bClearedReadOnly) {
    FileCopier aCopier(DirEntry(rSource, FSYS_STYLE_HOST), rTarget);
    if (aCopier.Execute(0) != FSYS_ERR_OK && bClearedReadOnly)
        FileStat::SetReadOnlyFlag(rTarget, true);
}

}  // namespace

MigrationTask_AddressBook::MigrationTask_AddressBook(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner), aSourceProfileEntry(FSYS_FLAG_CURRENT) {}

MigrationTask_AddressBook::~MigrationTask_AddressBook() = default;

uint32_t MigrationTask_AddressBook::Execute(MigrationExecType eType, SiEnvironment* pEnv) {
    if (!pEnv || !HasInstallations(*pEnv)) return 0;
    SetSourceAddressBookFilePath(pEnv);
    if (eType == MIGEXEC_CALC) return GetOldAddressBookFilesSize();
    if (eType == MIGEXEC_EXECUTE && CreateAddressBookMapConfigFile(pEnv))
        CopyFiles(TargetInstallation(*pEnv));
    return 0;
}

void MigrationTask_AddressBook::SetSourceAddressBookFilePath(SiEnvironment* pEnv) {
    if (!pEnv) return;
    aSourceProfileEntry = SourceProfile(*pEnv);
    String aValue;
    {
        Config aProfile(FullPath(aSourceProfileEntry));
        aProfile.SetGroup(String("Database"));
        aValue = aProfile.ReadKey(String("Addressbook"));
    }

    // Token 0 is the ".sdb" file, token 1 the table's base name below
    // "database" of the source installation; further tokens are ignored.
    String aSdb = aValue.GetToken(0, ';');
    const String aTable = aValue.GetToken(1, ';');
    // The host's own spelling of the directory, as the old profile's macro
    // stood for it.
    aSdb.SearchAndReplace(String("$(inst)"), pEnv->aSourceInstallDir, 0);

    if (!aTable.IsEmpty()) {
        const String aDatabase =
            FullPath(SourceInstallation(*pEnv)) + String("/database/") + aTable;
        aDbfFilePath = aDatabase + String(".dbf");
        aDbtFilePath = aDatabase + String(".dbt");
    }
    if (!aSdb.IsEmpty()) aSdbFilePath = aSdb;
}

uint32_t MigrationTask_AddressBook::GetOldAddressBookFilesSize() const {
    uint32_t nSize = 0;
    ChangeListener* pListener = GetChangeListener();
    for (const String* pPath : {&aDbfFilePath, &aDbtFilePath, &aSdbFilePath}) {
        // An empty path would name the working directory; only what the copy
        // can carry, regular files, counts.
        if (pPath->IsEmpty()) continue;
        const DirEntry aFile(*pPath, FSYS_STYLE_HOST);
        const FileStat aStat(aFile, 1);
        if (!aStat.IsKind(FSYS_KIND_FILE)) continue;
        nSize += aStat.GetSize();
        if (pListener) pListener->OnFileCounted(aFile.Text(), aStat.GetSize64());
    }
    return nSize;
}

bool MigrationTask_AddressBook::CreateAddressBookMapConfigFile(SiEnvironment* pEnv) {
    // Without a target directory the map would land below the working
    // directory, outside any installation.
    if (!pEnv || pEnv->aTargetInstallDir.IsEmpty()) return false;
    aSourceProfileEntry = SourceProfile(*pEnv);
    String aFields;
    {
        Config aProfile(FullPath(aSourceProfileEntry));
        aProfile.SetGroup(String("Common"));
        aFields = aProfile.ReadKey(String("AddressBookFields"));
    }
    if (aFields.IsEmpty()) return false;

    // The column map is opaque to us and goes over byte for byte. It is
    // saved at once: the files follow only a map that is on the disk.
    Config aMap(FullPath(TargetInstallation(*pEnv)) + String("/user/database/") +
                String("addrconvrc"));
    aMap.SetGroup(String("AddressBookConvert"));
    return aMap.WriteKey(String("LogicColumnToLangColumn"), aFields) && aMap.Flush();
}

bool MigrationTask_AddressBook::CopyFiles(const DirEntry& rTarget) {
    const String aTargetDir = FullPath(rTarget);
    bool bResult = false;

    if (!aDbfFilePath.IsEmpty() && !aDbtFilePath.IsEmpty()) {
        const DirEntry aDbfTarget(aTargetDir + String("/user/database/address/address.dbf"),
                                  FSYS_STYLE_HOST);
        const DirEntry aDbtTarget(aTargetDir + String("/user/database/address/address.dbt"),
                                  FSYS_STYLE_HOST);
        const bool bDbfCleared = ClearReadOnly(aDbfTarget);
        const bool bDbtCleared = ClearReadOnly(aDbtTarget);
        const DirEntry aDir = aDbfTarget.GetPath();
        if (!aDir.Exists(1)) aDir.MakeDir(false);
        CopyOne(aDbfFilePath, aDbfTarget, bDbfCleared);
        CopyOne(aDbtFilePath, aDbtTarget, bDbtCleared);
        bResult = true;
    }

    if (!aSdbFilePath.IsEmpty()) {
        const DirEntry aSdbTarget(aTargetDir + String("/user/database/_address.sdb"),
                                  FSYS_STYLE_HOST);
        const bool bSdbCleared = ClearReadOnly(aSdbTarget);
        const DirEntry aDir = aSdbTarget.GetPath();
        if (!aDir.Exists(1)) aDir.MakeDir(false);
        CopyOne(aSdbFilePath, aSdbTarget, bSdbCleared);
    }
    return bResult;
}
