// SPDX-License-Identifier: Apache-2.0
// The walk of one copy-script entry: selecting, measuring and placing files.
#include "tasks/copyfiles/migration_task_copyfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "framework/left_out.h"
#include "platform/change_listener.h"
#include "platform/copy_queue.h"
#include "platform/datetime.h"
#include "platform/dir.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"
#include "platform/read_failure.h"
#include "platform/run_policy.h"
#include "platform/wildcard.h"

// What stays the same for the whole walk of one entry, prepared once rather
// than for every file.
struct MigrationTask_CopyFiles::WalkContext {
    std::vector<WildCard> aExcludes;
    Time aUTCOffset{0, 0};
    // The source installation as it was found when the entry's walk began.
    DirIdentity aRoot;
    // The entry's own directory, once the walk has entered it: links below
    // it may lead anywhere inside it, or inside the source installation.
    std::optional<DirIdentity> aTop;
    // The entry's destination, when it existed then.
    std::optional<DirIdentity> aDest;
    // The directories the walk is in now, and those above where it began:
    // a link to any of them would make it loop.
    std::vector<DirIdentity> aOnWalk;
    // Every directory walked for this entry: a link to one of them is not
    // followed, so no directory is walked twice through links.
    std::set<DirIdentity> aWalked;
    // In a privileged run, a link to a file is counted and copied only when
    // it stays in the source installation: a link to a root-only file could
    // hand it to the user. (The copier refuses to read such a source too;
    // the walk leaves it out of the count as well.)
    bool bPrivileged = false;
    // Execute mode: what the walk leaves out is told (once, not in both
    // passes).
    bool bTell = false;
    ChangeListener* pListener = nullptr;
};

namespace {

bool IsDotName(std::string_view aName) {
    return aName == "." || aName == "..";
}

bool Contains(const std::vector<DirIdentity>& rChain, const DirIdentity& rDir) {
    return std::find(rChain.begin(), rChain.end(), rDir) != rChain.end();
}

// Whether the file a link leads to lies in the directory rRoot or below
// it, decided on the directory the file is in as it is now.
bool LeadsInto(const DirEntry& rLink, const DirIdentity& rRoot) {
    char* pReal = realpath(rLink.Text().c_str(), nullptr);
    if (!pReal) return false;
    const DirEntry aFile{std::string_view(pReal)};
    std::free(pReal);
    return Contains(Dir::Ancestry(aFile.GetPath()), rRoot);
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
    // Without its source installation there is nothing the walk may enter.
    const std::vector<DirIdentity> aRoot = Dir::Ancestry(aSourceRoot);
    if (aRoot.empty()) return 0;
    aContext.aRoot = aRoot.front();
    if (const std::vector<DirIdentity> aDest = Dir::Ancestry(aDestPath); !aDest.empty())
        aContext.aDest = aDest.front();
    aContext.bPrivileged = IsPrivilegedRun();
    aContext.bTell = eExecType == MIGEXEC_EXECUTE;
    aContext.pListener = GetChangeListener();

    // The destination mirrors rDir's position below the entry's source.
    DirEntry aDestDir(aDestPath);
    std::string_view aBelow = PathBelow(rDir, aSourcePath);
    if (!aBelow.empty()) aDestDir += DirEntry(aBelow);

    // The entry's own directory is reached through a path that may hold
    // links: it is checked as a directory reached through a link is.
    uint32_t nTotal = WalkDirectory(rDir, aDestDir, aContext, true);
    return eExecType == MIGEXEC_CALC ? nTotal : 0;
}

MigrationTask_CopyFiles::Entering MigrationTask_CopyFiles::MayEnter(const Dir& rListing,
                                                                    bool bThroughLink,
                                                                    WalkContext& rContext) const {
    DirIdentity aDir;
    if (!rListing.GetIdentity(aDir)) return Entering::kUnreadable;
    // A destination inside the source tree is not walked again, or each run
    // would copy the copies one level deeper; by identity, as a link may
    // lead there under another name.
    if (rContext.aDest && aDir == *rContext.aDest) return Entering::kDestination;
    if (Contains(rContext.aOnWalk, aDir)) return Entering::kOnWalk;
    if (bThroughLink) {
        if (rContext.aWalked.count(aDir)) return Entering::kWalked;
        // Decided on the directory that was opened, not on the link's text,
        // so a link changed meanwhile cannot lead the walk out.
        const std::vector<DirIdentity> aChain = rListing.Ancestry();
        if (!rContext.aTop) {
            // The entry's own directory: walked wherever the key leads, as
            // the script names it (an installation's work/ may be a link to
            // the user's documents), except that a privileged run reads
            // nothing outside the source installation for the user.
            if (aChain.empty()) return Entering::kUnreadable;
            if (rContext.bPrivileged && !Contains(aChain, rContext.aRoot))
                return Entering::kOutside;
            rContext.aTop = aDir;
            // What lies above it is on the walk too.
            rContext.aOnWalk.assign(aChain.rbegin(), aChain.rend() - 1);
        } else if (!Contains(aChain, rContext.aRoot) && !Contains(aChain, *rContext.aTop)) {
            return Entering::kOutside;
        }
    }
    return Entering::kEnter;
}

void MigrationTask_CopyFiles::TellNotEntered(Entering eWhy, const Dir& rListing,
                                             const DirEntry& rDir, const DirEntry& rDestDir,
                                             const WalkContext& rContext) const {
    if (!rContext.bTell) return;
    switch (eWhy) {
        case Entering::kEnter:
        case Entering::kDestination:  // the entry's own copies
            return;
        case Entering::kUnreadable:
            TellNotTransferred(rDir, rDestDir,
                               rListing.GetError() != 0
                                   ? ReadFailure::OfError(rListing.GetError())
                                   : ReadFailure::Because("its place in the file system cannot "
                                                          "be followed"));
            return;
        case Entering::kOutside:
            TellNotTransferred(
                rDir, rDestDir,
                ReadFailure::Because(rContext.aTop ? "a link out of the source installation, which "
                                                     "the walk does not follow"
                                                   : "a link out of the source installation, which "
                                                     "a run as root does not follow"));
            return;
        case Entering::kOnWalk:
            TellSkipped(rDir, rDestDir, "a link back into the directories it lies in");
            return;
        case Entering::kWalked:
            TellSkipped(rDir, rDestDir, "a link to a directory walked already");
            return;
    }
}

uint32_t MigrationTask_CopyFiles::WalkDirectory(const DirEntry& rDir, const DirEntry& rDestDir,
                                                WalkContext& rContext, bool bThroughLink) {
    uint32_t nTotal = 0;

    // Links to directories are followed where they stay inside the source
    // installation, and never to a directory the walk is in or walked
    // already (MayEnter). The subdirectory listing lives until this
    // directory is done: while it lives the runtime holds the directory
    // open, so listing its own entries below needs no second opening, nor,
    // when nothing changed meanwhile, a second reading.
    std::optional<Dir> aSubDirs;
    if (bDirectoryKey) {
        aSubDirs.emplace(rDir, FSYS_KIND_DIR | FSYS_KIND_DIRLINK);
        if (const Entering eEnter = MayEnter(*aSubDirs, bThroughLink, rContext);
            eEnter != Entering::kEnter) {
            TellNotEntered(eEnter, *aSubDirs, rDir, rDestDir, rContext);
            return 0;
        }
        DirIdentity aDir;
        aSubDirs->GetIdentity(aDir);
        rContext.aOnWalk.push_back(aDir);
        rContext.aWalked.insert(aDir);
        // Real directories first: a link to one of them then finds it
        // walked under its own name.
        for (const bool bLinks : {false, true}) {
            for (uint32_t i = 0; i < aSubDirs->Count(true); ++i) {
                if ((aSubDirs->GetKind(i) == FSYS_KIND_DIRLINK) != bLinks) continue;
                const DirEntry aSubDir = (*aSubDirs)[i];
                std::string_view aName = aSubDir.Name();
                if (IsDotName(aName) || aSubDir == aDestPath) continue;
                nTotal += WalkDirectory(aSubDir, rDestDir + DirEntry(aName), rContext, bLinks);
            }
        }
        rContext.aOnWalk.pop_back();
    }

    // What else stands there is listed too, to be told as left out.
    const Dir aEntries(rDir, FSYS_KIND_ALL | (rContext.bTell ? FSYS_KIND_OTHER : 0));
    if (!bDirectoryKey) {
        if (const Entering eEnter = MayEnter(aEntries, bThroughLink, rContext);
            eEnter != Entering::kEnter) {
            TellNotEntered(eEnter, aEntries, rDir, rDestDir, rContext);
            return 0;
        }
    }
    if (aSubDirs) {
        // Listed once more, perhaps through the path's text: it must still
        // be the directory the walk decided to enter.
        DirIdentity aFirst, aNow;
        if (!aSubDirs->GetIdentity(aFirst) || !aEntries.GetIdentity(aNow) || !(aFirst == aNow))
            return nTotal;
    }
    if (aEntries.Count(true) == 0) return nTotal;

    const bool bCalc = eExecType == MIGEXEC_CALC;
    // A directory this walk makes holds no file of the target's yet: none
    // has a read-only flag to clear.
    bool bNewDir = false;
    if (!bCalc && bDirectoryKey && bCreateDirectories) {
        bNewDir = !rDestDir.Exists(1);
        if (!rDestDir.MakeDir(false)) bNewDir = false;
    }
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
        // A file the listing saw as a regular one (no link) is taken for
        // one: the copier opens it and looks at what it opened, and a file
        // that became something else meanwhile is skipped there. Anything
        // else, and any entry whose size or date is asked, is looked at
        // afresh: the entry's own status decides what it is.
        const bool bListedFile = aEntries.GetKind(i) == FSYS_KIND_FILE && !aEntries.IsLink(i);
        std::optional<FileStat> aStat;
        if (bCalc || !bListedFile) aStat.emplace(aSource, 1);
        std::string_view aName = aSource.Name();
        if (bFoldCase) {
            aFoldedName = String(aName);
            aFoldedName.ToLower();
            aName = aFoldedName.View();
        }
        // Directories are never transferred as files.
        if (IsDotName(aName) || (aStat && aStat->GetKind() == FSYS_KIND_DIR)) continue;
        if (!aPattern.Matches(aName)) continue;
        bool bExcluded = false;
        for (const WildCard& rExclude : rContext.aExcludes) {
            if (rExclude.Matches(aName)) {
                bExcluded = true;
                break;
            }
        }
        if (bExcluded || IsExcludedDate(aSource, rContext)) continue;
        if (bAppendName) {
            aTarget = rDestDir;
            aTarget += DirEntry(aName);
        }
        if (aEntries.GetKind(i) == FSYS_KIND_OTHER) {
            // A device, a FIFO or a socket has no content to copy, and a
            // link that loops has none either; a link that cannot be
            // followed for another reason hides a file that is not
            // transferred.
            const ReadFailure aWhat = aEntries.GetOther(i);
            if (aWhat.nError != 0 && aWhat.nError != ELOOP)
                TellNotTransferred(aSource, aTarget, aWhat);
            else
                TellSkipped(
                    aSource, aTarget,
                    aWhat.nError == ELOOP ? std::string("a link that loops") : aWhat.aReason);
            continue;
        }
        // A refusal of the run's rules, not a choice: told as not copied.
        if (rContext.bPrivileged && aEntries.IsLink(i) && !LeadsInto(aSource, rContext.aRoot)) {
            if (!bCalc && rContext.pListener)
                rContext.pListener->OnFileNotCopied(aSource.Text(), aTarget.Text(), 0, EACCES);
            continue;
        }

        if (bCalc) {
            // The size as it is now, not as it was when the entry was listed.
            const uint64_t nSize = aStat->GetSize64();
            nTotal += static_cast<uint32_t>(nSize);
            if (rContext.pListener) rContext.pListener->OnFileCounted(aSource.Text(), nSize);
            continue;
        }
        // The source is the listed entry, whatever the case of its name:
        // only the copy takes the folded name.
        PlaceFile(aSource, aTarget, bTargetDirReady, bNewDir);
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
                                        bool& rTargetDirReady, bool& rNewDir) {
    if (!rTargetDirReady) {
        const DirEntry aTargetDir = rTarget.GetPath();
        rTargetDirReady = aTargetDir.Exists(1);
        if (!rTargetDirReady) rNewDir = rTargetDirReady = aTargetDir.MakeDir(false);
    }
    bool bClearedReadOnly = false;
    if (!rNewDir && FileStat::HasReadOnlyFlag() && FileStat::GetReadOnlyFlag(rTarget))
        bClearedReadOnly = FileStat::SetReadOnlyFlag(rTarget, false) == FSYS_ERR_OK;
    // The old target is not deleted first: the copier renames a complete
    // copy over it, so a copy that fails leaves the old file, flag and all.
    CopyQueue::Done fDone;
    if (bClearedReadOnly)
        fDone = [rTarget](FSysError nErr) {
            if (nErr != FSYS_ERR_OK) FileStat::SetReadOnlyFlag(rTarget, true);
        };
    if (pQueue) {
        pQueue->Copy(rSource, rTarget, std::move(fDone));
        return;
    }
    FileCopier aCopier(rSource, rTarget);
    const FSysError nErr = aCopier.Execute(0);
    if (fDone) fDone(nErr);
}
