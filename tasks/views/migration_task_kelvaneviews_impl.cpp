// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/migration_task_kelvaneviews_impl.h"

#include "framework/installation.h"
#include "framework/left_out.h"
#include "framework/sub_path.h"
#include "host/si_environment.h"
#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/copy_queue.h"
#include "platform/file_compare.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"
#include "platform/read_failure.h"
#include "platform/run_switches.h"
#include "tasks/views/kelvane_config_file_impl.h"
#include "tasks/views/kelvane_view_file_impl.h"
#include "tasks/views/views_tables.h"

namespace {

DirEntry entryOf(const String& rPath) {
    return DirEntry(rPath, FSYS_STYLE_HOST);
}

DirEntry operator/(const DirEntry& rBase, const char* pName) {
    return rBase + DirEntry(String(pName), FSYS_STYLE_HOST);
}

constexpr const char* VIEWS_LIST_NAME = "rootstg.scs";

// The map may hold names that must not become a path component, such as the
// empty name of a URL ending in "://", or the name of the views list, which a
// URL can spell as well ("news:rootstg") and whose copy would stand where the
// new list belongs; those are neither counted nor copied. Letter case is
// ignored, as some file systems ignore it.
bool isUsableCacheFileName(const String& rName) {
    return DirEntry::IsPlainFileName(rName.View()) &&
           rName.ICompare(String(VIEWS_LIST_NAME)) != COMPARE_EQUAL;
}

// Whether the view rView below rSource would have its copy where the new
// views list goes: a views list that lists itself, say. Such a view is
// neither counted nor copied, or the old list would take the new one's
// place. Letter case is ignored, as some file systems ignore it.
// The name is looked at first: asked of every view, twice a run, it is
// what rules nearly all of them out.
bool landsOnViewsList(const DirEntry& rSource, const DirEntry& rView) {
    return rView.Level() == rSource.Level() + 2 &&
           rView[0].GetName(FSYS_STYLE_HOST).ICompare(String(VIEWS_LIST_NAME)) == COMPARE_EQUAL &&
           rView[1].GetName(FSYS_STYLE_HOST).ICompare(String("config")) == COMPARE_EQUAL &&
           isSubPath(rView, rSource);
}

// Where rView, below rSource, goes below rUser by its relative path.
DirEntry placeBelow(const DirEntry& rSource, const DirEntry& rUser, const DirEntry& rView) {
    const std::string& rBase = rSource.Text();
    const std::string& rPath = rView.Text();
    const size_t nFrom = rBase.size() + (rBase.back() == '/' ? 0 : 1);
    return nFrom < rPath.size() ? rUser + DirEntry(std::string_view(rPath).substr(nFrom)) : rUser;
}

// Whether the run's listener confirms that an earlier run of this migration
// placed rTarget from rSource as rSource is now: a run that goes on after a
// cut one finds its own copies so. Without a listener, outside skip mode or
// without that word, a file in the target is the target's.
bool placedByEarlierRun(const DirEntry& rSource, const DirEntry& rTarget) {
    ChangeListener* pListener = GetChangeListener();
    SourceIdentity aIdentity;
    if (!pListener || !IsSkipPlacedMode() || !IdentifySource(rSource, aIdentity)) return false;
    try {
        return pListener->IsAlreadyPlaced(rSource.Text(), rTarget.Text(), aIdentity);
    } catch (...) {
        return false;
    }
}

void tellSkipped(const DirEntry& rSource, const DirEntry& rTarget, const char* pReason) {
    if (ChangeListener* pListener = GetChangeListener())
        pListener->OnFileSkipped(rSource.Text(), rTarget.Text(), pReason);
}

// Whether both are regular files with the same bytes, read as the run's
// rules allow (no link in the target followed, none out of the source).
bool isSameContent(const DirEntry& rA, const DirEntry& rB) {
    return HaveSameBytes(rA, rB);
}

}  // namespace

MigrationTask_KelvaneViews_Impl::MigrationTask_KelvaneViews_Impl() = default;

MigrationTask_KelvaneViews_Impl::~MigrationTask_KelvaneViews_Impl() {
    for (auto& rEntry : aCacheFileMap) delete rEntry.second;
}

bool MigrationTask_KelvaneViews_Impl::init(SiEnvironment* pEnv) {
    if (bInitialized) return true;
    // Set before anything else: whatever the first call finds is final.
    bInitialized = true;
    aSourcePath = pEnv->aSourceInstallDir;

    DirEntry aRootStorage = entryOf(aSourcePath) / "config" / VIEWS_LIST_NAME;
    if (!aRootStorage.Exists(1)) return true;
    const DirEntry aTargetUser = entryOf(pEnv->aTargetInstallDir) / "user";
    // A views list that is there and cannot be read leaves every view out.
    if (const ReadFailure aFailure = CheckReadableFile(aRootStorage); aFailure.Failed())
        TellNotTransferred(aRootStorage, aTargetUser / "config" / VIEWS_LIST_NAME, aFailure);

    for (const String* pName = aCacheFileNames; !pName->IsEmpty(); ++pName)
        if (aCacheFileMap.find(*pName) == aCacheFileMap.end())
            aCacheFileMap.emplace(*pName, new ViewFileList);

    KelvaneConfigFile_Impl aConfigFile(FullPath(aRootStorage));
    aViews = aConfigFile.getViews();

    const DirEntry aSource = entryOf(aSourcePath);
    for (auto aIt = aViews.begin(); aIt != aViews.end();) {
        const DirEntry aView = entryOf(aIt->aViewPath);
        const bool bInside = isSubPath(aView, aSource);
        KelvaneViewFile_Impl aViewFile(FullPath(aView));
        const bool bValid = aViewFile.isValid();
        // A view file that is not what a view file is stays out without a
        // word; one that cannot be read at all is told, with its cache files
        // it takes along. Outside the installation it stays where it is, but
        // its cache files, which only it names, are left out.
        if (!bValid) {
            if (const ReadFailure aFailure = CheckReadableFile(aView); aFailure.Failed())
                TellNotTransferred(aView, bInside ? placeBelow(aSource, aTargetUser, aView) : aView,
                                   aFailure);
        }
        if (bValid) {
            const String& rURL = aViewFile.getReferredURL();
            bool bKnownScheme = false;
            for (const String* pScheme = aURLSchemes; !pScheme->IsEmpty() && !bKnownScheme;
                 ++pScheme)
                bKnownScheme = rURL.Compare(*pScheme, pScheme->Len()) == COMPARE_EQUAL;
            if (bKnownScheme) {
                auto [aPos, bNew] =
                    aCacheFileMap.try_emplace(aViewFile.getCacheFileName(), nullptr);
                if (bNew) aPos->second = new ViewFileList;
                if (bInside) aPos->second->push_back(*aIt);
            }
        }
        // Views inside the source installation either move to their cache
        // file's list or, when they cannot be read, are dropped.
        if (bInside)
            aIt = aViews.erase(aIt);
        else
            ++aIt;
    }
    return true;
}

uint32_t MigrationTask_KelvaneViews_Impl::calcTotalTransferSize(SiEnvironment* pEnv) {
    if (!init(pEnv) || aCacheFileMap.empty()) return 0;
    const DirEntry aSource = entryOf(aSourcePath);
    const DirEntry aStore = aSource / "store";
    const DirEntry aConfig = aSource / "config";

    uint32_t nTotal = 0;  // wraps, as the host counts in 32 bits
    ChangeListener* pListener = GetChangeListener();
    // One look tells whether the file is there and its size.
    auto addSize = [&nTotal, pListener](const DirEntry& rFile) {
        const FileStat aStat(rFile, 1);
        if (aStat.GetError() != FSYS_ERR_OK) return;
        const uint64_t nSize = aStat.GetSize64();
        nTotal += static_cast<uint32_t>(nSize);
        if (pListener) pListener->OnFileCounted(rFile.Text(), nSize);
    };
    for (const auto& [rName, pList] : aCacheFileMap) {
        if (!isUsableCacheFileName(rName)) continue;
        const DirEntry aName = entryOf(rName);
        addSize(aConfig + aName);
        addSize(aStore + aName);
        for (const ViewFileEntry_Impl& rView : *pList) {
            const DirEntry aView = entryOf(rView.aViewPath);
            if (!landsOnViewsList(aSource, aView)) addSize(aView);
        }
    }
    return nTotal;
}

void MigrationTask_KelvaneViews_Impl::transferFiles(SiEnvironment* pEnv) {
    if (!init(pEnv) || aCacheFileMap.empty()) return;
    const DirEntry aSource = entryOf(aSourcePath);
    const DirEntry aTarget = entryOf(pEnv->aTargetInstallDir);
    const DirEntry aSourceStore = aSource / "store";
    const DirEntry aSourceConfig = aSource / "config";
    const DirEntry aTargetStore = aTarget / "user" / "store";
    const DirEntry aTargetConfig = aTarget / "user" / "config";

    if (!ensureDirectory(aTargetStore)) return;
    if (!ensureDirectory(aTargetConfig)) return;
    // The copies go by way of the runtime's workers where the host asked
    // for them; names are chosen here, and every copy is placed before the
    // views list is written.
    CopyQueue aQueue;
    pQueue = &aQueue;
    aReadyDir.clear();
    struct Unset {
        CopyQueue*& r;
        std::string& rDir;
        ~Unset() {
            r = nullptr;
            rDir.clear();
        }
    } aUnset{pQueue, aReadyDir};

    // A run of this migration that was cut before it wrote the views list
    // leaves cache files and views that no list names. The run that goes
    // on after it finds them: a copy the listener confirms that run placed
    // from this unchanged source, and that is still byte for byte ours, is
    // ours to go on with. Any other file in the target is the target's own.
    const DirEntry aTargetList = aTargetConfig / VIEWS_LIST_NAME;
    const bool bListMissing = !aTargetList.Exists(1);
    auto fOurs = [](const DirEntry& rSource, const DirEntry& rTarget) {
        return placedByEarlierRun(rSource, rTarget) && isSameContent(rSource, rTarget);
    };
    std::string aCaseDir;  // the directory whose letter case is known
    bool bCaseSensitive = true;
    for (const auto& [rName, pList] : aCacheFileMap) {
        if (!isUsableCacheFileName(rName)) continue;
        const DirEntry aName = entryOf(rName);
        const bool bInConfig = (aTargetConfig + aName).Exists(1);
        const bool bInStore = (aTargetStore + aName).Exists(1);
        // A cache file the target has already belongs to views there; ours
        // would not match it. Only our own earlier copies let the views follow.
        if ((bInConfig || bInStore) &&
            (!bListMissing || (bInConfig && !fOurs(aSourceConfig + aName, aTargetConfig + aName)) ||
             (bInStore && !fOurs(aSourceStore + aName, aTargetStore + aName)))) {
            if (bInConfig)
                tellSkipped(aSourceConfig + aName, aTargetConfig + aName, "the target has one");
            if (bInStore)
                tellSkipped(aSourceStore + aName, aTargetStore + aName, "the target has one");
            continue;
        }
        if (!bInConfig && (aSourceConfig + aName).Exists(1))
            copyFile(aSourceConfig + aName, aTargetConfig + aName, [](FSysError) {});
        if (!bInStore && (aSourceStore + aName).Exists(1))
            copyFile(aSourceStore + aName, aTargetStore + aName, [](FSysError) {});

        for (const ViewFileEntry_Impl& rView : *pList) {
            const DirEntry aView = entryOf(rView.aViewPath);
            DirEntry aPlaced(FSYS_FLAG_CURRENT);
            bool bReused = false;
            if (!makeTargetPath(aSource, aTarget, aView, aPlaced, bListMissing, &bReused)) continue;
            String aStoredPath = aPlaced.GetFull(FSYS_STYLE_STORED, false, MAX_PATH_CHARS);
            // The framework compares listed paths as text; on a file system
            // that ignores case it expects them in lower case. The answer
            // is the directory's, which holds one view after another.
            if (const DirEntry aDir = aPlaced[1]; aDir.Text() != aCaseDir) {
                bCaseSensitive = aPlaced.IsCaseSensitive(FSYS_STYLE_HOST);
                aCaseDir = aDir.Text();
            }
            if (!bCaseSensitive) aStoredPath.ToLower();
            // Listed in its place now; taken off again should its copy fail.
            const auto aAt = aViews.emplace(aViews.end(), aStoredPath, rView.aViewInfo);
            if (bReused)
                tellSkipped(aView, aPlaced, "already placed");
            else
                copyFile(aView, aPlaced, [this, aAt](FSysError nErr) {
                    if (nErr != FSYS_ERR_OK) aViews.erase(aAt);
                });
        }
    }
    aQueue.Drain();

    // An existing views list is never replaced (flush refuses it).
    if (!bListMissing)
        tellSkipped(entryOf(aSourcePath) / "config" / VIEWS_LIST_NAME, aTargetList,
                    "the target has one");
    KelvaneConfigFile_Impl aNewList(FullPath(aTargetList));
    aNewList.setViews(aViews);
    aNewList.flush();
}

bool MigrationTask_KelvaneViews_Impl::ensureDirectory(const DirEntry& rEntry) {
    if (!rEntry.Exists(1)) rEntry.MakeDir(false);
    return rEntry.Exists(1);
}

bool MigrationTask_KelvaneViews_Impl::ensureViewDirectory(const DirEntry& rDir) {
    if (pQueue && rDir.Text() == aReadyDir) return true;
    if (!ensureDirectory(rDir)) return false;
    if (pQueue) aReadyDir = rDir.Text();
    return true;
}

bool MigrationTask_KelvaneViews_Impl::makeTargetPath(const DirEntry& rSource,
                                                     const DirEntry& rTarget, const DirEntry& rView,
                                                     DirEntry& rOut, bool bMayReuse,
                                                     bool* pReused) {
    const DirEntry aUser = rTarget / "user";
    if (pReused) *pReused = false;
    if (!isSubPath(rView, rSource) || landsOnViewsList(rSource, rView)) return false;
    const uint16_t nViewLevels = rView.Level();
    const uint16_t nSourceLevels = rSource.Level();

    DirEntry aPlace = aUser;
    for (uint16_t n = static_cast<uint16_t>(nViewLevels - nSourceLevels - 1);; --n) {
        // Only plain names may be joined: ".." or an empty name would lead
        // out of the user directory.
        String aName = rView[n].GetName(FSYS_STYLE_HOST);
        if (!DirEntry::IsPlainFileName(aName.View())) return false;
        aPlace += DirEntry(aName, FSYS_STYLE_HOST);
        if (n == 0) break;
    }
    if (!isSubPath(aPlace, aUser)) return false;
    if (!ensureViewDirectory(aPlace[1])) return false;
    // A copy still on its way there is there already.
    if (pQueue) pQueue->Settle(aPlace);
    if (aPlace.Exists(1)) {
        // The copy a cut run of this migration made, as the listener
        // confirms, still byte for byte the view: it is the view's place
        // already, and copying again would leave it there unlisted for good.
        // That run may have found the name taken as well and gone on to a
        // new one: the names up to the first free one are looked at in the
        // order a new name is chosen.
        if (bMayReuse && pReused && GetChangeListener() && IsSkipPlacedMode()) {
            const DirEntry aDir = aPlace[1];
            const String aName = aPlace.GetName(FSYS_STYLE_HOST);
            for (uint32_t n = 1; n <= FSYS_SHORTNAME_MAX_TRIES; ++n) {
                const DirEntry aTry =
                    n == 1 ? aPlace
                           : aDir + DirEntry(std::string_view(
                                        DirEntry::ShortNameCandidate(aName.View(), n)));
                if (!aTry.Exists(1)) break;
                if (placedByEarlierRun(rView, aTry) && isSameContent(rView, aTry)) {
                    *pReused = true;
                    rOut = aTry;
                    return true;
                }
            }
        }
        // Never overwrite a view the target has already, nor one on its
        // way: the free name is chosen with every copy placed.
        if (pQueue) pQueue->Drain();
        DirEntry aFree = aPlace[1];
        if (!aFree.MakeShortName(aPlace.GetName(FSYS_STYLE_HOST), FSYS_KIND_NONE, true,
                                 FSYS_STYLE_PORTABLE))
            return false;
        aPlace = aFree;
    }
    rOut = aPlace;
    return true;
}

bool MigrationTask_KelvaneViews_Impl::copyFile(const DirEntry& rSource, const DirEntry& rTarget,
                                               std::function<void(FSysError)> fDone) {
    if (pQueue && fDone) {
        pQueue->Copy(rSource, rTarget, std::move(fDone));
        return true;
    }
    FileCopier aCopier(rSource, rTarget);
    const FSysError nErr = aCopier.Execute(0);
    if (fDone) fDone(nErr);
    return nErr == FSYS_ERR_OK;
}

void MigrationTask_KelvaneViews_Impl::transferIniSettings(SiEnvironment* pEnv) {
    const DirEntry aSourceProfile = SourceProfile(*pEnv);
    if (!aSourceProfile.Exists(1)) return;
    const DirEntry aTargetProfile = TargetProfile(*pEnv);

    // Declared in this order so that the target is saved and closed first.
    Config aSource(FullPath(aSourceProfile));
    Config aTarget(FullPath(aTargetProfile));
    if (!ProfileWasRead(aSource, aSourceProfile, aTargetProfile) ||
        !ProfileWasRead(aTarget, aTargetProfile, aTargetProfile))
        return;
    const String aGroup("INet");
    aSource.SetGroup(aGroup);
    aTarget.SetGroup(aGroup);
    // Values, the mail password among them, are carried as the source holds
    // them; none is ever shown or logged.
    for (const String* pKey = aINetKeys; !pKey->IsEmpty(); ++pKey) {
        String aValue = aSource.ReadKey(*pKey);
        if (aValue.IsEmpty()) continue;
        aValue.Convert(CHARSET_MS_1252, CHARSET_UTF8, true);
        aTarget.WriteKey(*pKey, aValue);
    }
}
