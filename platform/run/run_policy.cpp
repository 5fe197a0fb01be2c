#include "platform/run_policy.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dir_entry.h"
#include "platform/run/placement.h"
#include "platform/run/what_if.h"
#include "platform/store/store.h"

namespace {

tam_platform::RunPolicy aPolicy;
uint64_t nGeneration = 0;  // counts the policies set

void ClosePolicy() {
    if (aPolicy.nRootFd >= 0) close(aPolicy.nRootFd);
    aPolicy = tam_platform::RunPolicy();
    ++nGeneration;
}
bool bWhatIf = false;
bool bSkipPlaced = false;

// Root, or a process with the capability to change owners.
bool MayChangeOwners() {
    if (geteuid() == 0) return true;
    __user_cap_header_struct aHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct aData[2] = {};
    if (syscall(SYS_capget, &aHeader, aData) != 0) return false;
    return (aData[CAP_CHOWN / 32].effective & (1u << (CAP_CHOWN % 32))) != 0;
}

std::string Real(const std::string& rPath) {
    char* p = realpath(rPath.c_str(), nullptr);
    if (!p) return rPath;
    std::string a(p);
    std::free(p);
    return a;
}

// The owner of the target: of <target>/user where it exists, else of the
// target or its nearest existing ancestor.
void FindOwner(tam_platform::RunPolicy& r) {
    struct stat aSt {};
    if (stat((r.aTarget + "/user").c_str(), &aSt) == 0) {
        r.nUid = aSt.st_uid;
        r.nGid = aSt.st_gid;
        return;
    }
    for (DirEntry aDir{std::string_view(r.aTarget)};; aDir = aDir.GetPath()) {
        if (stat(aDir.Text().c_str(), &aSt) == 0) {
            r.nUid = aSt.st_uid;
            r.nGid = aSt.st_gid;
            return;
        }
        if (aDir.Text() == "/") break;
    }
    r.nUid = geteuid();
    r.nGid = getegid();
}

}  // namespace

void SetRunInstallations(const std::string& rSource, const std::string& rTarget) {
    tam_platform::RunPolicy aNew;
    if (!rSource.empty() && !rTarget.empty()) {
        aNew.aSource = tam_platform::Absolute(rSource);
        aNew.aTarget = tam_platform::Absolute(rTarget);
        aNew.bSet = !aNew.aSource.empty() && !aNew.aTarget.empty();
    }
    if (aNew.bSet) {
        aNew.aSourceReal = Real(aNew.aSource);
        aNew.bPrivileged = MayChangeOwners();
        FindOwner(aNew);
    }
    ClosePolicy();
    aPolicy = std::move(aNew);
}

void ClearRunInstallations() {
    ClosePolicy();
}

namespace {

// Where the storage library builds the new files of a what-if run, which
// it would otherwise build beside their names, in the target; made for the
// mode and removed with it.
std::string aBuildDir;

void SetStoreBuildDir(bool bOn) {
    if (!aBuildDir.empty()) {
        store_setBuildDirectory(nullptr);
        rmdir(aBuildDir.c_str());
        aBuildDir.clear();
    }
    if (!bOn) return;
    const char* pTmp = std::getenv("TMPDIR");
    std::string aTemplate = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/tam-what-if-XXXXXX";
    if (mkdtemp(aTemplate.data()) == nullptr) return;
    aBuildDir = aTemplate;
    store_setBuildDirectory(aBuildDir.c_str());
}

}  // namespace

namespace {

bool bReadOnlyMount = false;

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

void SetReadOnlyTargetMount(bool bOn) {
    bReadOnlyMount = bOn;
}

int MayWriteInto(int nDirFd) {
    if (faccessat(nDirFd, ".", W_OK | X_OK, AT_EACCESS) == 0) return 0;
    const int nErr = errno;
    if (nErr != EROFS || !bReadOnlyMount) return nErr;
    // The host's own read-only mount: judged as the kernel judges a
    // writable one, by the bits that apply to this process.
    struct stat aSt {};
    if (fstat(nDirFd, &aSt) != 0) return errno;
    const uid_t nUid = geteuid();
    if (nUid == 0) return 0;
    const mode_t nNeed = aSt.st_uid == nUid    ? (S_IWUSR | S_IXUSR)
                         : InGroup(aSt.st_gid) ? (S_IWGRP | S_IXGRP)
                                               : (S_IWOTH | S_IXOTH);
    return (aSt.st_mode & nNeed) == nNeed ? 0 : EACCES;
}

namespace {
uid_t nWhatIfUser = 0;
}  // namespace

void SetWhatIfMode(bool bOn) {
    tam_platform::OverlayClear();
    SetStoreBuildDir(bOn);
    bWhatIf = bOn;
    nWhatIfUser = geteuid();
}

bool IsWhatIfMode() {
    return bWhatIf;
}

void SetSkipPlacedMode(bool bOn) {
    bSkipPlaced = bOn;
}

bool IsSkipPlacedMode() {
    return bSkipPlaced;
}

bool IsPrivilegedRun() {
    return aPolicy.bSet && aPolicy.bPrivileged;
}

bool GetTargetOwner(uid_t& rUid, gid_t& rGid) {
    if (!IsPrivilegedRun()) return false;
    rUid = aPolicy.nUid;
    rGid = aPolicy.nGid;
    return true;
}

RunInstallations::RunInstallations(const std::string& rSource, const std::string& rTarget)
    : bOuter(aPolicy.bSet) {
    if (!bOuter) SetRunInstallations(rSource, rTarget);
}

RunInstallations::~RunInstallations() {
    if (!bOuter) ClearRunInstallations();
}

namespace tam_platform {

RunPolicy& CurrentPolicy() {
    return aPolicy;
}

uid_t WhatIfUser() {
    return bWhatIf ? nWhatIfUser : geteuid();
}

uint64_t PolicyGeneration() {
    return nGeneration;
}

}  // namespace tam_platform
