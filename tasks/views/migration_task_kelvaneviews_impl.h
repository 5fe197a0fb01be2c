// SPDX-License-Identifier: Apache-2.0
// MigrationTask_KelvaneViews_Impl: the work of the content views task.
//
// Discovery (init) runs once per object, with the environment of its first
// call: it reads the source installation's views list and sorts the views
// into those that stay (outside the source installation, kept in aViews) and
// those to copy, listed under the cache file they refer to (aCacheFileMap).
// The transfer never overwrites and writes nothing outside
// <target installation>/user. Failures are silent and only shrink what is
// transferred.
#ifndef TAM_TASKS_VIEWS_MIGRATION_TASK_KELVANEVIEWS_IMPL_H
#define TAM_TASKS_VIEWS_MIGRATION_TASK_KELVANEVIEWS_IMPL_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "platform/dir_entry.h"
#include "platform/string.h"
#include "tasks/views/view_file_entry_impl.h"

struct SiEnvironment;

// Cache file names in the order of String::Compare over the whole text.
struct CacheFileNameLess {
    bool operator()(const String& rA, const String& rB) const {
        return rB.Compare(rA, STRING_LEN) == COMPARE_GREATER;
    }
};
using ViewFileList = std::list<ViewFileEntry_Impl>;
// The lists are owned by the map's holder.
using CacheFileMap = std::map<String, ViewFileList*, CacheFileNameLess>;

class CopyQueue;

class MigrationTask_KelvaneViews_Impl {
public:
    MigrationTask_KelvaneViews_Impl();
    ~MigrationTask_KelvaneViews_Impl();
    MigrationTask_KelvaneViews_Impl(const MigrationTask_KelvaneViews_Impl&) = delete;
    MigrationTask_KelvaneViews_Impl& operator=(const MigrationTask_KelvaneViews_Impl&) = delete;

    // View discovery; only the first call works. Always true. pEnv must not
    // be null.
    bool init(SiEnvironment* pEnv);
    // The bytes transferFiles would copy (counting files it would skip),
    // each counted file told to the listener with its true size.
    uint32_t calcTotalTransferSize(SiEnvironment* pEnv);
    // Copies cache files and views and writes the target's views list. A
    // cache file the target has already is left alone, and the views that
    // refer to it are not copied, unless the target has no views list yet
    // and the listener confirms that an earlier, cut run of this migration
    // placed it from this very source (IsAlreadyPlaced, in skip mode), and
    // it is still byte for byte ours; then the views follow. A view whose
    // place at its own relative path is taken gets a new name beside it,
    // unless, without a views list in the target, the listener confirms the
    // same of the file there or under a new name tried before the first
    // free one: then it is listed there, not copied again.
    // What is left alone on purpose (a cache file or a views list the
    // target has, a view placed already) is told to the listener as
    // skipped.
    void transferFiles(SiEnvironment* pEnv);
    // Carries the profile group "INet" into the target profile.
    void transferIniSettings(SiEnvironment* pEnv);

    // Makes a missing directory with its ancestors; whether it exists now.
    bool ensureDirectory(const DirEntry& rEntry);
    // The same for the directory of a view's place. Within a transfer the
    // one made or found last is not looked at again: the views of a cache
    // file go one after the other into the same directory, and a copy into
    // one that has gone since fails and is taken off the list.
    bool ensureViewDirectory(const DirEntry& rDir);
    // Where the view file rView below rSource goes below rTarget/user: the
    // same relative path, or a free new name beside it when that is taken.
    // With bMayReuse, in skip mode with a listener, a file at the same
    // relative path, or at one of the new names tried before the first free
    // one, that the listener confirms an earlier run of this migration
    // placed from rView as it is now (and that is still byte for byte rView)
    // is its place already: rOut names it and *pReused is set, and nothing
    // needs copying. False, rOut untouched, when
    // rView is not below rSource, its place would be the new views list's (config/rootstg.scs, in
    // any letter case), the place would not lie inside rTarget/user, its directory cannot be made
    // or no free name is found.
    bool makeTargetPath(const DirEntry& rSource, const DirEntry& rTarget, const DirEntry& rView,
                        DirEntry& rOut, bool bMayReuse = false, bool* pReused = nullptr);
    // Copies rSource onto rTarget: at once, or by way of the queue of the
    // running transfer, when fDone (given) hears the outcome. True when the
    // copy was made or handed on.
    bool copyFile(const DirEntry& rSource, const DirEntry& rTarget,
                  std::function<void(FSysError)> fDone = {});

    const CacheFileMap& getCacheFileMap() const { return aCacheFileMap; }
    const ViewFileList& getViews() const { return aViews; }

private:
    CacheFileMap aCacheFileMap;
    ViewFileList aViews;
    String aSourcePath;
    CopyQueue* pQueue = nullptr;  // the running transfer's copies
    std::string aReadyDir;        // the running transfer's last view directory
    bool bInitialized : 1 = false;
};

#endif
