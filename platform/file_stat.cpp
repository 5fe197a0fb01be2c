#include "platform/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/change_listener.h"
#include "platform/dir_anchor.h"
#include "platform/placement.h"
#include "platform/stop_request.h"

FileStat::FileStat(const DirEntry& rEntry, FSysAccess) {
    const tam_platform::ResolvedPath aWhere = tam_platform::Resolve(rEntry);
    struct stat aSt {};
    if (!aWhere.pName || fstatat(aWhere.nDirFd, aWhere.pName, &aSt, 0) != 0) {
        nError = static_cast<FSysError>(aWhere.pName ? errno : ENOENT);
        return;
    }
    if (S_ISDIR(aSt.st_mode))
        eKind = FSYS_KIND_DIR;
    else if (S_ISREG(aSt.st_mode))
        eKind = FSYS_KIND_FILE;
    nSize = static_cast<uint64_t>(aSt.st_size);
    nModified = aSt.st_mtim.tv_sec;
}

// The local time needs the time zone, which the C library looks up afresh
// (a file lookup) every time it is asked: only for statuses whose date is used.
void FileStat::MakeLocal() const {
    if (aDateModified) return;
    if (nError != FSYS_ERR_OK) {
        aDateModified.emplace(1, 1, 1970);
        aTimeModified.emplace(0, 0);
        return;
    }
    DateTime aModified = DateTime::FromTimeT(static_cast<time_t>(nModified));
    aDateModified.emplace(aModified.GetDate());
    aTimeModified.emplace(aModified);
}

const Date& FileStat::DateModified() const {
    MakeLocal();
    return *aDateModified;
}

const Time& FileStat::TimeModified() const {
    MakeLocal();
    return *aTimeModified;
}

// The flag belongs to the entry itself: a symbolic link has none, so what it
// points to (perhaps outside the installation) is never looked at or changed.
bool FileStat::GetReadOnlyFlag(const DirEntry& rEntry) {
    const tam_platform::ResolvedPath aWhere = tam_platform::Resolve(rEntry);
    struct stat aSt {};
    if (!aWhere.pName || fstatat(aWhere.nDirFd, aWhere.pName, &aSt, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(aSt.st_mode))
        return false;
    return (aSt.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

FSysError FileStat::SetReadOnlyFlag(const DirEntry& rEntry, bool bRO) {
    if (IsStopRequested()) return ECANCELED;
    tam_platform::ResolvedPath aWhere = tam_platform::Resolve(rEntry);
    if (!aWhere.pName) return bRO ? ENOENT : FSYS_ERR_OK;
    // A privileged run changes nothing through a link in the target: the
    // entry's directory is reached without one.
    int nOwnDir = -1;
    if (tam_platform::IsGuardedTarget(rEntry.Text()) && !rEntry.Name().empty()) {
        nOwnDir = tam_platform::OpenGuardedDir(rEntry.GetPath().Text());
        if (nOwnDir < 0)
            return (!bRO && errno == ENOENT) ? FSYS_ERR_OK : static_cast<FSysError>(errno);
        aWhere.nDirFd = nOwnDir;
        aWhere.pName = rEntry.Text().c_str() + (rEntry.Text().size() - rEntry.Name().size());
    }
    struct Closer {
        int n;
        ~Closer() {
            if (n >= 0) close(n);
        }
    } aCloser{nOwnDir};
    struct stat aSt {};
    if (fstatat(aWhere.nDirFd, aWhere.pName, &aSt, AT_SYMLINK_NOFOLLOW) != 0)
        return (!bRO && errno == ENOENT) ? FSYS_ERR_OK : static_cast<FSysError>(errno);
    if (S_ISLNK(aSt.st_mode)) return FSYS_ERR_OK;
    mode_t nMode = aSt.st_mode & 07777;
    mode_t nNew = bRO ? (nMode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (nMode | S_IWUSR);
    if (nNew == nMode) return FSYS_ERR_OK;
    if (fchmodat(aWhere.nDirFd, aWhere.pName, nNew, 0) != 0) return static_cast<FSysError>(errno);
    if (ChangeListener* pListener = GetChangeListener())
        pListener->OnFileModeChanged(rEntry.Text(), nMode, nNew);
    return FSYS_ERR_OK;
}
