#include "platform/change_listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/placement.h"
#include "platform/run_policy.h"
#include "platform/stop_request.h"
#include "platform/store/store.h"

namespace {

ChangeListener* pCurrent = nullptr;

// The storage library knows nothing of the runtime; it tells a hook of the
// files it creates, and the hook passes them on.
void TellFileCreated(const char* pFilename, void*) {
    // A privileged run gives what it makes in the target to the target owner.
    uid_t nUid = 0;
    gid_t nGid = 0;
    if (pFilename && tam_platform::OwnerForNew(pFilename, nUid, nGid)) {
        const int nIgnored = lchown(pFilename, nUid, nGid);
        (void)nIgnored;
    }
    ChangeListener* pListener = pCurrent;
    if (!pListener || !pFilename) return;
    struct stat aSt {};
    uint64_t nBytes = stat(pFilename, &aSt) == 0 ? static_cast<uint64_t>(aSt.st_size) : 0;
    pListener->OnFileCreated(pFilename, nBytes);
}

// A new storage file is about to get its name. After a stop request it is
// refused instead: the library then removes it and the create fails.
int TellFilePlacing(const char* pFilename, const char* pTemporary, int /*nFd*/, void*) {
    if (IsStopRequested()) return 1;
    ChangeListener* pListener = pCurrent;
    if (pListener && pFilename && pTemporary) pListener->OnFilePlacing(pFilename, pTemporary);
    return 0;
}

// A create that a stop request refused was interrupted, not failed.
void TellFileNotCreated(const char* pFilename, int nError, void*) {
    ChangeListener* pListener = pCurrent;
    if (!pListener || !pFilename || (nError == ECANCELED && IsStopRequested())) return;
    pListener->OnFileNotCreated(pFilename, nError);
}

// The placing hook is set from the start, listener or not, so that a stop
// request refuses new storage files in every host.
[[maybe_unused]] const bool bPlacingHooked =
    store_setFilePlacingHook(&TellFilePlacing, nullptr) == store_E_None;

}  // namespace

ChangeListener::~ChangeListener() = default;
void ChangeListener::OnCopyProgress(uint64_t, uint64_t) {}
std::string ChangeListener::OnFileReplacing(const std::string&) {
    return std::string();
}
void ChangeListener::OnFileCopied(const std::string&, const std::string&, uint64_t, bool,
                                  const std::string&) {}
void ChangeListener::OnFileCreated(const std::string&, uint64_t) {}
void ChangeListener::OnDirectoryCreated(const std::string&) {}
void ChangeListener::OnFileModeChanged(const std::string&, uint32_t, uint32_t) {}
void ChangeListener::OnProfileSaved(const std::string&, bool, const std::string&) {}
void ChangeListener::OnProfileEntryWritten(const std::string&, const std::string&,
                                           const std::string&, const std::optional<std::string>&,
                                           const std::string&) {}
void ChangeListener::OnFileCounted(const std::string&, uint64_t) {}
void ChangeListener::OnFileNotCopied(const std::string&, const std::string&, uint64_t, int) {}
void ChangeListener::OnFileSkipped(const std::string&, const std::string&, const std::string&) {}
void ChangeListener::OnDirectoryNotCreated(const std::string&, int) {}
void ChangeListener::OnProfileNotSaved(const std::string&, int) {}
void ChangeListener::OnFileNotCreated(const std::string&, int) {}
void ChangeListener::OnFilePlacing(const std::string&, const std::string&) {}
std::string ChangeListener::OnFileRemoving(const std::string&) {
    return std::string();
}
void ChangeListener::OnFileRemoved(const std::string&, const std::string&) {}
void ChangeListener::OnSourceIdentified(const std::string&, const std::string&,
                                        const SourceIdentity&) {}
bool ChangeListener::IsAlreadyPlaced(const std::string&, const std::string&,
                                     const SourceIdentity&) {
    return false;
}

namespace tam_platform {

void RefreshStoreHook() {
    const bool bNeeded = pCurrent || IsPrivilegedRun();
    store_setFileCreatedHook(bNeeded ? &TellFileCreated : nullptr, nullptr);
}

}  // namespace tam_platform

void SetChangeListener(ChangeListener* pListener) {
    pCurrent = pListener;
    tam_platform::RefreshStoreHook();
    store_setFileNotCreatedHook(pListener ? &TellFileNotCreated : nullptr, nullptr);
}
ChangeListener* GetChangeListener() {
    return pCurrent;
}
