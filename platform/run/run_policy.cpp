// SPDX-License-Identifier: Apache-2.0
#include "platform/run_policy.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dir_entry.h"
#include "platform/run/placement.h"
#include "platform/run/run_state.h"
#include "platform/sys_calls.h"

namespace {

std::string Real(const std::string& rPath) {
    char* p = tam::os::realpath(rPath.c_str(), nullptr);
    if (!p) return rPath;
    std::string a(p);
    std::free(p);
    return a;
}

// The owner of the target: of <target>/user where it exists, else of the
// target or its nearest existing ancestor.
void FindOwner(tam_platform::RunPolicy& r) {
    struct stat aSt {};
    if (tam::os::stat((r.aTarget + "/user").c_str(), &aSt) == 0) {
        r.nUid = aSt.st_uid;
        r.nGid = aSt.st_gid;
        return;
    }
    for (DirEntry aDir{std::string_view(r.aTarget)};; aDir = aDir.GetPath()) {
        if (tam::os::stat(aDir.Text().c_str(), &aSt) == 0) {
            r.nUid = aSt.st_uid;
            r.nGid = aSt.st_gid;
            return;
        }
        if (aDir.Text() == "/") break;
    }
    r.nUid = geteuid();
    r.nGid = getegid();
}

bool InGroup(gid_t nGid) {
    if (nGid == getegid()) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> aGroups(static_cast<size_t>(n));
    const int nGot = getgroups(n, aGroups.data());
    for (int i = 0; i < nGot; ++i)
        if (aGroups[static_cast<size_t>(i)] == nGid) return true;
    return false;
}

}  // namespace

namespace tam_platform {

bool MayChangeOwners() {
    if (geteuid() == 0) return true;
    __user_cap_header_struct aHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct aData[2] = {};
    if (syscall(SYS_capget, &aHeader, aData) != 0) return false;
    return (aData[CAP_CHOWN / 32].effective & (1u << (CAP_CHOWN % 32))) != 0;
}

RunPolicy MakePolicy(const std::string& rSource, const std::string& rTarget, bool bHandedOn) {
    RunPolicy aNew;
    if (!rSource.empty() && !rTarget.empty()) {
        aNew.aSource = Absolute(rSource);
        aNew.aTarget = Absolute(rTarget);
        aNew.bSet = !aNew.aSource.empty() && !aNew.aTarget.empty();
    }
    if (aNew.bSet) {
        aNew.aSourceReal = Real(aNew.aSource);
        aNew.bOwnsPrivilege = MayChangeOwners();
        aNew.bPrivileged = bHandedOn || aNew.bOwnsPrivilege;
        if (aNew.bOwnsPrivilege) {
            FindOwner(aNew);
        } else {
            // Handed on: the host became the user the run is for (the
            // target's owner, or the one the administrator named), and what
            // the run makes is that user's, as nothing else can be.
            aNew.nUid = geteuid();
            aNew.nGid = getegid();
        }
    }
    return aNew;
}

}  // namespace tam_platform

bool GetTargetOwner(uid_t& rUid, gid_t& rGid) {
    if (!IsPrivilegedRun()) return false;
    const tam_platform::RunPolicy& rPolicy = tam_platform::CurrentPolicy();
    rUid = rPolicy.nUid;
    rGid = rPolicy.nGid;
    return true;
}

int MayWriteInto(int nDirFd) {
    if (tam::os::faccessat(nDirFd, ".", W_OK | X_OK, AT_EACCESS) == 0) return 0;
    const int nErr = errno;
    if (nErr != EROFS || !IsReadOnlyTargetMount()) return nErr;
    // The host's own read-only mount: judged as the kernel judges a
    // writable one, by the bits that apply to this process.
    struct stat aSt {};
    if (tam::os::fstat(nDirFd, &aSt) != 0) return errno;
    // Not a file system the host's mount covers: one mounted below the
    // target is read-only of its own (a read-only tmpfs or loop at
    // user/work), and a real run meets that.
    const tam_platform::RunPolicy& rPolicy = tam_platform::CurrentPolicy();
    struct stat aRoot {};
    if (rPolicy.bSet && tam::os::stat(rPolicy.aTarget.c_str(), &aRoot) == 0 &&
        aRoot.st_dev != aSt.st_dev)
        return EROFS;
    const uid_t nUid = geteuid();
    if (nUid == 0) return 0;
    const mode_t nNeed = aSt.st_uid == nUid    ? (S_IWUSR | S_IXUSR)
                         : InGroup(aSt.st_gid) ? (S_IWGRP | S_IXGRP)
                                               : (S_IWOTH | S_IXOTH);
    return (aSt.st_mode & nNeed) == nNeed ? 0 : EACCES;
}
