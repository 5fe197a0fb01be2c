// SPDX-License-Identifier: Apache-2.0
#include "platform/fs/dir_anchor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fs/source_view.h"
#include "platform/run/placement.h"
#include "platform/sys_calls.h"

namespace tam_platform {

namespace {

// The listed directories that are held open, innermost last, and the
// copier's target directory. Descriptors are closed when the thread ends.
struct Anchors {
    struct Level {
        int nFd = -1;
        std::string aDir;
        std::shared_ptr<const Listing> pListing;
        std::vector<uint64_t> aTickets;  // of the live Dirs that listed it
        // Whether it lies in the source installation, under the policy of
        // that generation (0: not asked yet).
        uint64_t nInSourceFor = 0;
        bool bInSource = false;
    };
    std::vector<Level> aLevels;
    int nTargetFd = -1;
    std::string aTarget;
    bool bTargetGuarded = false;  // opened as OpenGuardedDir opens

    const Level* Top() const { return aLevels.empty() ? nullptr : &aLevels.back(); }
    Level* Find(int nFd) {
        for (auto it = aLevels.rbegin(); it != aLevels.rend(); ++it)
            if (it->nFd == nFd) return &*it;
        return nullptr;
    }
    void DropTarget() {
        if (nTargetFd >= 0) tam::os::close(nTargetFd);
        nTargetFd = -1;
        aTarget.clear();
        bTargetGuarded = false;
    }
    void Erase(std::vector<Level>::iterator it) {
        tam::os::close(it->nFd);
        aLevels.erase(it);
        // Nothing stays open once the listings are gone.
        if (aLevels.empty()) DropTarget();
    }
    void DropAll() {
        while (!aLevels.empty()) Erase(aLevels.end() - 1);
        DropTarget();
    }
    ~Anchors() { DropAll(); }
};

// A walk holds the directories it is in, so that the next subdirectory is
// opened relative to its parent and a directory listed again after its
// subdirectories can be read from its first reading; this many at most, the
// innermost ones, however deep the walk.
constexpr size_t kMaxLevels = 16;

// A plain pointer: reaching it costs no test whether the thread's object
// was made yet, which a thread_local object with a destructor would. The
// object is made by the thread's first listing and goes with the thread.
thread_local Anchors* pAnchors = nullptr;

Anchors& MyAnchors() {
    if (!pAnchors) {
        static thread_local struct Owner {
            std::unique_ptr<Anchors> p = std::make_unique<Anchors>();
            ~Owner() { pAnchors = nullptr; }
        } aOwner;
        pAnchors = aOwner.p.get();
    }
    return *pAnchors;
}

// Tickets are unique across threads, so a Dir destroyed on another thread
// than the one that listed releases nothing there.
std::atomic<uint64_t> nLastTicket{0};

// The name of rPath when it is an entry of the directory rDir (both
// normalised, rDir absolute), pointing into rPath's text; null otherwise.
const char* NameIn(const std::string& rPath, const std::string& rDir) {
    const size_t nDir = rDir.size();
    const size_t nStart = nDir == 1 ? 1 : nDir + 1;  // "/" is the parent of "/x"
    if (rPath.size() <= nStart || (nDir > 1 && rPath[nDir] != '/') ||
        std::memcmp(rPath.data(), rDir.data(), nDir) != 0 ||
        std::memchr(rPath.data() + nStart, '/', rPath.size() - nStart))
        return nullptr;
    return rPath.c_str() + nStart;
}

bool Same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a file system's change times tell that a directory changed:
// local file systems stamp every change with the time of the change.
// Network and FUSE file systems hand on times from elsewhere.
bool StampsChanges(unsigned long nType) {
    switch (nType) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

ResolvedPath Resolve(const DirEntry& rEntry) {
    const std::string& rPath = rEntry.Text();
    // The system would see only the text before a NUL: another path.
    if (std::memchr(rPath.data(), 0, rPath.size())) return {AT_FDCWD, nullptr};
    if (const Anchors* p = pAnchors) {
        if (const Anchors::Level* pTop = p->Top())
            if (const char* pName = NameIn(rPath, pTop->aDir)) return {pTop->nFd, pName};
        if (p->nTargetFd >= 0)
            if (const char* pName = NameIn(rPath, p->aTarget)) return {p->nTargetFd, pName};
    }
    return {AT_FDCWD, rPath.c_str()};
}

AnchoredDir FindAnchor(const std::string& rDir) {
    if (const Anchors* p = pAnchors)
        for (auto it = p->aLevels.rbegin(); it != p->aLevels.rend(); ++it)
            if (it->aDir == rDir) return {it->nFd, it->pListing.get()};
    return {};
}

uint64_t SetAnchor(int nFd, const std::string& rDir, std::shared_ptr<const Listing> pListing) {
    Anchors& r = MyAnchors();
    // The target directory belongs to the copies out of one listing.
    r.DropTarget();
    const uint64_t nTicket = ++nLastTicket;
    if (Anchors::Level* pLevel = r.Find(nFd)) {
        // Listed again: it becomes the innermost.
        Anchors::Level aLevel = std::move(*pLevel);
        r.aLevels.erase(r.aLevels.begin() + (pLevel - r.aLevels.data()));
        aLevel.pListing = std::move(pListing);
        aLevel.aTickets.push_back(nTicket);
        r.aLevels.push_back(std::move(aLevel));
        return nTicket;
    }
    if (rDir.empty() || rDir[0] != '/') {
        tam::os::close(nFd);
        return 0;
    }
    if (r.aLevels.size() == kMaxLevels) r.Erase(r.aLevels.begin());
    r.aLevels.push_back({nFd, rDir, std::move(pListing), {nTicket}});
    return nTicket;
}

std::shared_ptr<const Listing> ReusableListing(int nFd) {
    if (!pAnchors || nFd < 0) return nullptr;
    const Anchors::Level* pLevel = pAnchors->Find(nFd);
    if (!pLevel || !pLevel->pListing || !pLevel->pListing->bReusable) return nullptr;
    const std::shared_ptr<const Listing>& p = pLevel->pListing;
    struct stat aSt {};
    if (tam::os::fstat(nFd, &aSt) != 0 || aSt.st_dev != p->nDev || aSt.st_ino != p->nIno ||
        !Same(aSt.st_ctim, p->aChanged) || !Same(aSt.st_mtim, p->aModified))
        return nullptr;
    return p;
}

void ReleaseAnchor(uint64_t nTicket) {
    if (nTicket == 0 || !pAnchors) return;
    std::vector<Anchors::Level>& rLevels = pAnchors->aLevels;
    for (auto it = rLevels.begin(); it != rLevels.end(); ++it) {
        auto itTicket = std::find(it->aTickets.begin(), it->aTickets.end(), nTicket);
        if (itTicket == it->aTickets.end()) continue;
        it->aTickets.erase(itTicket);
        if (it->aTickets.empty()) {
            DoneWithListing(it->pListing.get());
            pAnchors->Erase(it);
        }
        return;
    }
}

void DropTargetDir() {
    if (pAnchors) pAnchors->DropTarget();
}

void DropAnchors() {
    if (pAnchors) pAnchors->DropAll();
}

int TargetDirFd(const std::string& rDir, int& rOwned, bool bGuarded) {
    if (const Anchors* p = pAnchors;
        p && p->nTargetFd >= 0 && rDir == p->aTarget && (p->bTargetGuarded || !bGuarded))
        return p->nTargetFd;
    int nFd = -1;
    if (bGuarded) {
        nFd = OpenGuardedDir(rDir);
    } else {
        const DirEntry aDir{std::string_view(rDir)};
        const ResolvedPath aWhere = Resolve(aDir);
        if (!aWhere.pName) {
            errno = ENOENT;
            return -1;
        }
        nFd = tam::os::openat(aWhere.nDirFd, aWhere.pName, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (nFd < 0) return -1;
    // Held only for an absolute path, and only while a listing is current:
    // outside a walk nothing stays open.
    if (!pAnchors || pAnchors->aLevels.empty() || rDir.empty() || rDir[0] != '/') {
        rOwned = nFd;
        return nFd;
    }
    Anchors& r = *pAnchors;
    r.DropTarget();
    r.nTargetFd = nFd;
    r.aTarget = rDir;
    r.bTargetGuarded = bGuarded;
    return nFd;
}

const Listing* HeldListing(int nFd) {
    const Anchors::Level* pLevel = pAnchors && nFd >= 0 ? pAnchors->Find(nFd) : nullptr;
    return pLevel ? pLevel->pListing.get() : nullptr;
}

unsigned char ListedType(const Listing& rListing, std::string_view aName) {
    const auto it = std::lower_bound(
        rListing.aEntries.begin(), rListing.aEntries.end(), aName,
        [&rListing](const Listing::Entry& r, std::string_view a) { return rListing.Name(r) < a; });
    if (it == rListing.aEntries.end() || rListing.Name(*it) != aName) return DT_UNKNOWN;
    return it->nType;
}

bool IsHeldDirInSource(int nFd, bool& rInside) {
    Anchors::Level* pLevel = pAnchors && nFd >= 0 ? pAnchors->Find(nFd) : nullptr;
    if (!pLevel) return false;
    const uint64_t nNow = PolicyGeneration() + 1;
    if (pLevel->nInSourceFor != nNow) {
        pLevel->bInSource = IsSourceDir(nFd);
        pLevel->nInSourceFor = nNow;
    }
    rInside = pLevel->bInSource;
    return true;
}

bool IsLocalFileSystem(unsigned long nType) {
    return StampsChanges(nType);
}

}  // namespace tam_platform
