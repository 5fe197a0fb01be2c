// SPDX-License-Identifier: Apache-2.0
#include "tasks/copyfiles/migration_task_copyfiles.h"

#include "framework/installation.h"
#include "framework/setup_migration_plugin.h"
#include "host/si_environment.h"
#include "platform/config.h"
#include "platform/copy_queue.h"
#include "platform/datetime.h"
#include "tasks/copyfiles/copy_script_value.h"

namespace {

// The emptiness test comes first because Len() - 1 has no valid position in an empty string.
bool EndsWithDelimiter(const String& rPath) {
    return !rPath.IsEmpty() && rPath.GetChar(rPath.Len() - 1) == '/';
}

}  // namespace

MigrationTask_CopyFiles::MigrationTask_CopyFiles(SetupMigrationPlugin* pOwner)
    : SetupMigrationTask(pOwner),
      eExecType(MIGEXEC_CALC),
      aSourceRoot(FSYS_FLAG_CURRENT),
      aSourcePath(FSYS_FLAG_CURRENT),
      aDestPath(FSYS_FLAG_CURRENT),
      bDirectoryKey(false),
      bDestIsDirectory(false),
      bCreateDirectories(false),
      aExcludeList(1024, 16, 16),
      aDateList(1024, 16, 16) {}

MigrationTask_CopyFiles::~MigrationTask_CopyFiles() {
    ClearEntryLists();
}

// The lists hold plain pointers, so each object is cast back to the type it was inserted as and
// deleted before Clear drops the pointers.
void MigrationTask_CopyFiles::ClearEntryLists() {
    for (uint32_t i = 0; i < aDateList.Count(); ++i)
        delete static_cast<DateTime*>(aDateList.GetObject(i));
    aDateList.Clear();
    for (uint32_t i = 0; i < aExcludeList.Count(); ++i)
        delete static_cast<String*>(aExcludeList.GetObject(i));
    aExcludeList.Clear();
}

uint32_t MigrationTask_CopyFiles::Execute(MigrationExecType eType, SiEnvironment* pEnv) {
    eExecType = eType;
    if (!pEnv || !pOwnerPlugin) return 0;
    if (!HasInstallations(*pEnv)) return 0;

    Config aCodeFile(pOwnerPlugin->GetCodeFileName());
    aCodeFile.SetGroup(String("CopyFileTask"));
    // The copies of every entry, placed by the runtime's workers where the
    // host asked for them; all placed before the task returns, so the tasks
    // after it find them.
    CopyQueue aQueue;
    pQueue = &aQueue;
    struct Unset {
        CopyQueue*& r;
        ~Unset() { r = nullptr; }
    } aUnset{pQueue};
    uint32_t nSum = 0;
    for (uint16_t i = 0; i < aCodeFile.GetKeyCount(); ++i) {
        nSum += ExecuteEntry(aCodeFile, i, *pEnv);
        // Exclusions and dates belong to one entry only.
        ClearEntryLists();
    }
    return nSum;
}

uint32_t MigrationTask_CopyFiles::ExecuteEntry(const Config& rCodeFile, uint16_t nKey,
                                               const SiEnvironment& rEnv) {
    // Set again for each entry, since the steps below append to these paths and may cut the
    // source.
    aSourceRoot = DirEntry(rEnv.aSourceInstallDir, FSYS_STYLE_HOST);
    aSourcePath = aSourceRoot;
    aDestPath = DirEntry(rEnv.aTargetInstallDir, FSYS_STYLE_HOST);
    const CopyScriptValue aValue(rCodeFile.ReadKey(nKey));
    String aKey = rCodeFile.GetKeyName(nKey);
    // Must precede the test for a trailing "/": in a quoted key the last character would be the
    // quote.
    EraseQuotes(aKey);
    bDirectoryKey = false;
    bDestIsDirectory = false;
    bCreateDirectories = aValue.aCreateFlag.ToUInt16() != 0;
    // An empty key would name the whole source installation, an empty
    // destination the target installation itself: neither is a transfer the
    // script can have meant, so the entry is left out.
    if (aKey.IsEmpty() || aValue.aDestination.IsEmpty()) return 0;
    // The system reads a path only up to a NUL: a destination holding one
    // would have files and directories made under another name than it says.
    if (aValue.aDestination.Search('\0') != STRING_NOTFOUND) return 0;

    if (!aValue.aExclusions.IsEmpty()) {
        uint16_t nIndex = 0;
        // GetToken moves nIndex to the next piece and sets STRING_NOTFOUND after the last. Two
        // blanks in a row give an empty pattern, which ExecuteAction skips.
        while (nIndex != STRING_NOTFOUND) {
            auto* pPattern = new String(aValue.aExclusions.GetToken(0, ' ', nIndex));
            pPattern->EraseLeadingChars(' ').EraseTrailingChars(' ');
            aExcludeList.Insert(pPattern, CONTAINER_APPEND);
        }
    }
    if (!aValue.aDates.IsEmpty()) {
        uint16_t nIndex = 0;
        while (nIndex != STRING_NOTFOUND) {
            String aPiece = aValue.aDates.GetToken(0, ';', nIndex);
            aPiece.EraseLeadingChars(' ').EraseTrailingChars(' ');
            auto* pDate = new DateTime;
            // Cut by position: "24021999" gives day 24, month 2, year 1999.
            pDate->SetDay(aPiece.Copy(0, 2).ToUInt16());
            pDate->SetMonth(aPiece.Copy(2, 2).ToUInt16());
            pDate->SetYear(aPiece.Copy(4, 4).ToUInt16());
            aDateList.Insert(pDate, CONTAINER_APPEND);
        }
    }

    bDirectoryKey = EndsWithDelimiter(aKey);
    bDestIsDirectory = EndsWithDelimiter(aValue.aDestination);
    aSourcePath += DirEntry(aKey, FSYS_STYLE_HOST);
    aDestPath += DirEntry(aValue.aDestination, FSYS_STYLE_HOST);
    // The walk compares these paths as text to find its position below the source, so they must
    // share the absolute form.
    if (!aSourceRoot.ToAbs() || !aSourcePath.ToAbs() || !aDestPath.ToAbs()) return 0;

    if (bDirectoryKey) {
        if (!aSourcePath.Exists(1)) return 0;
        aFilePattern = String("*");
    } else {
        if (!aSourcePath.GetPath().Exists(1)) return 0;
        // For the key "work/a*.txt" the pattern becomes "a*.txt" and aSourcePath is left at
        // "work", the directory to list.
        aFilePattern = aSourcePath.CutName(FSYS_STYLE_HOST);
    }
    return ExecuteAction(aSourcePath);
}
