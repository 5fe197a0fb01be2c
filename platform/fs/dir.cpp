// SPDX-License-Identifier: Apache-2.0
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fs/dir_anchor.h"
#include "platform/fs/source_view.h"
#include "platform/sys_calls.h"

namespace {

using tam_platform::Listing;
using tam_platform::ResolvedPath;

// The file type bits of a directory entry's type.
uint32_t ModeOf(unsigned char nType) {
    switch (nType) {
        case DT_FIFO:
            return S_IFIFO;
        case DT_CHR:
            return S_IFCHR;
        case DT_BLK:
            return S_IFBLK;
        case DT_SOCK:
            return S_IFSOCK;
        default:
            return 0;
    }
}

// The kind of an entry. For FSYS_KIND_OTHER, rMode holds its file type
// bits, or, for a link that cannot be followed, rLinkError the errno.
DirEntryKind KindOf(int nDirFd, const char* pName, unsigned char nType, bool& rLink,
                    uint32_t& rMode, int& rLinkError) {
    rLink = nType == DT_LNK;
    switch (nType) {
        case DT_REG:
            return FSYS_KIND_FILE;
        case DT_DIR:
            return FSYS_KIND_DIR;
        case DT_LNK:
        case DT_UNKNOWN:
            break;
        default:
            rMode = ModeOf(nType);
            return rMode ? FSYS_KIND_OTHER : FSYS_KIND_NONE;
    }
    struct stat aSt {};
    if (nType == DT_UNKNOWN) {
        if (tam::os::fstatat(nDirFd, pName, &aSt, AT_SYMLINK_NOFOLLOW) != 0) return FSYS_KIND_NONE;
        if (S_ISREG(aSt.st_mode)) return FSYS_KIND_FILE;
        if (S_ISDIR(aSt.st_mode)) return FSYS_KIND_DIR;
        if (!S_ISLNK(aSt.st_mode)) {
            rMode = aSt.st_mode & S_IFMT;
            return FSYS_KIND_OTHER;
        }
        rLink = true;
    }
    if (tam::os::fstatat(nDirFd, pName, &aSt, 0) != 0) {
        // A link that leads nowhere is as if it were not there.
        if (errno == ENOENT || errno == ENOTDIR) return FSYS_KIND_NONE;
        rLinkError = errno;
        return FSYS_KIND_OTHER;
    }
    if (S_ISREG(aSt.st_mode)) return FSYS_KIND_FILE;
    if (S_ISDIR(aSt.st_mode)) return FSYS_KIND_DIRLINK;
    rMode = aSt.st_mode & S_IFMT;
    return FSYS_KIND_OTHER;
}

DirIdentity IdentityOf(const struct stat& r) {
    return {static_cast<uint64_t>(r.st_dev), static_cast<uint64_t>(r.st_ino)};
}

// The directory nFd and those above it, innermost first, by way of "..";
// nFd stays open. Empty when a step cannot be taken.
std::vector<DirIdentity> AncestryOf(int nFd) {
    std::vector<DirIdentity> aChain;
    struct stat aSt {};
    if (tam::os::fstat(nFd, &aSt) != 0 || !S_ISDIR(aSt.st_mode)) return aChain;
    aChain.push_back(IdentityOf(aSt));
    int nAt = -1;  // owned from the first step on
    // Deeper than any path the system can name: something is wrong.
    for (int nStep = 0; nStep < 4096; ++nStep) {
        const int nUp =
            tam::os::openat(nAt < 0 ? nFd : nAt, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (nAt >= 0) tam::os::close(nAt);
        nAt = nUp;
        if (nUp < 0 || tam::os::fstat(nUp, &aSt) != 0) {
            aChain.clear();
            break;
        }
        const DirIdentity aUp = IdentityOf(aSt);
        if (aUp == aChain.back()) break;  // "/" is its own parent
        aChain.push_back(aUp);
    }
    if (nAt >= 0) tam::os::close(nAt);
    return aChain;
}

bool HasLetter(const char* p) {
    for (; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) return true;
    return false;
}

// The type of the file system on nDev (statfs's f_type), asked once for
// each file system in a row.
unsigned long FileSystemType(int nFd, dev_t nDev) {
    static thread_local dev_t nLastDev = 0;
    static thread_local unsigned long nLastType = 0;
    if (nDev != nLastDev || nLastDev == 0) {
        struct statfs aFs {};
        nLastType = tam::os::fstatfs(nFd, &aFs) == 0 ? static_cast<unsigned long>(aFs.f_type) : 0;
        nLastDev = nDev;
    }
    return nLastType;
}

// Notes the directory's status before it is read. A change during or after
// the reading moves the change time, provided the time it has now already
// lies in the past: a change within the same tick of the clock that stamped
// it could otherwise leave it as it is.
void NoteStatus(int nFd, Listing& rListing) {
    struct stat aSt {};
    if (tam::os::fstat(nFd, &aSt) != 0) return;
    rListing.bKnown = true;
    rListing.nDev = aSt.st_dev;
    rListing.nIno = aSt.st_ino;
    rListing.nFsType = FileSystemType(nFd, aSt.st_dev);
    if (!tam_platform::IsLocalFileSystem(rListing.nFsType)) return;
    struct timespec aNow {};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &aNow) != 0) return;
    // Well past a tick of any kernel's clock.
    constexpr long kMarginNs = 50'000'000;
    const int64_t nChanged = int64_t(aSt.st_ctim.tv_sec) * 1'000'000'000 + aSt.st_ctim.tv_nsec;
    const int64_t nNow = int64_t(aNow.tv_sec) * 1'000'000'000 + aNow.tv_nsec;
    if (nChanged + kMarginNs >= nNow) return;
    rListing.bReusable = true;
    rListing.aChanged = aSt.st_ctim;
    rListing.aModified = aSt.st_mtim;
}

// Reads the directory nFd from its start.
std::shared_ptr<Listing> Read(int nFd) {
    auto pListing = std::make_shared<Listing>();
    Listing& r = *pListing;
    NoteStatus(nFd, r);
    alignas(struct dirent64) char aBuf[32768];
    for (;;) {
        ssize_t nGot = tam::os::getdents64(nFd, aBuf, sizeof aBuf);
        if (nGot < 0 && errno == EINTR) continue;
        // What was read before an error is listed, but not read again.
        if (nGot < 0) r.bReusable = r.bComplete = false;
        if (nGot <= 0) break;
        // An entry takes at least 24 bytes; names at most that much less.
        r.aEntries.reserve(r.aEntries.size() + size_t(nGot) / 24);
        r.aNames.reserve(r.aNames.size() + size_t(nGot));
        for (ssize_t nOff = 0; nOff < nGot;) {
            const auto* pEnt = reinterpret_cast<const struct dirent64*>(aBuf + nOff);
            nOff += pEnt->d_reclen;
            const char* pName = pEnt->d_name;
            if (pName[0] == '.' && (pName[1] == 0 || (pName[1] == '.' && pName[2] == 0))) continue;
            if (r.aProbeName.empty() && HasLetter(pName)) r.aProbeName = pName;
            const size_t nLength = std::strlen(pName);
            r.aEntries.push_back({static_cast<uint32_t>(r.aNames.size()),
                                  static_cast<uint16_t>(nLength), pEnt->d_type});
            r.aNames.append(pName, nLength + 1);
        }
    }
    std::sort(
        r.aEntries.begin(), r.aEntries.end(),
        [&r](const Listing::Entry& a, const Listing::Entry& b) { return r.Name(a) < r.Name(b); });
    return pListing;
}

}  // namespace

Dir::Dir(const DirEntry& rDir, DirEntryKind nKindMask) : aDir(rDir) {
    // A directory held open is read again through its descriptor, or not
    // at all when it has not changed; any other is opened, relative to the
    // innermost held one when it lies in it.
    // In what-if mode the first reading stands for the whole run (see
    // fs/source_view.h).
    const tam_platform::AnchoredDir aHeld = tam_platform::FindAnchor(aDir.Text());
    int nFd = aHeld.nFd;
    if (nFd >= 0) {
        pListing = tam_platform::KeptListing(aDir.Text(), nFd, aHeld.pListing);
        if (!pListing) pListing = tam_platform::ReusableListing(nFd);
        if (!pListing && tam::os::lseek(nFd, 0, SEEK_SET) != 0) {
            nError = errno;
            return;
        }
    } else {
        const ResolvedPath aWhere = tam_platform::Resolve(aDir);
        if (!aWhere.pName) {
            nError = ENOENT;
            return;
        }
        nFd = tam::os::openat(aWhere.nDirFd, aWhere.pName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (nFd < 0) {
            nError = errno;
            return;
        }
        pListing = tam_platform::KeptListing(aDir.Text(), nFd, nullptr);
    }
    if (!pListing) {
        std::shared_ptr<Listing> pRead = Read(nFd);
        tam_platform::KeepListing(aDir.Text(), pRead);
        pListing = std::move(pRead);
    }
    // Links and entries of unknown type are looked at again every time: what
    // a link points to can change without its directory changing.
    const Listing& r = *pListing;
    if (nKindMask) aItems.reserve(r.aEntries.size());
    for (uint32_t i = 0; nKindMask && i < r.aEntries.size(); ++i) {
        bool bLink = false;
        uint32_t nMode = 0;
        int nLinkError = 0;
        const DirEntryKind eKind =
            KindOf(nFd, r.CName(r.aEntries[i]), r.aEntries[i].nType, bLink, nMode, nLinkError);
        if (!(eKind & nKindMask)) continue;
        if (eKind == FSYS_KIND_OTHER)
            aOthers.push_back({static_cast<uint32_t>(aItems.size()), nMode, nLinkError});
        aItems.push_back({i, eKind, bLink});
    }
    // The reading noted the directory it read (a listing used again was
    // checked to be of this very directory).
    struct stat aSt {};
    if (r.bKnown) {
        aIdentity = {static_cast<uint64_t>(r.nDev), static_cast<uint64_t>(r.nIno)};
        bOpened = true;
    } else if (tam::os::fstat(nFd, &aSt) == 0) {
        aIdentity = IdentityOf(aSt);
        bOpened = true;
    }
    nAnchorTicket = tam_platform::SetAnchor(nFd, aDir.Text(), pListing);
}

Dir::~Dir() {
    tam_platform::ReleaseAnchor(nAnchorTicket);
}

uint32_t Dir::Count(bool) const {
    return static_cast<uint32_t>(aItems.size());
}

DirEntry Dir::operator[](uint32_t nIndex) const {
    if (nIndex >= aItems.size()) return DirEntry();
    return DirEntry::Child(aDir, pListing->Name(pListing->aEntries[aItems[nIndex].nEntry]));
}

DirEntryKind Dir::GetKind(uint32_t nIndex) const {
    return nIndex < aItems.size() ? aItems[nIndex].eKind : FSYS_KIND_NONE;
}

bool Dir::IsLink(uint32_t nIndex) const {
    return nIndex < aItems.size() && aItems[nIndex].bLink;
}

ReadFailure Dir::GetOther(uint32_t nIndex) const {
    const auto it = std::lower_bound(aOthers.begin(), aOthers.end(), nIndex,
                                     [](const Other& r, uint32_t n) { return r.nItem < n; });
    if (it == aOthers.end() || it->nItem != nIndex) return ReadFailure();
    return it->nMode ? ReadFailure::OfKind(static_cast<mode_t>(it->nMode))
                     : ReadFailure::OfError(it->nLinkError);
}

bool Dir::GetIdentity(DirIdentity& rIdentity) const {
    if (bOpened) rIdentity = aIdentity;
    return bOpened;
}

std::vector<DirIdentity> Dir::Ancestry() const {
    if (!bOpened) return {};
    const int nFd = tam_platform::FindAnchor(aDir.Text()).nFd;
    if (nFd < 0) return {};
    std::vector<DirIdentity> aChain = AncestryOf(nFd);
    // Held under this text, but another directory than the one listed.
    if (aChain.empty() || !(aChain.front() == aIdentity)) return {};
    return aChain;
}

std::vector<DirIdentity> Dir::Ancestry(const DirEntry& rDir) {
    const ResolvedPath aWhere = tam_platform::Resolve(rDir);
    if (!aWhere.pName) return {};
    const int nFd = tam::os::openat(aWhere.nDirFd, aWhere.pName, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) return {};
    std::vector<DirIdentity> aChain = AncestryOf(nFd);
    tam::os::close(nFd);
    return aChain;
}
