// SPDX-License-Identifier: Apache-2.0
#include "platform/run/store_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/dir_entry.h"
#include "platform/run/placement.h"
#include "platform/run/what_if.h"
#include "platform/run_policy.h"
#include "platform/run_switches.h"
#include "platform/store/store.h"
#include "platform/sys_calls.h"

namespace {

// Why the placing hook refused the last new storage file, for the
// not-created hook that follows it on the same thread.
struct Refusal {
    std::string aPath;
    int nError = 0;  // ECANCELED for a stop, 0 for what-if mode
    uint64_t nSize = 0;
};
thread_local Refusal aRefusal;

// The temporaries the listener has heard of before they were created, each
// as "name\0temporary": it hears of each once, not again at its placing.
thread_local std::vector<std::string> aAnnounced;

std::string AnnouncedKey(const char* pFilename, const char* pTemporary) {
    std::string aKey(pFilename);
    aKey += '\0';
    aKey += pTemporary;
    return aKey;
}

// Whether pTemporary was announced for pFilename; forgets it.
bool ForgetAnnounced(const char* pFilename, const char* pTemporary) {
    if (aAnnounced.empty()) return false;
    const auto it =
        std::find(aAnnounced.begin(), aAnnounced.end(), AnnouncedKey(pFilename, pTemporary));
    if (it == aAnnounced.end()) return false;
    aAnnounced.erase(it);
    return true;
}

// A new storage file is about to be built in pTemporary. The listener hears
// of it now, as of any placing, so that a journal names the temporary before
// it exists and a run killed while the file is built leaves nothing unknown.
// A what-if run builds outside the target, and a stopped one places nothing.
void TellTemporary(const char* pFilename, const char* pTemporary, void*) {
    ChangeListener* pListener = GetChangeListener();
    if (!pListener || !pFilename || !pTemporary || IsWhatIfMode() || IsStopRequested()) return;
    try {
        aAnnounced.push_back(AnnouncedKey(pFilename, pTemporary));
    } catch (...) {
        return;  // heard of at its placing instead
    }
    pListener->OnFilePlacing(pFilename, pTemporary);
}

// The storage library knows nothing of the runtime; it tells hooks of the
// files it creates, and the hooks pass them on.
void TellFileCreated(const char* pFilename, void*) {
    ChangeListener* pListener = GetChangeListener();
    if (!pListener || !pFilename) return;
    struct stat aSt {};
    uint64_t nBytes = tam::os::stat(pFilename, &aSt) == 0 ? static_cast<uint64_t>(aSt.st_size) : 0;
    pListener->OnFileCreated(pFilename, nBytes);
}

// Whether a privileged run may give the new file pFilename its name: no
// link below the target root on its way, none in its place.
int GuardedPlacement(const char* pFilename) {
    const DirEntry aFile{std::string_view(pFilename)};
    const int nDir = tam_platform::OpenGuardedDir(aFile.GetPath().Text());
    if (nDir < 0) return errno ? errno : ELOOP;
    struct stat aSt {};
    const std::string aName(aFile.Name());
    const int nErr = tam::os::fstatat(nDir, aName.c_str(), &aSt, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(aSt.st_mode)
                         ? ELOOP
                         : 0;
    tam::os::close(nDir);
    return nErr;
}

// Whether a what-if run could give the new file pFilename its name: its
// directory is one the run would have made, or one that exists and may be
// written; the errno of the failure otherwise.
int WhatIfMayPlace(const char* pFilename) {
    const DirEntry aFile{std::string_view(pFilename)};
    const std::string aDir = aFile.GetPath().Text();
    tam_platform::OverlayView aView;
    if (tam_platform::OverlayFind(aDir, aView))
        return aView.eKind == tam_platform::Seen::kDir    ? 0
               : aView.eKind == tam_platform::Seen::kGone ? ENOENT
                                                          : ENOTDIR;
    const bool bGuarded = tam_platform::IsGuardedTarget(pFilename);
    if (bGuarded) {
        if (const int nErr = GuardedPlacement(pFilename); nErr != 0) return nErr;
    }
    const int nDir = bGuarded ? tam_platform::OpenGuardedDir(aDir)
                              : tam::os::open(aDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (nDir < 0) return errno ? errno : ENOENT;
    const int nErr = MayWriteInto(nDir);
    tam::os::close(nDir);
    return nErr;
}

// A new storage file is about to get its name. After a stop request it is
// refused instead: the library then removes it and the create fails. In
// what-if mode it is refused too, and told as made; a privileged run gives
// it to the target owner, through its descriptor, before it has a name.
int TellFilePlacing(const char* pFilename, const char* pTemporary, int nFd, void*) {
    if (!pFilename) return 0;
    aRefusal = Refusal();
    auto fRefuse = [&](int nError) {
        aRefusal.aPath = pFilename;
        aRefusal.nError = nError;
        struct stat aSt {};
        if (nFd >= 0 && tam::os::fstat(nFd, &aSt) == 0)
            aRefusal.nSize = static_cast<uint64_t>(aSt.st_size);
        return 1;
    };
    if (IsStopRequested()) return fRefuse(ECANCELED);
    // The file was built elsewhere; a real run would need its directory (one
    // the run would have made counts), the right to write there and, run as
    // root, no link on the way.
    if (IsWhatIfMode()) return fRefuse(WhatIfMayPlace(pFilename));
    if (tam_platform::IsGuardedTarget(pFilename)) {
        if (const int nErr = GuardedPlacement(pFilename); nErr != 0) return fRefuse(nErr);
    }
    uid_t nUid = 0;
    gid_t nGid = 0;
    if (tam_platform::OwnerForNew(pFilename, nUid, nGid) &&
        (nFd < 0 || tam::os::fchown(nFd, nUid, nGid) != 0))
        return fRefuse(nFd < 0 ? EBADF : errno);
    ChangeListener* pListener = GetChangeListener();
    if (pListener && pTemporary && !ForgetAnnounced(pFilename, pTemporary))
        pListener->OnFilePlacing(pFilename, pTemporary);
    // Not given its name where the record of it could not be kept.
    if (pListener && !pListener->IsPlacingRecorded(pFilename)) return fRefuse(ECANCELED);
    return 0;
}

// A create that a stop request refused was interrupted, not failed; one that
// what-if mode refused is what the run would have made.
void TellFileNotCreated(const char* pFilename, int nError, void*) {
    if (!pFilename) return;
    std::erase_if(aAnnounced, [&](const std::string& rKey) {
        return rKey.compare(0, rKey.find('\0'), pFilename) == 0;
    });
    Refusal aWhy;
    if (nError == ECANCELED && aRefusal.aPath == pFilename) aWhy = std::move(aRefusal);
    aRefusal = Refusal();
    if (nError == ECANCELED && aWhy.aPath.empty() && IsStopRequested()) return;
    if (!aWhy.aPath.empty() && aWhy.nError == ECANCELED) return;
    if (!aWhy.aPath.empty() && aWhy.nError == 0) {
        tam_platform::OverlayPut(pFilename, tam_platform::Seen::kFile, aWhy.nSize, 0644);
        if (ChangeListener* pListener = GetChangeListener())
            pListener->OnFileCreated(pFilename, aWhy.nSize);
        return;
    }
    if (!aWhy.aPath.empty()) nError = aWhy.nError;
    if (ChangeListener* pListener = GetChangeListener())
        pListener->OnFileNotCreated(pFilename, nError);
}
}  // namespace

namespace tam_platform {

void StartStoreHooks() {
    // Set listener or not, so that a stop request, what-if mode and a
    // privileged run's policy hold in every host.
    static std::atomic<bool> bStarted{false};
    if (bStarted.exchange(true)) return;
    store_setFilePlacingHook(&TellFilePlacing, nullptr);
    store_setFileNotCreatedHook(&TellFileNotCreated, nullptr);
    store_setTemporaryHook(&TellTemporary, nullptr);
}

void ConnectCreatedHook(bool bOn) {
    store_setFileCreatedHook(bOn ? &TellFileCreated : nullptr, nullptr);
}

}  // namespace tam_platform
