// SPDX-License-Identifier: Apache-2.0
#include "platform/fs/source_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs/dir_anchor.h"
#include "platform/run/run_state.h"
#include "platform/run/what_if.h"
#include "platform/run_switches.h"
#include "platform/sys_calls.h"

namespace tam_platform {

namespace {

// One entry's status as a source is asked about it: 32 bytes.
struct SeenStatus {
    int64_t nModified;  // nanoseconds since the epoch
    int64_t nChanged;
    uint64_t nSize;
    int32_t nInode;  // less the directory's own inode number
    uint16_t nMode;  // file type and permission bits
    uint8_t eState;  // kNothing, kStatus or kFailed
    uint8_t nError;  // the errno of a look that failed
};
static_assert(sizeof(SeenStatus) == 32);
constexpr uint8_t kNothing = 0, kStatus = 1, kFailed = 2;

// Nanoseconds since the epoch fit 64 bits from 1678 to 2262; a time beyond
// is not kept, and its file is looked at on disk as ever.
constexpr int64_t kMaxSeconds = 9'000'000'000;

struct Block;

// The record of one directory's reading, in a block with what follows it:
// a status for each entry, each entry's type, the names, the directory's
// text. The names are in the reading's (sorted) order, each as the length
// of what it shares with the one before (at most 255) and the rest of it,
// ending in a NUL: names in one directory share much of their beginnings.
struct DirRecord {
    uint64_t nNumber;  // unique; a Listing made from it carries it
    uint64_t nKeptIn;  // the run that read it
    dev_t nDev;
    ino_t nIno;
    unsigned long nFsType;
    Block* pBlock;
    std::weak_ptr<const Listing> pLast;  // the last Listing made of it, while it lives
    uint32_t nEntries;
    uint32_t nNameBytes;    // of the names, coded
    uint32_t nNamesLength;  // of the names as a Listing holds them
    uint32_t nDirBytes;
    int32_t nProbe;   // the entry that is the reading's probe name, or -1
    uint32_t nOwner;  // the owner every kept status has
    bool bOwnerSet;
    bool bUsedLater;  // a later run listed it

    SeenStatus* Seen() { return reinterpret_cast<SeenStatus*>(this + 1); }
    unsigned char* Types() { return reinterpret_cast<unsigned char*>(Seen() + nEntries); }
    char* Names() { return reinterpret_cast<char*>(Types() + nEntries); }
    std::string_view Dir() { return {Names() + nNameBytes, nDirBytes}; }
    static size_t SizeFor(size_t nEntries, size_t nNameBytes, size_t nDirBytes) {
        const size_t n =
            sizeof(DirRecord) + nEntries * (sizeof(SeenStatus) + 1) + nNameBytes + nDirBytes;
        return (n + alignof(DirRecord) - 1) & ~(alignof(DirRecord) - 1);
    }
};

// What the name b shares with the name a before it, as the record codes it.
size_t Shared(std::string_view a, std::string_view b) {
    const size_t nMax = std::min({a.size(), b.size(), size_t(UINT8_MAX)});
    size_t n = 0;
    while (n < nMax && a[n] == b[n]) ++n;
    return n;
}

// Records are kept in blocks in the order the directories were read, and
// a block goes once every record in it is let go: the execution lets the
// records go in about the order the calculation made them.
constexpr size_t kBlockSize = size_t(1) << 18;

// Mapped of their own, so that a block let go is given back to the system
// at once rather than left in the heap between smaller allocations.
struct Block {
    char* pData = nullptr;
    size_t nSize = 0;
    size_t nUsed = 0;
    uint32_t nLive = 0;

    explicit Block(size_t n) {
        void* p =
            tam::os::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        pData = static_cast<char*>(p);
        nSize = n;
    }
    ~Block() {
        if (pData) munmap(pData, nSize);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

struct SourceView {
    std::thread::id aThread = std::this_thread::get_id();
    std::unordered_map<std::string_view, DirRecord*> aByDir;
    std::unordered_map<uint64_t, DirRecord*> aByNumber;
    std::vector<std::unique_ptr<Block>> aBlocks;  // the last one is being filled
    uint64_t nLastNumber = 0;
    // The one asked about last: a walk asks about one directory's entries
    // in a row.
    uint64_t nLastAsked = 0;
    DirRecord* pLastAsked = nullptr;
    int64_t nLastIndex = 0;  // the entry asked about last, in a Listing of it

    ~SourceView() {
        for (auto& r : aByDir) r.second->~DirRecord();
    }

    DirRecord* Numbered(uint64_t n) {
        if (n == 0) return nullptr;
        if (n == nLastAsked) return pLastAsked;
        const auto it = aByNumber.find(n);
        if (it == aByNumber.end()) return nullptr;
        nLastAsked = n;
        pLastAsked = it->second;
        return pLastAsked;
    }

    void* Allocate(size_t n, Block*& rBlock) {
        if (aBlocks.empty() || aBlocks.back()->nSize - aBlocks.back()->nUsed < n) {
            // Whole pages: a record larger than a block gets one of its own.
            auto p = std::make_unique<Block>((std::max(n, kBlockSize) + 4095) & ~size_t(4095));
            if (!p->pData) return nullptr;
            // The block filled so far goes now if nothing in it is used.
            if (!aBlocks.empty() && aBlocks.back()->nLive == 0) aBlocks.pop_back();
            aBlocks.push_back(std::move(p));
        }
        Block& r = *aBlocks.back();
        void* pAt = r.pData + r.nUsed;
        r.nUsed += n;
        ++r.nLive;
        rBlock = &r;
        return pAt;
    }

    // Forgets the record p and frees its block if it was the last in it.
    void Drop(DirRecord* p) {
        aByDir.erase(p->Dir());
        aByNumber.erase(p->nNumber);
        if (nLastAsked == p->nNumber) {
            nLastAsked = 0;
            pLastAsked = nullptr;
        }
        Block* pBlock = p->pBlock;
        p->~DirRecord();
        if (--pBlock->nLive != 0 || pBlock == aBlocks.back().get()) return;
        for (auto it = aBlocks.begin(); it != aBlocks.end(); ++it) {
            if (it->get() == pBlock) {
                aBlocks.erase(it);
                return;
            }
        }
    }
};

SourceView* pView = nullptr;

void DropAll() {
    delete pView;
    pView = nullptr;
}

// The view, when what-if mode is on and this is the thread that keeps it.
SourceView* View() {
    if (!pView || !IsWhatIfMode() || pView->aThread != std::this_thread::get_id()) return nullptr;
    return pView;
}

// The entry aName's place in the reading, or -1.
int64_t IndexOf(const Listing& r, std::string_view aName) {
    const auto it = std::lower_bound(
        r.aEntries.begin(), r.aEntries.end(), aName,
        [&r](const Listing::Entry& e, std::string_view a) { return r.Name(e) < a; });
    if (it == r.aEntries.end() || r.Name(*it) != aName) return -1;
    return it - r.aEntries.begin();
}

bool IsNamed(const Listing& r, size_t n, const char* pName) {
    if (n >= r.aEntries.size()) return false;
    const std::string_view aName = r.Name(r.aEntries[n]);
    // Stops at the end of the shorter one: pName may be shorter than aName.
    return std::strncmp(aName.data(), pName, aName.size()) == 0 && pName[aName.size()] == 0;
}

// The record of the held directory nDirFd's reading and pName's place in
// it, or null. A walk asks about the entries in their order, each perhaps
// more than once: the one asked about last and the one after it are tried
// first.
DirRecord* HeldRecord(int nDirFd, const char* pName, int64_t& rIndex) {
    SourceView* pSv = View();
    if (!pSv || nDirFd < 0) return nullptr;
    const Listing* pListing = HeldListing(nDirFd);
    if (!pListing) return nullptr;
    DirRecord* p = pSv->Numbered(pListing->nKept);
    if (!p) return nullptr;
    const int64_t nLast = pSv->nLastIndex;
    if (IsNamed(*pListing, size_t(nLast), pName))
        rIndex = nLast;
    else if (IsNamed(*pListing, size_t(nLast + 1), pName))
        rIndex = nLast + 1;
    else
        rIndex = IndexOf(*pListing, pName);
    if (rIndex < 0) return nullptr;
    pSv->nLastIndex = rIndex;
    return p;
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

// A reading made from the record, as the directory's reading was.
std::shared_ptr<const Listing> MakeListing(DirRecord& r) {
    auto p = std::make_shared<Listing>();
    std::string& rNames = p->aNames;
    rNames.reserve(r.nNamesLength);
    p->aEntries.reserve(r.nEntries);
    const char* pCoded = r.Names();
    const unsigned char* pTypes = r.Types();
    size_t nLast = 0;  // where the name before starts
    for (uint32_t i = 0; i < r.nEntries; ++i) {
        const size_t nShared = static_cast<unsigned char>(*pCoded++);
        const size_t nRest = std::strlen(pCoded);
        const size_t nAt = rNames.size();
        rNames.append(rNames, nLast, nShared);
        rNames.append(pCoded, nRest + 1);
        pCoded += nRest + 1;
        p->aEntries.push_back(
            {static_cast<uint32_t>(nAt), static_cast<uint16_t>(nShared + nRest), pTypes[i]});
        nLast = nAt;
    }
    if (r.nProbe >= 0) p->aProbeName = p->Name(p->aEntries[size_t(r.nProbe)]);
    p->nFsType = r.nFsType;
    p->bKnown = true;
    p->nDev = r.nDev;
    p->nIno = r.nIno;
    p->nKept = r.nNumber;
    r.pLast = p;
    return p;
}

}  // namespace

std::shared_ptr<const Listing> KeptListing(const std::string& rDir, int nFd, const Listing* pHeld) {
    SourceView* pSv = View();
    if (!pSv) return nullptr;
    const auto it = pSv->aByDir.find(std::string_view(rDir));
    if (it == pSv->aByDir.end()) return nullptr;
    DirRecord& r = *it->second;
    try {
        std::shared_ptr<const Listing> p = r.pLast.lock();
        // Opened anew: it must be the directory that was read, not another
        // one the path names now.
        if (!p || p.get() != pHeld) {
            struct stat aSt {};
            if (tam::os::fstat(nFd, &aSt) != 0 || aSt.st_dev != r.nDev || aSt.st_ino != r.nIno)
                return nullptr;
        }
        if (!p) p = MakeListing(r);
        if (r.nKeptIn != RunNumber()) r.bUsedLater = true;
        return p;
    } catch (...) {
        return nullptr;  // read again, as outside the mode
    }
}

void KeepListing(const std::string& rDir, const std::shared_ptr<Listing>& pListing) {
    if (!IsWhatIfMode() || !pListing || !pListing->bKnown || !pListing->bComplete) return;
    if (pView && pView->aThread != std::this_thread::get_id()) return;
    Listing& rListing = *pListing;
    try {
        if (!pView) {
            pView = new SourceView();
            OnOverlayClear(&DropAll);
        }
        SourceView& rSv = *pView;
        // A directory read again in the mode (the path names another one
        // now): the new reading is kept instead.
        if (const auto it = rSv.aByDir.find(std::string_view(rDir)); it != rSv.aByDir.end())
            rSv.Drop(it->second);
        const size_t nEntries = rListing.aEntries.size();
        size_t nNameBytes = 0;
        std::string_view aBefore;
        for (const Listing::Entry& e : rListing.aEntries) {
            const std::string_view aName = rListing.Name(e);
            nNameBytes += 2 + aName.size() - Shared(aBefore, aName);
            aBefore = aName;
        }
        if (nEntries > UINT32_MAX / 64 || nNameBytes > UINT32_MAX ||
            rListing.aNames.size() > UINT32_MAX || rDir.size() > UINT32_MAX)
            return;
        Block* pBlock = nullptr;
        void* pAt = rSv.Allocate(DirRecord::SizeFor(nEntries, nNameBytes, rDir.size()), pBlock);
        if (!pAt) return;
        auto* p = new (pAt) DirRecord{};
        p->nNumber = ++rSv.nLastNumber;
        p->nKeptIn = RunNumber();
        p->nDev = rListing.nDev;
        p->nIno = rListing.nIno;
        p->nFsType = rListing.nFsType;
        p->pBlock = pBlock;
        p->nEntries = static_cast<uint32_t>(nEntries);
        p->nNameBytes = static_cast<uint32_t>(nNameBytes);
        p->nNamesLength = static_cast<uint32_t>(rListing.aNames.size());
        p->nDirBytes = static_cast<uint32_t>(rDir.size());
        p->nProbe = -1;
        std::memset(static_cast<void*>(p->Seen()), 0, nEntries * sizeof(SeenStatus));
        char* pCoded = p->Names();
        aBefore = {};
        for (size_t i = 0; i < nEntries; ++i) {
            const Listing::Entry& e = rListing.aEntries[i];
            const std::string_view aName = rListing.Name(e);
            const size_t nShared = Shared(aBefore, aName);
            p->Types()[i] = e.nType;
            *pCoded++ = static_cast<char>(nShared);
            std::memcpy(pCoded, aName.data() + nShared, aName.size() - nShared);
            pCoded += aName.size() - nShared;
            *pCoded++ = 0;
            aBefore = aName;
            if (p->nProbe < 0 && !rListing.aProbeName.empty() && aName == rListing.aProbeName)
                p->nProbe = static_cast<int32_t>(i);
        }
        std::memcpy(pCoded, rDir.data(), rDir.size());
        try {
            rSv.aByNumber.emplace(p->nNumber, p);
            rSv.aByDir.emplace(p->Dir(), p);
        } catch (...) {
            rSv.aByNumber.erase(p->nNumber);
            --pBlock->nLive;
            p->~DirRecord();
            return;
        }
        p->pLast = pListing;
        rListing.nKept = p->nNumber;
    } catch (...) {
        // Not kept: read again where it is listed again, as outside the mode.
    }
}

bool KeptLook(int nDirFd, const char* pName, struct stat& rSt, int& rError) {
    int64_t n = 0;
    DirRecord* p = HeldRecord(nDirFd, pName, n);
    if (!p) return false;
    const SeenStatus& r = p->Seen()[n];
    if (r.eState == kNothing) return false;
    rSt = {};
    if (r.eState == kFailed) {
        rError = r.nError;
        return true;
    }
    rError = 0;
    rSt.st_dev = p->nDev;
    rSt.st_ino = static_cast<ino_t>(int64_t(p->nIno) + r.nInode);
    rSt.st_mode = r.nMode;
    rSt.st_uid = p->nOwner;
    rSt.st_size = static_cast<off_t>(r.nSize);
    rSt.st_mtim = FromNanoseconds(r.nModified);
    rSt.st_ctim = FromNanoseconds(r.nChanged);
    return true;
}

bool KeepLook(int nDirFd, const char* pName, const struct stat& rSt, int nError) {
    int64_t n = 0;
    DirRecord* p = HeldRecord(nDirFd, pName, n);
    if (!p) return false;
    SeenStatus aSeen{};
    if (nError != 0) {
        if (nError > UINT8_MAX) return false;
        aSeen.eState = kFailed;
        aSeen.nError = static_cast<uint8_t>(nError);
    } else {
        // What the record cannot hold is not kept: that file is looked at
        // on disk again whenever it is asked about.
        const int64_t nInode = int64_t(rSt.st_ino) - int64_t(p->nIno);
        if (rSt.st_dev != p->nDev || nInode < INT32_MIN || nInode > INT32_MAX ||
            (rSt.st_mode & ~mode_t(0xFFFF)) != 0 || rSt.st_size < 0 ||
            std::abs(int64_t(rSt.st_mtim.tv_sec)) > kMaxSeconds ||
            std::abs(int64_t(rSt.st_ctim.tv_sec)) > kMaxSeconds ||
            (p->bOwnerSet && p->nOwner != rSt.st_uid))
            return false;
        p->nOwner = rSt.st_uid;
        p->bOwnerSet = true;
        aSeen.eState = kStatus;
        aSeen.nInode = static_cast<int32_t>(nInode);
        aSeen.nSize = static_cast<uint64_t>(rSt.st_size);
        aSeen.nModified = Nanoseconds(rSt.st_mtim);
        aSeen.nChanged = Nanoseconds(rSt.st_ctim);
        aSeen.nMode = static_cast<uint16_t>(rSt.st_mode);
    }
    p->Seen()[n] = aSeen;
    return true;
}

void DoneWithListing(const Listing* pListing) {
    SourceView* pSv = View();
    if (!pSv || !pListing) return;
    DirRecord* p = pSv->Numbered(pListing->nKept);
    if (p && p->bUsedLater) pSv->Drop(p);
}

}  // namespace tam_platform
