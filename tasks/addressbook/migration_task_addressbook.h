// SPDX-License-Identifier: Apache-2.0
// MigrationTask_AddressBook: finds the old address book through the source
// profile (group "Database", key "Addressbook"), measures its three files,
// writes its column map into <target installation>/user/database/addrconvrc
// and copies the files there under fixed names.
#ifndef TAM_TASKS_ADDRESSBOOK_MIGRATION_TASK_ADDRESSBOOK_H
#define TAM_TASKS_ADDRESSBOOK_MIGRATION_TASK_ADDRESSBOOK_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/setup_migration_task.h"
#include "platform/dir_entry.h"
#include "platform/string.h"

class MigrationTask_AddressBook : public SetupMigrationTask {
public:
    explicit MigrationTask_AddressBook(SetupMigrationPlugin* pOwner);
    ~MigrationTask_AddressBook() override;

    // MIGEXEC_CALC: the three files' combined size. MIGEXEC_EXECUTE: the
    // column map, then, only when one was written, the files; returns 0. A
    // null pEnv gives 0 and does nothing.
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;

    // Fills the three source paths from the source profile. A token that is
    // empty leaves its path(s) as an earlier call set them.
    void SetSourceAddressBookFilePath(SiEnvironment* pEnv);
    // The sizes of the three source files added up (wrapping at 2^32); a path
    // that is empty or names no regular file adds 0.
    uint32_t GetOldAddressBookFilesSize() const;
    // Writes the "AddressBookFields" value of the source profile, unchanged,
    // into the column map file. False, nothing written, when the value is
    // empty, pEnv is null or the target directory is empty.
    bool CreateAddressBookMapConfigFile(SiEnvironment* pEnv);
    // Copies the files into the target installation rTarget. Where an old
    // set stands there (any of the three files), as one set: every copy is
    // made first, beside its target, then all are put in place; a copy that
    // cannot be made leaves the whole old set, and a file the source does
    // not have leaves no old counterpart (the listener is told,
    // OnFileRemoving/OnFileRemoved, and may keep it). Where none stands,
    // each file that can be copied is placed, and the one that cannot is
    // told as not copied. True when the ".dbf"/".dbt" pair was part of the
    // set (whatever the copies gave).
    bool CopyFiles(const DirEntry& rTarget);

    // The source paths as the last SetSourceAddressBookFilePath left them.
    const String& GetDbfFilePath() const { return aDbfFilePath; }
    const String& GetDbtFilePath() const { return aDbtFilePath; }
    const String& GetSdbFilePath() const { return aSdbFilePath; }

private:
    // The set's files that the paths name, each with its place below the
    // target installation rTarget: the table and memo file when both are
    // named, then the ".sdb" file when it is.
    std::vector<std::pair<DirEntry, DirEntry>> GetSet(const DirEntry& rTarget) const;
    // Tells every file of the set that the source has as not transferred.
    void TellSetNotCopied(const DirEntry& rTarget, const std::string& rReason) const;

    DirEntry aSourceProfileEntry;  // only used to open the source profile
    String aDbfFilePath;           // full path of the source table
    String aDbtFilePath;           // full path of the source memo file
    String aSdbFilePath;           // path of the source ".sdb" file
};

#endif
