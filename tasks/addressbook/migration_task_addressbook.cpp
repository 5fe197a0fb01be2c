// SPDX-License-Identifier: Apache-2.0
#include "tasks/addressbook/migration_task_addressbook.h"

#include <cerrno>
#include <string>
#include <vector>

#include "framework/installation.h"
#include "framework/left_out.h"
#include "host/si_environment.h"
#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"
#include "platform/run_policy.h"

namespace {

// Makes rTarget writable if a read-only flag would stand in the way of its
// replacement on platforms that have one; true when the flag was cleared.
bool ClearReadOnly(const DirEntry& rTarget) {
    return FileStat::HasReadOnlyFlag() && FileStat::GetReadOnlyFlag(rTarget) &&
           FileStat::SetReadOnlyFlag(rTarget, false) == FSYS_ERR_OK;
}

// One file of the address book: where it comes from and where it goes.
struct Member {
    DirEntry aSource;
    DirEntry aTarget;
    FileCopier aCopier;
    bool bInSource = false;
    bool bClearedReadOnly = false;

    Member(const String& rSource, const DirEntry& rTarget)
        : aSource(rSource, FSYS_STYLE_HOST), aTarget(rTarget), aCopier(aSource, aTarget) {}
};

// The old file at rTarget goes, as a file the source no longer has; the
// listener hears of it first and may keep it, as before a replacement. The
// runtime says what stands there, as the run's rules let it be seen: in a
// privileged run, a link there or on the way (which the user may have
// planted) is neither followed nor removed, and is told as a change that
// could not be made.
void RemoveOld(const DirEntry& rTarget) {
    const FileStat::EntryKind eKind = FileStat::GetOwnKind(rTarget);
    if (eKind == FileStat::EntryKind::kNone || eKind == FileStat::EntryKind::kDir) return;
    ChangeListener* pListener = GetChangeListener();
    if (eKind == FileStat::EntryKind::kLink && IsPrivilegedRun()) {
        if (pListener) pListener->OnFileNotCopied(std::string(), rTarget.Text(), 0, ELOOP);
        return;
    }
    const std::string aKept = pListener ? pListener->OnFileRemoving(rTarget.Text()) : std::string();
    if (rTarget.Kill() == FSYS_ERR_OK && pListener) pListener->OnFileRemoved(rTarget.Text(), aKept);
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
    const DirEntry aMapEntry(
        FullPath(TargetInstallation(*pEnv)) + String("/user/database/") + String("addrconvrc"),
        FSYS_STYLE_HOST);
    String aFields;
    {
        Config aProfile(FullPath(aSourceProfileEntry));
        // Where the address book is, only the profile says.
        if (!ProfileWasRead(aProfile, aSourceProfileEntry, aMapEntry)) return false;
        aProfile.SetGroup(String("Common"));
        aFields = aProfile.ReadKey(String("AddressBookFields"));
    }
    if (aFields.IsEmpty()) return false;

    // The column map is opaque to us and goes over byte for byte. It is
    // saved at once: the files follow only a map that is on the disk, and
    // are told as not transferred when it is not.
    Config aMap(FullPath(aMapEntry));
    if (!ProfileWasRead(aMap, aMapEntry, aMapEntry)) {
        TellSetNotCopied(TargetInstallation(*pEnv), "not copied: its column map cannot be read");
        return false;
    }
    aMap.SetGroup(String("AddressBookConvert"));
    if (aMap.WriteKey(String("LogicColumnToLangColumn"), aFields) && aMap.Flush()) return true;
    TellSetNotCopied(TargetInstallation(*pEnv), "not copied: its column map could not be written");
    return false;
}

std::vector<std::pair<DirEntry, DirEntry>> MigrationTask_AddressBook::GetSet(
    const DirEntry& rTarget) const {
    const String aTargetDir = FullPath(rTarget);
    std::vector<std::pair<DirEntry, DirEntry>> aSet;
    if (!aDbfFilePath.IsEmpty() && !aDbtFilePath.IsEmpty()) {
        aSet.emplace_back(
            DirEntry(aDbfFilePath, FSYS_STYLE_HOST),
            DirEntry(aTargetDir + String("/user/database/address/address.dbf"), FSYS_STYLE_HOST));
        aSet.emplace_back(
            DirEntry(aDbtFilePath, FSYS_STYLE_HOST),
            DirEntry(aTargetDir + String("/user/database/address/address.dbt"), FSYS_STYLE_HOST));
    }
    if (!aSdbFilePath.IsEmpty())
        aSet.emplace_back(
            DirEntry(aSdbFilePath, FSYS_STYLE_HOST),
            DirEntry(aTargetDir + String("/user/database/_address.sdb"), FSYS_STYLE_HOST));
    return aSet;
}

void MigrationTask_AddressBook::TellSetNotCopied(const DirEntry& rTarget,
                                                 const std::string& rReason) const {
    for (const auto& [rSource, rPlace] : GetSet(rTarget))
        if (rSource.Exists(1)) TellNotTransferred(rSource, rPlace, ReadFailure::Because(rReason));
}

bool MigrationTask_AddressBook::CopyFiles(const DirEntry& rTarget) {
    const bool bTable = !aDbfFilePath.IsEmpty() && !aDbtFilePath.IsEmpty();

    // The table, its memo file and the ".sdb" file belong together: a new
    // table beside an old memo file is a broken address book. So where an
    // old set stands in the target, the new set is copied whole first,
    // beside the targets, and only then put in place; a copy that cannot be
    // made leaves every old file as it was. A file the source lacks leaves
    // no old counterpart either, as the old files would not match the new
    // ones. Where no old set stands, nothing can be broken: every member
    // that can be copied is placed, as each would be on its own, and the
    // one that cannot is told as not copied.
    std::vector<Member> aSet;
    aSet.reserve(3);
    bool bOldSet = false;
    for (const auto& [rSource, rPlace] : GetSet(rTarget)) {
        aSet.emplace_back(rSource.GetFull(FSYS_STYLE_HOST, false, MAX_PATH_CHARS), rPlace);
        bOldSet = bOldSet || rPlace.Exists(1);
    }

    bool bComplete = true;
    for (Member& r : aSet) {
        r.bInSource = r.aSource.Exists(1);
        if (!r.bInSource) continue;
        const DirEntry aDir = r.aTarget.GetPath();
        if (!aDir.Exists(1)) aDir.MakeDir(false);
        // Each is tried, so that each that cannot be copied is told.
        if (r.aCopier.Prepare() != FSYS_ERR_OK) bComplete = false;
    }
    if (!bComplete && bOldSet) {
        // Told as not copied: it was ready, but its set was not.
        for (Member& r : aSet)
            if (r.aCopier.IsPrepared()) r.aCopier.Discard(ECANCELED);
        return bTable;
    }
    for (Member& r : aSet) {
        if (!r.bInSource) {
            RemoveOld(r.aTarget);
            continue;
        }
        // Told as not copied when its Prepare failed.
        if (!r.aCopier.IsPrepared()) continue;
        r.bClearedReadOnly = ClearReadOnly(r.aTarget);
        if (r.aCopier.Place() != FSYS_ERR_OK && r.bClearedReadOnly)
            FileStat::SetReadOnlyFlag(r.aTarget, true);
    }
    return bTable;
}
