// SPDX-License-Identifier: Apache-2.0
#include "platform/dir_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/change_listener.h"
#include "platform/fs/dir_anchor.h"
#include "platform/profile/config_session.h"
#include "platform/run/placement.h"
#include "platform/run/what_if.h"
#include "platform/run_policy.h"
#include "platform/stop_request.h"
#include "platform/sys_calls.h"

namespace {

// Builds the normalised text of aIn (appended to a normalised prefix).
// With bStayInside a ".." never climbs above the prefix, as at the root.
void AppendNormalised(std::string& rOut, std::string_view aIn, bool bStayInside = false) {
    bool bAbs = !rOut.empty() && rOut[0] == '/';
    if (rOut == ".") rOut.clear();
    const size_t nFloor = bStayInside ? rOut.size() : 0;
    size_t i = 0;
    while (i < aIn.size()) {
        size_t j = aIn.find('/', i);
        if (j == std::string_view::npos) j = aIn.size();
        std::string_view aComp = aIn.substr(i, j - i);
        i = j + 1;
        if (aComp.empty() || aComp == ".") continue;
        if (aComp == "..") {
            if (bStayInside && rOut.size() <= nFloor) continue;
            size_t nLast = rOut.rfind('/');
            std::string_view aLast = nLast == std::string::npos
                                         ? std::string_view(rOut)
                                         : std::string_view(rOut).substr(nLast + 1);
            if (bAbs) {
                if (rOut.size() > 1) rOut.erase(nLast == 0 ? 1 : nLast);
                continue;  // ".." of the root is the root
            }
            if (!rOut.empty() && aLast != "..") {
                rOut.erase(nLast == std::string::npos ? 0 : nLast);
                continue;
            }
        }
        if (!rOut.empty() && rOut.back() != '/') rOut += '/';
        rOut.append(aComp);
    }
    if (rOut.empty()) rOut = bAbs ? "/" : ".";
}

std::string Normalise(std::string_view aIn) {
    std::string aOut = (!aIn.empty() && aIn[0] == '/') ? "/" : "";
    AppendNormalised(aOut, aIn);
    return aOut;
}

// The longest start of a that fits nMax bytes without cutting a UTF-8
// character in two (names in other encodings lose at most three bytes more).
std::string_view Utf8Prefix(std::string_view a, size_t nMax) {
    if (a.size() <= nMax) return a;
    size_t nCut = nMax;
    for (int i = 0; i < 3 && nCut > 0 && (static_cast<unsigned char>(a[nCut]) & 0xC0) == 0x80; ++i)
        --nCut;
    return a.substr(0, nCut);
}

// Swaps the case of every ASCII letter; false when there is none.
bool SwapCase(std::string& r) {
    bool bAny = false;
    for (char& c : r) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
            bAny = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
            bAny = true;
        }
    }
    return bAny;
}

// Looks a listed name up with its case swapped: 1 when that finds an entry
// that the listing does not hold (the directory folds case), 0 when it finds
// nothing or a listed entry, -1 when the name has no letters or cannot be
// looked up. Inode numbers cannot tell: FUSE file systems give one entry a
// new number for every name it is looked up by.
int ProbeName(DIR* pDir, const std::string& rName) {
    std::string aSwapped(rName);
    if (!SwapCase(aSwapped)) return -1;
    struct stat aSt {};
    if (tam::os::fstatat(dirfd(pDir), aSwapped.c_str(), &aSt, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    rewinddir(pDir);
    while (struct dirent* pEnt = tam::os::readdir(pDir))
        if (aSwapped == pEnt->d_name) return 0;  // two names that differ in case
    return 1;
}

// Whether names in the directory rDir match regardless of case. Asking the
// file system itself, with a name that is there, gets every kind right: FAT,
// case-folding ext4 directories, and whatever a FUSE mount does. Only a
// directory without a name to try falls back on the file system's type.
bool FoldsCase(const std::string& rDir) {
    int nFd = tam::os::open(rDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) return false;
    int nAnswer = -1;
    if (DIR* pDir = tam::os::fdopendir(tam::os::dup(nFd))) {
        int nTries = 0;
        while (struct dirent* pEnt = tam::os::readdir(pDir)) {
            nAnswer = ProbeName(pDir, pEnt->d_name);
            if (nAnswer >= 0 || ++nTries == 16) break;
        }
        closedir(pDir);
    }
    // An empty directory: try its own name in its parent.
    size_t nSlash = rDir.rfind('/');
    if (nAnswer < 0 && nSlash != std::string::npos && nSlash + 1 < rDir.size()) {
        std::string aParent = nSlash == 0 ? "/" : rDir.substr(0, nSlash);
        if (DIR* pParent = tam::os::opendir(aParent.c_str())) {
            nAnswer = ProbeName(pParent, rDir.substr(nSlash + 1));
            closedir(pParent);
        }
    }
    if (nAnswer < 0) {
        struct statfs aFs {};
        int nFlags = 0;
        if (tam::os::fstatfs(nFd, &aFs) == 0 &&
            (aFs.f_type == MSDOS_SUPER_MAGIC ||
             static_cast<unsigned long>(aFs.f_type) == 0x2011BAB0UL))
            nAnswer = 1;  // FAT and exFAT
        else if (tam::os::ioctl(nFd, FS_IOC_GETFLAGS, &nFlags) == 0 && (nFlags & 0x40000000))
            nAnswer = 1;  // FS_CASEFOLD_FL
    }
    tam::os::close(nFd);
    return nAnswer == 1;
}

// FoldsCase for a directory held open since it was listed. Where folding is
// a flag of each directory (ext4, f2fs, tmpfs) the flag answers, and btrfs
// never folds; elsewhere a name the listing gave is looked up with its case
// swapped: where it is not there, names are told apart by case.
bool FoldsCaseListed(const tam_platform::AnchoredDir& rListed, const std::string& rDir) {
    constexpr int kCaseFoldFlag = 0x40000000;  // FS_CASEFOLD_FL
    int nFlags = 0;
    switch (rListed.pListing->nFsType) {
        case BTRFS_SUPER_MAGIC:
            return false;
        case EXT4_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            if (tam::os::ioctl(rListed.nFd, FS_IOC_GETFLAGS, &nFlags) == 0)
                return (nFlags & kCaseFoldFlag) != 0;
            break;
        default:
            break;
    }
    std::string aSwapped(rListed.pListing->aProbeName);
    struct stat aSt {};
    if (SwapCase(aSwapped) &&
        tam::os::fstatat(rListed.nFd, aSwapped.c_str(), &aSt, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
        return false;
    return FoldsCase(rDir);
}

}  // namespace

DirEntry::DirEntry(DirEntryFlag eFlag) : aPath(eFlag == FSYS_FLAG_ABSROOT ? "/" : ".") {}
DirEntry::DirEntry(const String& rPath, FSysPathStyle) : aPath(Normalise(rPath.View())) {}
DirEntry::DirEntry(std::string_view aText) : aPath(Normalise(aText)) {}
DirEntry::DirEntry(const char* pPath)
    : aPath(Normalise(pPath ? std::string_view(pPath) : std::string_view())) {}

DirEntry& DirEntry::operator+=(const DirEntry& rRelative) {
    std::string_view aRel = rRelative.aPath;
    if (aRel == ".") return *this;
    AppendNormalised(aPath, aRel, true);
    return *this;
}

DirEntry DirEntry::Child(const DirEntry& rDir, std::string_view aListedName) {
    DirEntry aRes(FSYS_FLAG_CURRENT);
    if (rDir.aPath == ".") {
        aRes.aPath = aListedName;
        return aRes;
    }
    // One allocation: the text is made at its full length and filled in.
    const std::string& rParent = rDir.aPath;
    const size_t nSlash = rParent.back() == '/' ? 0 : 1;
    std::string& r = aRes.aPath;
    r.resize(rParent.size() + nSlash + aListedName.size());
    char* p = r.data();
    std::memcpy(p, rParent.data(), rParent.size());
    if (nSlash) p[rParent.size()] = '/';
    std::memcpy(p + rParent.size() + nSlash, aListedName.data(), aListedName.size());
    return aRes;
}

DirEntry DirEntry::operator+(const DirEntry& rRelative) const {
    DirEntry aRes(*this);
    aRes += rRelative;
    return aRes;
}

bool DirEntry::ToAbs() {
    if (IsAbs()) return true;
    std::vector<char> aBuf(PATH_MAX);
    if (!getcwd(aBuf.data(), aBuf.size())) return false;
    std::string aAbs = Normalise(aBuf.data());
    AppendNormalised(aAbs, aPath);
    aPath = std::move(aAbs);
    return true;
}

String DirEntry::GetFull(FSysPathStyle, bool bWithDelimiter, uint16_t nMaxChars) const {
    std::string_view aText = aPath;
    std::string aWith;
    if (bWithDelimiter && aPath != "/") {
        aWith = aPath + "/";
        aText = aWith;
    }
    if (aText.size() > nMaxChars) aText = aText.substr(0, nMaxChars);
    return String(aText);
}

std::string_view DirEntry::Name() const {
    if (aPath == "/" || aPath == ".") return {};
    const void* pSlash = memrchr(aPath.data(), '/', aPath.size());
    if (!pSlash) return aPath;
    const size_t n = static_cast<size_t>(static_cast<const char*>(pSlash) - aPath.data());
    return std::string_view(aPath).substr(n + 1);
}

String DirEntry::GetName(FSysPathStyle) const {
    return String(Name());
}

String DirEntry::CutName(FSysPathStyle) {
    String aName(Name());
    if (aName.IsEmpty()) return aName;
    size_t n = aPath.rfind('/');
    if (n == std::string::npos)
        aPath = ".";
    else
        aPath.erase(n == 0 ? 1 : n);
    return aName;
}

uint16_t DirEntry::Level() const {
    if (aPath == ".") return 0;
    if (aPath == "/") return 1;
    size_t nSlashes = 0;
    for (char c : aPath) nSlashes += (c == '/');
    // "/a/b" has two slashes and three levels; "a/b" one slash and two.
    return static_cast<uint16_t>(nSlashes + 1);
}

DirEntry DirEntry::operator[](uint16_t nLevel) const {
    DirEntry aRes(*this);
    std::string& r = aRes.aPath;
    for (uint16_t i = 0; i < nLevel && r != "/"; ++i) {
        // A relative path with no name left ("." or "../..") lies below
        // its parent: climbing adds a "..".
        if (r == ".") {
            r = "..";
            continue;
        }
        if (aRes.Name() == "..") {
            r += "/..";
            continue;
        }
        size_t n = r.rfind('/');
        if (n == std::string::npos)
            r = ".";
        else if (n == 0)
            r = "/";
        else
            r.erase(n);
    }
    return aRes;
}

bool DirEntry::Exists(FSysAccess) const {
    // What a what-if run would have made or removed counts as done.
    tam_platform::OverlayView aView;
    if (tam_platform::OverlayFind(aPath, aView)) return aView.eKind != tam_platform::Seen::kGone;
    struct stat aSt {};
    int nErr = 0;
    if (tam_platform::LastLook(aPath, aSt, nErr)) return nErr == 0;
    // A text with a NUL resolves to nothing: the system would see another path.
    const tam_platform::ResolvedPath aWhere = tam_platform::Resolve(*this);
    if (!aWhere.pName) return false;
    nErr = tam::os::fstatat(aWhere.nDirFd, aWhere.pName, &aSt, 0) == 0 ? 0 : errno;
    tam_platform::NoteLook(aPath, aSt, nErr);
    return nErr == 0;
}

bool DirEntry::MakeDir(bool) const {
    return tam_platform::MakeDirs(aPath) == FSYS_ERR_OK;
}

FSysError DirEntry::Kill(FSysAction) const {
    if (IsStopRequested()) return ECANCELED;
    tam_platform::ResolvedPath aWhere = tam_platform::Resolve(*this);
    if (!aWhere.pName) return ENOENT;
    // What a what-if run would have made is removed from what it would have.
    tam_platform::OverlayView aView;
    if (tam_platform::OverlayFind(aPath, aView)) {
        if (aView.eKind == tam_platform::Seen::kGone) return ENOENT;
        tam_platform::OverlayPut(aPath, tam_platform::Seen::kGone, 0, 0);
        return FSYS_ERR_OK;
    }
    // A privileged run removes nothing through a link in the target.
    int nOwnDir = -1;
    if (tam_platform::IsGuardedTarget(aPath) && !Name().empty()) {
        nOwnDir = tam_platform::OpenGuardedDir(GetPath().aPath);
        if (nOwnDir < 0) return static_cast<FSysError>(errno);
        aWhere.nDirFd = nOwnDir;
        aWhere.pName = aPath.c_str() + (aPath.size() - Name().size());
    }
    struct Closer {
        int n;
        ~Closer() {
            if (n >= 0) tam::os::close(n);
        }
    } aCloser{nOwnDir};
    struct stat aSt {};
    if (tam::os::fstatat(aWhere.nDirFd, aWhere.pName, &aSt, AT_SYMLINK_NOFOLLOW) != 0)
        return static_cast<FSysError>(errno);
    const bool bDir = S_ISDIR(aSt.st_mode);
    if (IsWhatIfMode()) {
        tam_platform::OverlayPut(aPath, tam_platform::Seen::kGone, 0, 0);
        return FSYS_ERR_OK;
    }
    // A profile with changes still to be saved is saved first, so that it
    // is gone afterwards. (A directory goes only when empty.)
    if (!bDir) tam_platform::SaveProfileBeforeReplacing(aPath);
    if (tam::os::unlinkat(aWhere.nDirFd, aWhere.pName, bDir ? AT_REMOVEDIR : 0) != 0)
        return static_cast<FSysError>(errno);
    // The held directories may have been the one removed, or lie below it;
    // the same name could come back as another directory.
    if (bDir) tam_platform::DropAnchors();
    return FSYS_ERR_OK;
}

bool DirEntry::IsCaseSensitive(FSysPathStyle) const {
    // Set by the host (or a test) only, see SetCaseSensitiveOverride.
    if (const int nOverride = tam_platform::CaseSensitiveOverride(); nOverride >= 0)
        return nOverride == 1;
    // The answer belongs to the nearest directory that exists: the entry
    // itself, or the one a new file of that name would go into.
    DirEntry aDir(*this);
    // A directory held open since it was listed is one; no need to look.
    const tam_platform::AnchoredDir aListed = tam_platform::FindAnchor(aPath);
    const bool bListed = aListed.nFd >= 0 && aListed.pListing;
    struct stat aSt {};
    for (uint32_t n = 0;
         !bListed && !(tam::os::stat(aDir.aPath.c_str(), &aSt) == 0 && S_ISDIR(aSt.st_mode)); ++n) {
        if (n > Level() || aDir.aPath == "/") return true;
        aDir = aDir.GetPath();
    }
    // Walks ask once per listed name, so the last answer is remembered.
    static thread_local std::string aLastDir;
    static thread_local bool bLastAnswer = true;
    if (aDir.aPath != aLastDir) {
        bLastAnswer = !(bListed ? FoldsCaseListed(aListed, aDir.aPath) : FoldsCase(aDir.aPath));
        aLastDir = aDir.aPath;
    }
    return bLastAnswer;
}

bool DirEntry::IsPlainFileName(std::string_view aName) {
    return !aName.empty() && aName != "." && aName != ".." &&
           aName.find('/') == std::string_view::npos &&
           aName.find('\0') == std::string_view::npos && aName.size() <= NAME_MAX;
}

std::string DirEntry::ShortNameCandidate(std::string_view aName, uint32_t n) {
    if (n <= 1) return std::string(aName);
    // The counter goes before the last extension; a leading dot starts no
    // extension (".hidden" becomes ".hidden_2").
    size_t nDot = aName.rfind('.');
    if (nDot == 0 || nDot == std::string_view::npos) nDot = aName.size();
    std::string aSuffix = "_" + std::to_string(n);
    std::string_view aStem = aName.substr(0, nDot), aExt = aName.substr(nDot);
    // An extension that leaves no room for the counter and a stem is
    // shortened with the rest of the name instead.
    if (aExt.size() + aSuffix.size() >= NAME_MAX) {
        aStem = aName;
        aExt = {};
    }
    return std::string(Utf8Prefix(aStem, NAME_MAX - aSuffix.size() - aExt.size())) + aSuffix +
           std::string(aExt);
}

bool DirEntry::MakeShortName(const String& rName, DirEntryKind, bool, FSysPathStyle) {
    std::string_view aName = rName.View();
    if (!IsPlainFileName(aName)) return false;
    struct stat aSt {};
    tam_platform::OverlayView aView;
    const bool bOverlaid = tam_platform::OverlayFind(aPath, aView);
    if (bOverlaid ? aView.eKind != tam_platform::Seen::kDir
                  : (tam::os::stat(aPath.c_str(), &aSt) != 0 || !S_ISDIR(aSt.st_mode)))
        return false;
    for (uint32_t n = 1; n <= FSYS_SHORTNAME_MAX_TRIES; ++n) {
        const std::string aCandidate = ShortNameCandidate(aName, n);
        DirEntry aTry = *this + DirEntry(std::string_view(aCandidate));
        // A name a what-if run would have taken is taken; one it would have
        // freed is free.
        if (tam_platform::OverlayFind(aTry.aPath, aView)) {
            if (aView.eKind != tam_platform::Seen::kGone) continue;
        } else if (bOverlaid) {
            // A directory the run would have made holds only what it made.
        } else if (tam::os::lstat(aTry.aPath.c_str(), &aSt) == 0) {
            continue;
        } else if (errno != ENOENT) {
            return false;  // every other name would fail alike
        }
        *this = std::move(aTry);
        return true;
    }
    return false;
}
