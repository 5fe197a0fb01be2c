// The walk of one copy-script entry: selecting, measuring and placing files.
#include "tasks/copyfiles/migration_task_copyfiles.h"

#include <optional>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "platform/dir.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"
#include "platform/wildcard.h"

// What stays the same for the whole walk of one entry, prepared once rather
// than for every file.
struct MigrationTask_CopyFiles::WalkContext {
    std::vector<WildCard> aExcludes;
    Time aUTCOffset{0, 0};
};

namespace {

bool IsDotName(std::string_view aName) {
    return aName == "." || aName == "..";
}

// The text of rPath below rBase; empty unless rBase is a proper ancestor.
// Both are normalised, so whole components line up with the delimiters.
std::string_view PathBelow(const DirEntry& rPath, const DirEntry& rBase) {
    std::string_view aPath = rPath.Text();
    std::string_view aBase = rBase.Text();
    if (aPath.size() <= aBase.size() || aPath.substr(0, aBase.size()) != aBase) return {};
    if (aBase.back() == '/') return aPath.substr(aBase.size());  // the root
    if (aPath[aBase.size()] != '/') return {};                   // "/a/bc" is not below "/a/b"
    return aPath.substr(aBase.size() + 1);
}

}  // namespace

uint32_t MigrationTask_CopyFiles::ExecuteAction(const DirEntry& rDir) {
    if (eExecType != MIGEXEC_CALC && eExecType != MIGEXEC_EXECUTE) return 0;

    WalkContext aContext;
    aContext.aExcludes.reserve(aExcludeList.Count());
    for (uint32_t i = 0; i < aExcludeList.Count(); ++i) {
        const auto* pPattern = static_cast<const String*>(aExcludeList.GetObject(i));
        // An empty pattern matches only an empty name, which no file has.
        if (!pPattern->IsEmpty()) aContext.aExcludes.emplace_back(*pPattern);
    }
    if (aDateList.Count() != 0) aContext.aUTCOffset = Time::GetUTCOffset();

    // The destination mirrors rDir's position below the entry's source.
    DirEntry aDestDir(aDestPath);
    std::string_view aBelow = PathBelow(rDir, aSourcePath);
    if (!aBelow.empty()) aDestDir += DirEntry(aBelow);

    uint32_t nTotal = WalkDirectory(rDir, aDestDir, aContext);
    return eExecType == MIGEXEC_CALC ? nTotal : 0;
}

uint32_t MigrationTask_CopyFiles::WalkDirectory(const DirEntry& rDir, const DirEntry& rDestDir,
                                                const WalkContext& rContext) {
    uint32_t nTotal = 0;

    // The listings leave out symbolic links to directories, so the walk
    // neither loops nor leaves the source tree. The subdirectory listing
    // lives until this directory is done: while it lives the runtime holds
    // the directory open, so listing its own entries below needs no second
    // opening, nor, when nothing changed meanwhile, a second reading.
    std::optional<Dir> aSubDirs;
    if (bDirectoryKey) {
        aSubDirs.emplace(rDir, FSYS_KIND_DIR);
        for (uint32_t i = 0; i < aSubDirs->Count(true); ++i) {
            const DirEntry aSubDir = (*aSubDirs)[i];
            std::string_view aName = aSubDir.Name();
            // A destination inside the source tree is not walked again, or
            // each run would copy the copies one level deeper.
            if (IsDotName(aName) || aSubDir == aDestPath) continue;
            nTotal += WalkDirectory(aSubDir, rDestDir + DirEntry(aName), rContext);
        }
    }

    const Dir aEntries(rDir, FSYS_KIND_ALL);
    if (aEntries.Count(true) == 0) return nTotal;

    const bool bCalc = eExecType == MIGEXEC_CALC;
    if (!bCalc && bDirectoryKey && bCreateDirectories) rDestDir.MakeDir(false);
    // Names are compared and placed in lower case where the file system
    // ignores case; the exclusion patterns keep theirs.
    const bool bFoldCase = !rDir.IsCaseSensitive(FSYS_STYLE_HOST);
    if (bFoldCase) aFilePattern.ToLower();
    const WildCard aPattern(aFilePattern);
    const bool bAppendName = bDirectoryKey || bDestIsDirectory;
    DirEntry aTarget(rDestDir);
    bool bTargetDirReady = false;
    String aFoldedName;

    for (uint32_t i = 0; i < aEntries.Count(true); ++i) {
        const DirEntry aSource = aEntries[i];
        // The entry's own status decides what it is, not the listing: the
        // entry may have changed since the directory was read.
        const FileStat aStat(aSource, 1);
        std::string_view aName = aSource.Name();
        if (bFoldCase) {
            aFoldedName = String(aName);
            aFoldedName.ToLower();
            aName = aFoldedName.View();
        }
        // Directories are never transferred as files.
        if (IsDotName(aName) || aStat.GetKind() == FSYS_KIND_DIR) continue;
        if (!aPattern.Matches(aName)) continue;
        bool bExcluded = false;
        for (const WildCard& rExclude : rContext.aExcludes) {
            if (rExclude.Matches(aName)) {
                bExcluded = true;
                break;
            }
        }
        if (bExcluded || IsExcludedDate(aSource, rContext)) continue;

        if (bCalc) {
            // The size as it is now, not as it was when the entry was listed.
            nTotal += FileStat(aSource, 1).GetSize();
            continue;
        }
        if (bAppendName) {
            aTarget = rDestDir;
            aTarget += DirEntry(aName);
        }
        // The source is the listed entry, whatever the case of its name:
        // only the copy takes the folded name.
        PlaceFile(aSource, aTarget, bTargetDirReady);
    }
    return nTotal;
}

bool MigrationTask_CopyFiles::IsExcludedDate(const DirEntry& rSource,
                                             const WalkContext& rContext) const {
    for (uint32_t i = 0; i < aDateList.Count(); ++i) {
        // Each record looks at the file afresh: a file touched during the
        // walk is judged by its date now.
        const FileStat aStat(rSource, 1);
        DateTime aModified(aStat.DateModified(), aStat.TimeModified());
        aModified -= rContext.aUTCOffset;
        if (aModified.GetDate() == static_cast<const DateTime*>(aDateList.GetObject(i))->GetDate())
            return true;
    }
    return false;
}

void MigrationTask_CopyFiles::PlaceFile(const DirEntry& rSource, const DirEntry& rTarget,
                                        bool& rTargetDirReady) {
    bool bClearedReadOnly = false;
    if (FileStat::HasReadOnlyFlag() && FileStat::GetReadOnlyFlag(rTarget))
        bClearedReadOnly = FileStat::SetReadOnlyFlag(rTarget, false) == FSYS_ERR_OK;
    if (!rTargetDirReady) {
        const DirEntry aTargetDir = rTarget.GetPath();
        rTargetDirReady = aTargetDir.Exists(1) || aTargetDir.MakeDir(false);
    }
    // The old target is not deleted first: the copier renames a complete
    // copy over it, so a copy that fails leaves the old file, flag and all.
    FileCopier aCopier(rSource, rTarget);
    if (aCopier.Execute(0) != FSYS_ERR_OK && bClearedReadOnly)
        FileStat::SetReadOnlyFlag(rTarget, true);
}
