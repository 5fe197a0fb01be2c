// SPDX-License-Identifier: Apache-2.0
#include "tasks/settings/migration_task_paths_impl.h"

#include "framework/installation.h"
#include "framework/left_out.h"
#include "framework/sub_path.h"
#include "host/si_environment.h"
#include "platform/config.h"
#include "platform/dir_entry.h"

const PathKeyEntry aPathKeyTable[] = {
    {"Autostart-Dir", "", PATHMERGE_REPLACE},
    {"Backup-Path", "", PATHMERGE_REPLACE},
    {"Desktop-Dir", "", PATHMERGE_APPEND},
    // The new versions name the user's dictionary directory differently.
    {"Dictionary-Path", "UserDictionary-Dir", PATHMERGE_REPLACE},
    {"Download-Dir", "", PATHMERGE_REPLACE},
    {"Glossary-Path", "", PATHMERGE_APPEND},
    {"Quickstart-Dir", "", PATHMERGE_REPLACE},
    {"Template-Path", "", PATHMERGE_APPEND},
    {"Work-Path", "", PATHMERGE_REPLACE},
    {"", "", PATHMERGE_REPLACE},
};

const WildCard aPathExcludeWildCards[] = {
    WildCard(String("*$(*")),
    WildCard(String("file:///{*")),
    WildCard(String("")),
};

namespace {

// A value that fills a String completely may have been cut short when it was
// read; its last path could be a different path, so it is left alone.
bool MayBeCut(const String& rValue) {
    return rValue.Len() >= STRING_MAXLEN;
}

bool IsExcluded(const String& rPiece) {
    for (const WildCard* p = aPathExcludeWildCards; !p->GetPattern().IsEmpty(); ++p)
        if (p->Matches(rPiece)) return true;
    return false;
}

}  // namespace

void filterPathList(String& rList, SiEnvironment* pEnv) {
    if (!pEnv) {
        rList = String();
        return;
    }
    const String aList(rList);
    String aResult;
    // Not made absolute: the settings name paths as the old installation
    // knew them, and the host names that installation the same way.
    const DirEntry aBase(String(pEnv->aSourceInstallDir), FSYS_STYLE_HOST);

    const uint16_t nCount = aList.GetTokenCount(';');
    uint16_t nIndex = 0;  // walks the list once instead of rescanning it per piece
    for (uint16_t i = 0; i < nCount; ++i) {
        const String aPiece = aList.GetToken(0, ';', nIndex);
        // Not trimmed: a blank may belong to a path.
        if (aPiece.IsEmpty() || IsExcluded(aPiece)) continue;
        // Paths of the old installation itself would point the new one
        // back into a directory that setup may remove.
        if (isSubPath(DirEntry(aPiece, FSYS_STYLE_HOST), aBase)) continue;
        aResult += aPiece;
        aResult += ';';
    }
    if (!aResult.IsEmpty() && aResult.GetChar(aResult.Len() - 1) == ';')
        aResult.Erase(aResult.Len() - 1);
    rList = aResult;
}

bool mergePathList(int32_t nMode, const String& rTarget, const String& rSource, String& rResult) {
    String aMerged;
    switch (nMode) {
        case PATHMERGE_REPLACE:
            aMerged = rSource;
            break;
        case PATHMERGE_PREPEND:
            aMerged = rSource;
            if (!rTarget.IsEmpty()) {
                aMerged += ';';
                aMerged += rTarget;
            }
            break;
        case PATHMERGE_APPEND:
            aMerged = rTarget;
            if (!rTarget.IsEmpty() && rTarget.GetChar(rTarget.Len() - 1) != ';') aMerged += ';';
            aMerged += rSource;
            break;
        default:
            return false;
    }
    // A String cuts off what does not fit, so a full one lost the end of a path.
    if (MayBeCut(aMerged)) return false;
    rResult = aMerged;
    return true;
}

void MigrationTask_Paths_Impl::transferPathsSettings(SiEnvironment* pEnv) {
    if (!pEnv || !HasInstallations(*pEnv)) return;

    const DirEntry aSourceProfile = SourceProfile(*pEnv);
    if (!aSourceProfile.Exists(1)) return;

    const DirEntry aTargetProfile = TargetProfile(*pEnv);
    Config aSource(FullPath(aSourceProfile));
    Config aTarget(FullPath(aTargetProfile));
    if (!ProfileWasRead(aSource, aSourceProfile, aTargetProfile) ||
        !ProfileWasRead(aTarget, aTargetProfile, aTargetProfile))
        return;
    aSource.SetGroup(String("Directories"));
    aTarget.SetGroup(String("Directories"));

    for (const PathKeyEntry* pRow = aPathKeyTable; *pRow->pKey; ++pRow) {
        const String aKey(pRow->pKey);
        String aList = aSource.ReadKey(aKey);
        if (aList.IsEmpty() || MayBeCut(aList)) continue;
        filterPathList(aList, pEnv);
        if (aList.IsEmpty()) continue;

        const String aWriteKey(*pRow->pNewKey ? pRow->pNewKey : pRow->pKey);
        // Only the merging modes look at what the target holds.
        String aPrevious;
        if (pRow->nMergeMode != PATHMERGE_REPLACE) aPrevious = aTarget.ReadKey(aKey);
        String aMerged;
        if (mergePathList(pRow->nMergeMode, aPrevious, aList, aMerged))
            aTarget.WriteKey(aWriteKey, aMerged);
    }
}
