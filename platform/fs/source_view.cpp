// SPDX-License-Identifier: Apache-2.0
#include "platform/fs/source_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_map>

#include "platform/fs/dir_anchor.h"
#include "platform/run/run_state.h"
#include "platform/run/what_if.h"
#include "platform/run_switches.h"
#include "platform/sys_calls.h"

namespace tam_platform {

namespace {

// One entry's status as a source is asked about: 40 bytes.
struct SeenStatus {
    uint64_t nIno;
    uint64_t nSize;
    int64_t nModified;  // nanoseconds since the epoch
    int64_t nChanged;
    uint32_t nUid;
    uint16_t nMode;  // file type and permission bits
    uint8_t eState;  // 0 nothing seen, 1 a status, 2 a look that failed
    uint8_t nError;  // its errno
};
static_assert(sizeof(SeenStatus) == 40);

// Nanoseconds since the epoch fit 64 bits from 1678 to 2262; a time beyond
// is not kept, and its file is looked at on disk as ever.
constexpr int64_t kMaxSeconds = 9'000'000'000;

struct KeptDir {
    std::string_view aDir;  // its key
    std::shared_ptr<const Listing> pListing;
    std::unique_ptr<SeenStatus[]> pSeen;  // one per entry, made with the first look
    uint64_t nKeptIn = 0;                 // the run that read it
    bool bUsedLater = false;              // a later run listed it
};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view a) const { return std::hash<std::string_view>()(a); }
};

struct SourceView {
    std::unordered_map<std::string, KeptDir, TextHash, std::equal_to<>> aByDir;
    std::unordered_map<const Listing*, KeptDir*> aByListing;
    // The one looked in last: a walk asks about one directory's entries in
    // a row.
    const Listing* pLastListing = nullptr;
    KeptDir* pLast = nullptr;

    KeptDir* Find(const Listing* p) {
        if (p == pLastListing) return pLast;
        const auto it = aByListing.find(p);
        if (it == aByListing.end()) return nullptr;
        pLastListing = p;
        pLast = it->second;
        return pLast;
    }
    void Forget(const Listing* p) {
        aByListing.erase(p);
        if (p == pLastListing) {
            pLastListing = nullptr;
            pLast = nullptr;
        }
    }
};

SourceView* pView = nullptr;

void DropAll() {
    delete pView;
    pView = nullptr;
}

// The entry aName's place in the reading, or -1.
int64_t IndexOf(const Listing& r, std::string_view aName) {
    const auto it = std::lower_bound(
        r.aEntries.begin(), r.aEntries.end(), aName,
        [&r](const Listing::Entry& e, std::string_view a) { return r.Name(e) < a; });
    if (it == r.aEntries.end() || r.Name(*it) != aName) return -1;
    return it - r.aEntries.begin();
}

// The kept record of the held directory nDirFd's reading, or null.
KeptDir* HeldRecord(int nDirFd) {
    if (!pView || nDirFd < 0 || !IsWhatIfMode()) return nullptr;
    const Listing* p = HeldListing(nDirFd);
    return p ? pView->Find(p) : nullptr;
}

int64_t Nanoseconds(const struct timespec& r) {
    return int64_t(r.tv_sec) * 1'000'000'000 + r.tv_nsec;
}

struct timespec FromNanoseconds(int64_t n) {
    int64_t nSec = n / 1'000'000'000, nNsec = n % 1'000'000'000;
    if (nNsec < 0) {
        nNsec += 1'000'000'000;
        --nSec;
    }
    struct timespec a {};
    a.tv_sec = static_cast<time_t>(nSec);
    a.tv_nsec = static_cast<long>(nNsec);
    return a;
}

}  // namespace

std::shared_ptr<const Listing> KeptListing(const std::string& rDir, int nFd, const Listing* pHeld) {
    if (!pView || !IsWhatIfMode()) return nullptr;
    const auto it = pView->aByDir.find(std::string_view(rDir));
    if (it == pView->aByDir.end()) return nullptr;
    KeptDir& r = it->second;
    // Opened anew: it must be the directory that was read, not another one
    // the path names now.
    if (r.pListing.get() != pHeld) {
        struct stat aSt {};
        if (tam::os::fstat(nFd, &aSt) != 0 || aSt.st_dev != r.pListing->nDev ||
            aSt.st_ino != r.pListing->nIno)
            return nullptr;
    }
    if (r.nKeptIn != RunNumber()) r.bUsedLater = true;
    return r.pListing;
}

void KeepListing(const std::string& rDir, const std::shared_ptr<const Listing>& pListing) {
    if (!IsWhatIfMode() || !pListing || !pListing->bKnown || !pListing->bComplete) return;
    try {
        if (!pView) {
            pView = new SourceView();
            OnOverlayClear(&DropAll);
        }
        auto it = pView->aByDir.find(std::string_view(rDir));
        if (it == pView->aByDir.end()) {
            it = pView->aByDir.try_emplace(rDir).first;
        } else {
            pView->Forget(it->second.pListing.get());
            it->second = KeptDir();
        }
        KeptDir& r = it->second;
        r.aDir = it->first;
        try {
            pView->aByListing.emplace(pListing.get(), &r);
        } catch (...) {
            pView->aByDir.erase(it);
            return;
        }
        r.pListing = pListing;
        r.nKeptIn = RunNumber();
    } catch (...) {
        // Not kept: asked of the disk again, as outside the mode.
    }
}

bool KeptLook(int nDirFd, const char* pName, struct stat& rSt, int& rError) {
    KeptDir* p = HeldRecord(nDirFd);
    if (!p || !p->pSeen) return false;
    const Listing& rListing = *p->pListing;
    const int64_t n = IndexOf(rListing, pName);
    if (n < 0) return false;
    const SeenStatus& r = p->pSeen[n];
    if (r.eState == 0) return false;
    rSt = {};
    if (r.eState == 2) {
        rError = r.nError;
        return true;
    }
    rError = 0;
    rSt.st_dev = rListing.nDev;
    rSt.st_ino = static_cast<ino_t>(r.nIno);
    rSt.st_mode = r.nMode;
    rSt.st_uid = r.nUid;
    rSt.st_size = static_cast<off_t>(r.nSize);
    rSt.st_mtim = FromNanoseconds(r.nModified);
    rSt.st_ctim = FromNanoseconds(r.nChanged);
    return true;
}

void KeepLook(int nDirFd, const char* pName, const struct stat& rSt, int nError) {
    KeptDir* p = HeldRecord(nDirFd);
    if (!p) return;
    const Listing& rListing = *p->pListing;
    const int64_t n = IndexOf(rListing, pName);
    if (n < 0) return;
    SeenStatus aSeen{};
    if (nError != 0) {
        if (nError > UINT8_MAX) return;
        aSeen.eState = 2;
        aSeen.nError = static_cast<uint8_t>(nError);
    } else {
        // What the record cannot hold is not kept: its file is looked at
        // again where it is asked about.
        if (rSt.st_dev != rListing.nDev || (rSt.st_mode & ~mode_t(0xFFFF)) != 0 ||
            rSt.st_size < 0 || std::abs(int64_t(rSt.st_mtim.tv_sec)) > kMaxSeconds ||
            std::abs(int64_t(rSt.st_ctim.tv_sec)) > kMaxSeconds)
            return;
        aSeen.eState = 1;
        aSeen.nIno = static_cast<uint64_t>(rSt.st_ino);
        aSeen.nSize = static_cast<uint64_t>(rSt.st_size);
        aSeen.nModified = Nanoseconds(rSt.st_mtim);
        aSeen.nChanged = Nanoseconds(rSt.st_ctim);
        aSeen.nUid = static_cast<uint32_t>(rSt.st_uid);
        aSeen.nMode = static_cast<uint16_t>(rSt.st_mode);
    }
    if (!p->pSeen) {
        p->pSeen.reset(new (std::nothrow) SeenStatus[rListing.aEntries.size()]());
        if (!p->pSeen) return;
    }
    p->pSeen[n] = aSeen;
}

void DoneWithListing(const Listing* pListing) {
    if (!pView) return;
    KeptDir* p = pView->Find(pListing);
    if (!p || !p->bUsedLater) return;
    pView->Forget(pListing);
    const auto it = pView->aByDir.find(p->aDir);
    if (it != pView->aByDir.end()) pView->aByDir.erase(it);
}

}  // namespace tam_platform
