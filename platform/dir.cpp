#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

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

}  // namespace

Dir::Dir(const DirEntry& rDir, DirEntryKind nKindMask) : aDir(rDir) {
    DIR* pDir = opendir(aDir.Text().c_str());
    if (!pDir) return;
    int nFd = dirfd(pDir);
    while (struct dirent* pEnt = readdir(pDir)) {
        const char* pName = pEnt->d_name;
        if (pName[0] == '.' && (pName[1] == 0 || (pName[1] == '.' && pName[2] == 0))) continue;
        DirEntryKind eKind = KindOf(nFd, pName, pEnt->d_type);
        if (eKind & nKindMask) aItems.push_back({pName, eKind});
    }
    closedir(pDir);
    std::sort(aItems.begin(), aItems.end(),
              [](const Item& a, const Item& b) { return a.aName < b.aName; });
}

uint32_t Dir::Count(bool) const {
    return static_cast<uint32_t>(aItems.size());
}

DirEntry Dir::operator[](uint32_t nIndex) const {
    if (nIndex >= aItems.size()) return DirEntry();
    return aDir + DirEntry(std::string_view(aItems[nIndex].aName));
}

DirEntryKind Dir::GetKind(uint32_t nIndex) const {
    return nIndex < aItems.size() ? aItems[nIndex].eKind : FSYS_KIND_NONE;
}
