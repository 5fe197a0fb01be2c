// SPDX-License-Identifier: Apache-2.0
// MigrationTask_CopyFiles: transfers the files that the copy script names.
//
// The copy script is the group "CopyFileTask" of the host's code file (its
// format: docs/copy-script.md). Every entry names a source below the source
// installation and a destination below the target installation; the walk
// measures or copies the files it selects. Failures are silent: a missing
// code file, group or source, a directory that cannot be listed or a copy
// that fails only means less is transferred. An existing target file is
// replaced only by a complete copy, so nothing of the user's is lost.
#ifndef TAM_TASKS_COPYFILES_MIGRATION_TASK_COPYFILES_H
#define TAM_TASKS_COPYFILES_MIGRATION_TASK_COPYFILES_H

#include <cstdint>

#include "framework/setup_migration_task.h"
#include "platform/container.h"
#include "platform/dir_entry.h"
#include "platform/string.h"

class Config;
class CopyQueue;
class Dir;

class MigrationTask_CopyFiles : public SetupMigrationTask {
public:
    // pOwner names the code file (GetCodeFileName); it is not owned.
    explicit MigrationTask_CopyFiles(SetupMigrationPlugin* pOwner);
    ~MigrationTask_CopyFiles() override;

    // MIGEXEC_CALC: the summed size of every file the script selects (32
    // bits, wrapping), nothing changed. MIGEXEC_EXECUTE: copies them and
    // returns 0. Any other type, a null pEnv or an environment without both
    // installation directories: 0, no file touched.
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override;

    // The walk of the current entry, from rDir, which is aSourcePath or lies
    // below it; only meaningful while Execute has the entry's fields set. In
    // calculate mode it returns the size of the selected files of rDir (and
    // of its tree, for a directory key), otherwise 0. It may lower-case
    // aFilePattern.
    uint32_t ExecuteAction(const DirEntry& rDir);

private:
    struct WalkContext;

    // Resolves entry nKey of the selected group and walks it.
    uint32_t ExecuteEntry(const Config& rCodeFile, uint16_t nKey, const SiEnvironment& rEnv);
    // bThroughLink: rDir was reached through a link (or is where the walk
    // begins) and must be shown to lie inside the source installation.
    uint32_t WalkDirectory(const DirEntry& rDir, const DirEntry& rDestDir, WalkContext& rContext,
                           bool bThroughLink);
    // Whether the walk may go into the directory rListing opened, and why not.
    enum class Entering {
        kEnter,
        kUnreadable,   // it could not be opened
        kDestination,  // the entry's own destination, inside its source
        kOnWalk,       // a directory the walk is in, or one above where it began
        kWalked,       // reached through a link, and walked already
        kOutside,      // reached through a link that leads where the walk does not go
    };
    Entering MayEnter(const Dir& rListing, bool bThroughLink, WalkContext& rContext) const;
    // Tells, in execute mode, what a directory not entered leaves out.
    void TellNotEntered(Entering eWhy, const Dir& rListing, const DirEntry& rDir,
                        const DirEntry& rDestDir, const WalkContext& rContext) const;
    bool IsExcludedDate(const DirEntry& rSource, const WalkContext& rContext) const;
    // Puts a copy of rSource at rTarget, by way of the queue of the running
    // Execute. rTargetDirReady caches, for one directory's files, that
    // rTarget's parent exists, and rNewDir that the walk made it, so that
    // nothing of the target's stands there.
    void PlaceFile(const DirEntry& rSource, const DirEntry& rTarget, bool& rTargetDirReady,
                   bool& rNewDir);
    void ClearEntryLists();

    MigrationExecType eExecType;  // of the running Execute call
    CopyQueue* pQueue = nullptr;  // the running Execute's copies
    String aFilePattern;          // "*" for a directory key, else the key's last component
    DirEntry aSourceRoot;         // the source installation
    DirEntry aSourcePath;         // the entry's source directory
    DirEntry aDestPath;           // the entry's destination
    bool bDirectoryKey;           // the key ends in "/": the whole tree is walked
    bool bDestIsDirectory;        // the destination ends in "/": files keep their names
    bool bCreateDirectories;      // every visited directory gets its counterpart
    Container aExcludeList;       // of String*, owned; empty outside Execute
    Container aDateList;          // of DateTime*, owned; empty outside Execute
};

#endif
