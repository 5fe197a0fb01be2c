#include "platform/file_stat.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/change_listener.h"

FileStat::FileStat(const DirEntry& rEntry, FSysAccess) {
    struct stat aSt {};
    if (stat(rEntry.Text().c_str(), &aSt) != 0) {
        nError = static_cast<FSysError>(errno);
        return;
    }
    if (S_ISDIR(aSt.st_mode))
        eKind = FSYS_KIND_DIR;
    else if (S_ISREG(aSt.st_mode))
        eKind = FSYS_KIND_FILE;
    nSize = static_cast<uint64_t>(aSt.st_size);
    DateTime aModified = DateTime::FromTimeT(aSt.st_mtim.tv_sec);
    aDateModified = aModified.GetDate();
    aTimeModified = aModified;
}

// The flag belongs to the entry itself: a symbolic link has none, so what it
// points to (perhaps outside the installation) is never looked at or changed.
bool FileStat::GetReadOnlyFlag(const DirEntry& rEntry) {
    struct stat aSt {};
    if (lstat(rEntry.Text().c_str(), &aSt) != 0 || S_ISLNK(aSt.st_mode)) return false;
    return (aSt.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

FSysError FileStat::SetReadOnlyFlag(const DirEntry& rEntry, bool bRO) {
    struct stat aSt {};
    if (lstat(rEntry.Text().c_str(), &aSt) != 0)
        return (!bRO && errno == ENOENT) ? FSYS_ERR_OK : static_cast<FSysError>(errno);
    if (S_ISLNK(aSt.st_mode)) return FSYS_ERR_OK;
    mode_t nMode = aSt.st_mode & 07777;
    mode_t nNew = bRO ? (nMode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (nMode | S_IWUSR);
    if (nNew == nMode) return FSYS_ERR_OK;
    if (chmod(rEntry.Text().c_str(), nNew) != 0) return static_cast<FSysError>(errno);
    if (ChangeListener* pListener = GetChangeListener())
        pListener->OnFileModeChanged(rEntry.Text(), nMode, nNew);
    return FSYS_ERR_OK;
}
