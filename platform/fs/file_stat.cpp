// SPDX-License-Identifier: Apache-2.0
#include "platform/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/change_listener.h"
#include "platform/fs/dir_anchor.h"
#include "platform/fs/source_view.h"
#include "platform/run/placement.h"
#include "platform/run/what_if.h"
#include "platform/run_policy.h"
#include "platform/stop_request.h"
#include "platform/sys_calls.h"

// Reports the kind, size and modification time of a path, and reads or changes its write
// permission. Lookups by entry ask the what-if overlay first and turn to the disk only where it
// has no answer. The constructor follows symbolic links and stores a failure in nError, while the
// static functions look at the entry itself. Conversion to local date and time waits until an
// accessor asks for it.
FileStat::FileStat(const DirEntry& rEntry, FSysAccess) {
    // What a what-if run would have made: as if made just now.
    tam_platform::OverlayView aView;
    if (tam_platform::OverlayFind(rEntry.Text(), aView)) {
        if (aView.eKind == tam_platform::Seen::kGone) {
            nError = ENOENT;
            return;
        }
        eKind = aView.eKind == tam_platform::Seen::kDir ? FSYS_KIND_DIR : FSYS_KIND_FILE;
        nSize = aView.nSize;
        nModified = time(nullptr);
        return;
    }
    struct stat aSt {};
    int nErr = 0;
    // Remembered answers come before the disk: LastLook by path, then KeptLook by directory and
    // name, then fstatat. A failed look is an answer too, so nErr travels with aSt through all of
    // them.
    if (!tam_platform::LastLook(rEntry.Text(), aSt, nErr)) {
        const tam_platform::ResolvedPath aWhere = tam_platform::Resolve(rEntry);
        if (!aWhere.pName) {
            nErr = ENOENT;
            tam_platform::NoteLook(rEntry.Text(), aSt, nErr);
        } else if (!tam_platform::KeptLook(aWhere.nDirFd, aWhere.pName, aSt, nErr)) {
            if (tam::os::fstatat(aWhere.nDirFd, aWhere.pName, &aSt, 0) != 0) nErr = errno;
            // KeepLook refuses what its record cannot hold, such as a file with another owner than
            // the one already set for that directory; NoteLook takes the result then.
            if (!tam_platform::KeepLook(aWhere.nDirFd, aWhere.pName, aSt, nErr))
                tam_platform::NoteLook(rEntry.Text(), aSt, nErr);
        }
    }
    if (nErr != 0) {
        nError = static_cast<FSysError>(nErr);
        return;
    }
    // A FIFO, socket or device matches neither test: eKind keeps its initial value and no error is
    // set, yet size and time are still filled in.
    if (S_ISDIR(aSt.st_mode))
        eKind = FSYS_KIND_DIR;
    else if (S_ISREG(aSt.st_mode))
        eKind = FSYS_KIND_FILE;
    nSize = static_cast<uint64_t>(aSt.st_size);
    nModified = aSt.st_mtim.tv_sec;
}

FileStat::EntryKind FileStat::GetOwnKind(const DirEntry& rEntry) {
    tam_platform::OverlayView aView;
    if (tam_platform::OverlayFind(rEntry.Text(), aView)) {
        switch (aView.eKind) {
            case tam_platform::Seen::kGone:
                return EntryKind::kNone;
            case tam_platform::Seen::kDir:
                return EntryKind::kDir;
            case tam_platform::Seen::kFile:
                return EntryKind::kFile;
        }
    }
    struct stat aSt {};
    int nErr = 0;
    // Where both the entry and its directory are guarded, the directory is opened by
    // OpenGuardedDir instead of Resolve. ELOOP from that open is answered as kLink without looking
    // at the entry itself.
    if (tam_platform::IsGuardedTarget(rEntry.Text()) && !rEntry.Name().empty() &&
        tam_platform::IsGuardedTarget(rEntry.GetPath().Text())) {
        const int nDir = tam_platform::OpenGuardedDir(rEntry.GetPath().Text());
        if (nDir < 0) return errno == ELOOP ? EntryKind::kLink : EntryKind::kNone;
        const std::string aName(rEntry.Name());
        // errno is saved before the close below, which could overwrite it.
        nErr = tam::os::fstatat(nDir, aName.c_str(), &aSt, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        tam::os::close(nDir);
    } else {
        const tam_platform::ResolvedPath aWhere = tam_platform::Resolve(rEntry);
        if (!aWhere.pName) return EntryKind::kNone;
        nErr = tam::os::fstatat(aWhere.nDirFd, aWhere.pName, &aSt, AT_SYMLINK_NOFOLLOW) == 0
                   ? 0
                   : errno;
    }
    // Any failed look ends as kNone, a denied permission as much as a missing entry.
    if (nErr != 0) return EntryKind::kNone;
    if (S_ISLNK(aSt.st_mode)) return EntryKind::kLink;
    if (S_ISDIR(aSt.st_mode)) return EntryKind::kDir;
    if (S_ISREG(aSt.st_mode)) return EntryKind::kFile;
    return EntryKind::kOther;
}

// The local time needs the time zone, which the C library looks up afresh
// (a file lookup) every time it is asked: only for statuses whose date is used.
void FileStat::MakeLocal() const {
    // aDateModified also marks that both values are filled, so the conversion runs once per
    // object.
    if (aDateModified) return;
    // A failed status still gets values, 1 January 1970 at 0:00, because the accessors dereference
    // both without a check.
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
    tam_platform::OverlayView aView;
    if (tam_platform::OverlayFind(rEntry.Text(), aView))
        return aView.eKind != tam_platform::Seen::kGone &&
               (aView.nMode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    const tam_platform::ResolvedPath aWhere = tam_platform::Resolve(rEntry);
    struct stat aSt {};
    if (!aWhere.pName ||
        tam::os::fstatat(aWhere.nDirFd, aWhere.pName, &aSt, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(aSt.st_mode))
        return false;
    // Read-only means that nobody has a write bit: 0444 is, 0460 is not, since the group may
    // write.
    return (aSt.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Setting and clearing are not inverses: setting takes all three write bits, clearing gives back
// only the owner's. So 0664 becomes 0444 and then 0644. A missing entry is an error only when
// setting; clearing counts it as done.
FSysError FileStat::SetReadOnlyFlag(const DirEntry& rEntry, bool bRO) {
    if (IsStopRequested()) return ECANCELED;
    auto fNewMode = [bRO](mode_t nMode) {
        return bRO ? (nMode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (nMode | S_IWUSR);
    };
    // What-if: the change is told and noted, on what the run would have
    // made as on what is on disk.
    tam_platform::OverlayView aView;
    const bool bOverlaid = tam_platform::OverlayFind(rEntry.Text(), aView);
    if (bOverlaid && aView.eKind == tam_platform::Seen::kGone) return bRO ? ENOENT : FSYS_ERR_OK;
    if (bOverlaid) {
        const mode_t nNew = fNewMode(aView.nMode);
        // An unchanged mode returns before the overlay or the listener hears of it.
        if (nNew == aView.nMode) return FSYS_ERR_OK;
        tam_platform::OverlayPut(rEntry.Text(), aView.eKind, aView.nSize, nNew, aView.bMade);
        if (ChangeListener* pListener = GetChangeListener())
            pListener->OnFileModeChanged(rEntry.Text(), aView.nMode, nNew);
        return FSYS_ERR_OK;
    }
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
        // The name is the tail of the entry's own text, which keeps it NUL-terminated without a
        // copy: for "/a/b/file" it starts at 9 - 4 = 5. It is now relative to nOwnDir.
        aWhere.pName = rEntry.Text().c_str() + (rEntry.Text().size() - rEntry.Name().size());
    }
    // Closes only the directory opened above; with -1 the descriptor came from Resolve and is left
    // alone. The returns below read errno before this destructor runs, so the close cannot change
    // their result.
    struct Closer {
        int n;
        ~Closer() {
            if (n >= 0) tam::os::close(n);
        }
    } aCloser{nOwnDir};
    struct stat aSt {};
    if (tam::os::fstatat(aWhere.nDirFd, aWhere.pName, &aSt, AT_SYMLINK_NOFOLLOW) != 0)
        return (!bRO && errno == ENOENT) ? FSYS_ERR_OK : static_cast<FSysError>(errno);
    if (S_ISLNK(aSt.st_mode)) return FSYS_ERR_OK;
    // Keeps the set-ID and sticky bits along with the permissions, so that they survive the
    // change; only the file type is cut off.
    const mode_t nMode = aSt.st_mode & 07777;
    const mode_t nNew = fNewMode(nMode);
    if (nNew == nMode) return FSYS_ERR_OK;
    if (IsWhatIfMode()) {
        // Only the owner (or root) may change a mode.
        if (geteuid() != 0 && geteuid() != aSt.st_uid) return EPERM;
        // Later lookups of this path find the new mode in the overlay while the disk stays as it
        // was.
        tam_platform::OverlayPut(
            rEntry.Text(),
            S_ISDIR(aSt.st_mode) ? tam_platform::Seen::kDir : tam_platform::Seen::kFile,
            static_cast<uint64_t>(aSt.st_size), nNew);
    } else {
        // On a real run the listener hears of the change before it is tried, and again below once
        // it succeeded. A failed fchmodat therefore leaves the first call without the second; a
        // what-if run makes only the second.
        if (ChangeListener* pListener = GetChangeListener())
            pListener->OnFileModeChanging(rEntry.Text(), nMode, nNew);
        if (tam::os::fchmodat(aWhere.nDirFd, aWhere.pName, nNew, 0) != 0)
            return static_cast<FSysError>(errno);
    }
    if (ChangeListener* pListener = GetChangeListener())
        pListener->OnFileModeChanged(rEntry.Text(), nMode, nNew);
    return FSYS_ERR_OK;
}
