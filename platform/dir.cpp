#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/dir_anchor.h"

namespace tam_platform {

namespace {

// The anchor and the copier's target directory. Descriptors are closed when
// the thread ends; a walk holds these two and no more.
struct Anchors {
    uint64_t nTicket = 0;
    int nDirFd = -1;
    std::string aDir;
    std::string aProbeName;
    int nTargetFd = -1;
    std::string aTarget;

    void DropTarget() {
        if (nTargetFd >= 0) close(nTargetFd);
        nTargetFd = -1;
        aTarget.clear();
    }
    void DropDir() {
        if (nDirFd >= 0) close(nDirFd);
        nTicket = 0;
        nDirFd = -1;
        aDir.clear();
        aProbeName.clear();
    }
    ~Anchors() {
        DropDir();
        DropTarget();
    }
};

thread_local Anchors aAnchors;
// Tickets are unique across threads, so a Dir destroyed on another thread
// than the one that listed releases nothing there.
std::atomic<uint64_t> nLastTicket{0};

// The parent's text of a normalised absolute path, and where its last
// component starts; false for the root, relative paths and no name.
bool SplitParent(const std::string& rPath, std::string_view& rParent, size_t& rNameStart) {
    if (rPath.size() < 2 || rPath[0] != '/') return false;
    size_t nSlash = rPath.rfind('/');
    rParent = nSlash == 0 ? std::string_view("/", 1) : std::string_view(rPath).substr(0, nSlash);
    rNameStart = nSlash + 1;
    return rNameStart < rPath.size();
}

// The held target directory, as long as it was not removed since.
bool TargetStillThere() {
    struct stat aSt {};
    if (fstat(aAnchors.nTargetFd, &aSt) == 0 && aSt.st_nlink > 0) return true;
    aAnchors.DropTarget();
    return false;
}

}  // namespace

ResolvedPath Resolve(const DirEntry& rEntry) {
    const std::string& rPath = rEntry.Text();
    // The system would see only the text before a NUL: another path.
    if (std::memchr(rPath.data(), 0, rPath.size())) return {AT_FDCWD, nullptr};
    std::string_view aParent;
    size_t nName = 0;
    if (SplitParent(rPath, aParent, nName)) {
        if (aAnchors.nDirFd >= 0 && aParent == aAnchors.aDir)
            return {aAnchors.nDirFd, rPath.c_str() + nName};
        if (aAnchors.nTargetFd >= 0 && aParent == aAnchors.aTarget && TargetStillThere())
            return {aAnchors.nTargetFd, rPath.c_str() + nName};
    }
    return {AT_FDCWD, rPath.c_str()};
}

int AnchorFdFor(const std::string& rDir) {
    return aAnchors.nDirFd >= 0 && rDir == aAnchors.aDir ? aAnchors.nDirFd : -1;
}

uint64_t SetAnchor(int nFd, const std::string& rDir, std::string_view aProbeName) {
    // The target directory belongs to the copies out of one listing.
    aAnchors.DropTarget();
    if (nFd != aAnchors.nDirFd) {
        aAnchors.DropDir();
        if (rDir.empty() || rDir[0] != '/') {
            close(nFd);
            return 0;
        }
        aAnchors.nDirFd = nFd;
        aAnchors.aDir = rDir;
    }
    aAnchors.aProbeName = aProbeName;
    aAnchors.nTicket = ++nLastTicket;
    return aAnchors.nTicket;
}

void ReleaseAnchor(uint64_t nTicket) {
    if (nTicket != 0 && nTicket == aAnchors.nTicket) DropAnchors();
}

const std::string& AnchorProbeName() {
    return aAnchors.aProbeName;
}

void DropAnchors() {
    aAnchors.DropDir();
    aAnchors.DropTarget();
}

int TargetDirFd(const std::string& rDir, int& rOwned) {
    if (aAnchors.nTargetFd >= 0 && rDir == aAnchors.aTarget && TargetStillThere())
        return aAnchors.nTargetFd;
    const DirEntry aDir{std::string_view(rDir)};
    const ResolvedPath aWhere = Resolve(aDir);
    if (!aWhere.pName) {
        errno = ENOENT;
        return -1;
    }
    int nFd = openat(aWhere.nDirFd, aWhere.pName, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) return -1;
    // Held only for an absolute path, and only while a listing is current:
    // outside a walk nothing stays open.
    if (aAnchors.nDirFd < 0 || rDir.empty() || rDir[0] != '/') {
        rOwned = nFd;
        return nFd;
    }
    aAnchors.DropTarget();
    aAnchors.nTargetFd = nFd;
    aAnchors.aTarget = rDir;
    return nFd;
}

}  // namespace tam_platform

namespace {

using tam_platform::ResolvedPath;

DirEntryKind KindOf(int nDirFd, const char* pName, unsigned char nType) {
    switch (nType) {
        case DT_REG:
            return FSYS_KIND_FILE;
        case DT_DIR:
            return FSYS_KIND_DIR;
        case DT_LNK:
        case DT_UNKNOWN:
            break;
        default:
            return FSYS_KIND_NONE;
    }
    struct stat aSt {};
    if (fstatat(nDirFd, pName, &aSt, 0) != 0) return FSYS_KIND_NONE;  // dangling link
    if (S_ISREG(aSt.st_mode)) return FSYS_KIND_FILE;
    if (S_ISDIR(aSt.st_mode)) {
        // A link to a directory is not followed.
        if (nType == DT_LNK) return FSYS_KIND_NONE;
        struct stat aLst {};
        if (fstatat(nDirFd, pName, &aLst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(aLst.st_mode))
            return FSYS_KIND_NONE;
        return FSYS_KIND_DIR;
    }
    return FSYS_KIND_NONE;
}

bool HasLetter(const char* p) {
    for (; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) return true;
    return false;
}

// Opens rDir for reading its entries: the anchored directory itself is read
// again from its start, an entry of it is opened relative to it.
int OpenForListing(const DirEntry& rDir) {
    int nFd = tam_platform::AnchorFdFor(rDir.Text());
    if (nFd >= 0) return lseek(nFd, 0, SEEK_SET) == 0 ? nFd : -1;
    const ResolvedPath aWhere = tam_platform::Resolve(rDir);
    if (!aWhere.pName) return -1;
    return openat(aWhere.nDirFd, aWhere.pName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

Dir::Dir(const DirEntry& rDir, DirEntryKind nKindMask) : aDir(rDir) {
    const int nFd = OpenForListing(aDir);
    if (nFd < 0) return;
    alignas(struct dirent64) char aBuf[32768];
    std::string aProbe;
    for (;;) {
        ssize_t nGot = getdents64(nFd, aBuf, sizeof aBuf);
        if (nGot < 0 && errno == EINTR) continue;
        if (nGot <= 0) break;
        for (ssize_t nOff = 0; nOff < nGot;) {
            const auto* pEnt = reinterpret_cast<const struct dirent64*>(aBuf + nOff);
            nOff += pEnt->d_reclen;
            const char* pName = pEnt->d_name;
            if (pName[0] == '.' && (pName[1] == 0 || (pName[1] == '.' && pName[2] == 0))) continue;
            if (aProbe.empty() && HasLetter(pName)) aProbe = pName;
            if (!(nKindMask & FSYS_KIND_ALL)) continue;
            const DirEntryKind eKind = KindOf(nFd, pName, pEnt->d_type);
            if (!(eKind & nKindMask)) continue;
            const size_t nLength = std::strlen(pName);
            aItems.push_back(
                {static_cast<uint32_t>(aNames.size()), static_cast<uint16_t>(nLength), eKind});
            aNames.append(pName, nLength);
        }
    }
    nAnchorTicket = tam_platform::SetAnchor(nFd, aDir.Text(), aProbe);
    std::sort(aItems.begin(), aItems.end(),
              [this](const Item& a, const Item& b) { return Name(a) < Name(b); });
}

Dir::~Dir() {
    tam_platform::ReleaseAnchor(nAnchorTicket);
}

uint32_t Dir::Count(bool) const {
    return static_cast<uint32_t>(aItems.size());
}

DirEntry Dir::operator[](uint32_t nIndex) const {
    if (nIndex >= aItems.size()) return DirEntry();
    return DirEntry::Child(aDir, Name(aItems[nIndex]));
}

DirEntryKind Dir::GetKind(uint32_t nIndex) const {
    return nIndex < aItems.size() ? aItems[nIndex].eKind : FSYS_KIND_NONE;
}
