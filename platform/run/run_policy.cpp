#include "platform/run_policy.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/random.h>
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
#include "platform/store/store.h"
#include "platform/run/what_if.h"

namespace {

struct Policy {
    bool bSet = false;
    bool bPrivileged = false;
    std::string aSource;      // normalised, absolute
    std::string aSourceReal;  // with links resolved, for opened files
    std::string aTarget;      // normalised, absolute
    uid_t nUid = 0;
    gid_t nGid = 0;
    int nRootFd = -1;  // the target root, once opened
};

Policy aPolicy;
uint64_t nGeneration = 0;  // counts the policies set
// Where openat2 is missing (before Linux 5.6) or filtered, the directories
// are opened one by one.
bool bOpenat2Works = true;

void ClosePolicy() {
    if (aPolicy.nRootFd >= 0) close(aPolicy.nRootFd);
    aPolicy = Policy();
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

std::string Absolute(const std::string& rPath) {
    DirEntry aEntry{std::string_view(rPath)};
    if (!aEntry.ToAbs()) return std::string();
    return aEntry.Text();
}

std::string Real(const std::string& rPath) {
    char* p = realpath(rPath.c_str(), nullptr);
    if (!p) return rPath;
    std::string a(p);
    std::free(p);
    return a;
}

// Whether aPath is aRoot or lies below it, by whole components.
bool IsWithin(std::string_view aPath, const std::string& rRoot) {
    if (rRoot.empty() || aPath.size() < rRoot.size() || aPath.substr(0, rRoot.size()) != rRoot)
        return false;
    return aPath.size() == rRoot.size() || rRoot == "/" || aPath[rRoot.size()] == '/';
}

// The owner of the target: of <target>/user where it exists, else of the
// target or its nearest existing ancestor.
void FindOwner(Policy& r) {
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
    Policy aNew;
    if (!rSource.empty() && !rTarget.empty()) {
        aNew.aSource = Absolute(rSource);
        aNew.aTarget = Absolute(rTarget);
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

bool IsGuardedTarget(std::string_view aPath) {
    if (!IsPrivilegedRun()) return false;
    if (!aPath.empty() && aPath[0] == '/') return IsWithin(aPath, aPolicy.aTarget);
    return IsWithin(Absolute(std::string(aPath)), aPolicy.aTarget);
}

namespace {

// The directory aRel (a path below the held target root) opened from the
// root without following a link.
int OpenBelowRoot(std::string_view aRel) {
    while (!aRel.empty() && aRel.front() == '/') aRel.remove_prefix(1);
    const std::string aBelow = aRel.empty() ? std::string(".") : std::string(aRel);
    // One call where the kernel resolves without links and stays beneath.
    if (bOpenat2Works) {
        open_how aHow{};
        aHow.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        aHow.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        const long nFd = syscall(SYS_openat2, aPolicy.nRootFd, aBelow.c_str(), &aHow, sizeof aHow);
        if (nFd >= 0) return static_cast<int>(nFd);
        if (errno != ENOSYS && errno != E2BIG && errno != EPERM) return -1;
        bOpenat2Works = false;
    }
    int nFd = fcntl(aPolicy.nRootFd, F_DUPFD_CLOEXEC, 0);
    size_t nPos = 0;
    while (nFd >= 0 && nPos < aBelow.size() && aBelow != ".") {
        size_t nEnd = aBelow.find('/', nPos);
        if (nEnd == std::string::npos) nEnd = aBelow.size();
        const std::string aName = aBelow.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        if (aName.empty()) continue;
        const int nNext = openat(nFd, aName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const int nSaved = errno;
        close(nFd);
        nFd = nNext;
        if (nFd < 0) {
            errno = nSaved;
            break;
        }
        struct stat aSt {};
        if (fstat(nFd, &aSt) != 0 || !S_ISDIR(aSt.st_mode)) {
            const int nErr = S_ISLNK(aSt.st_mode) ? ELOOP : ENOTDIR;
            close(nFd);
            nFd = -1;
            errno = nErr;
        }
    }
    return nFd;
}

}  // namespace

int OpenGuardedDir(const std::string& rDir) {
    const std::string aDir = !rDir.empty() && rDir[0] == '/' ? rDir : Absolute(rDir);
    const std::string& rRoot = aPolicy.aTarget;
    if (!IsPrivilegedRun() || !IsWithin(aDir, rRoot)) {
        errno = EINVAL;
        return -1;
    }
    // The root itself is the administrator's choice, links and all; it is
    // held for the run once it exists. Below it every step is a directory,
    // never a link.
    for (int nTry = 0; nTry < 2; ++nTry) {
        const bool bHeld = aPolicy.nRootFd >= 0;
        if (!bHeld) aPolicy.nRootFd = open(rRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (aPolicy.nRootFd < 0) return -1;
        const int nFd = OpenBelowRoot(std::string_view(aDir).substr(rRoot.size()));
        // A root held from before may have been removed and made anew.
        if (nFd >= 0 || errno != ENOENT || !bHeld) return nFd;
        close(aPolicy.nRootFd);
        aPolicy.nRootFd = -1;
    }
    return -1;
}

bool OwnerForNew(std::string_view aPath, uid_t& rUid, gid_t& rGid) {
    if (!IsGuardedTarget(aPath)) return false;
    rUid = aPolicy.nUid;
    rGid = aPolicy.nGid;
    return true;
}

bool IsReadableSource(int nFd) {
    if (!IsPrivilegedRun()) return true;
    char aProc[32];
    std::snprintf(aProc, sizeof aProc, "/proc/self/fd/%d", nFd);
    char aReal[4096];
    const ssize_t n = readlink(aProc, aReal, sizeof aReal);
    // Without /proc the opened file cannot be told by its place: refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof aReal) return false;
    return IsWithin(std::string_view(aReal, static_cast<size_t>(n)), aPolicy.aSourceReal);
}

bool IsSourceDir(int nDirFd) {
    // A directory's opened path is read as a file's is; what lies in it
    // lies where it does.
    return IsReadableSource(nDirFd);
}

uid_t WhatIfUser() {
    return bWhatIf ? nWhatIfUser : geteuid();
}

uint64_t PolicyGeneration() {
    return nGeneration;
}

std::string TempName(std::string_view aPrefix) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char aRandom[6] = {};
    if (getrandom(aRandom, sizeof aRandom, GRND_NONBLOCK) != sizeof aRandom) {
        static unsigned nCounter = 0;
        unsigned n = static_cast<unsigned>(getpid()) * 2654435761u + ++nCounter * 40503u;
        for (unsigned char& c : aRandom) c = static_cast<unsigned char>(n >>= 5);
    }
    std::string aName(aPrefix);
    for (unsigned char c : aRandom) aName += kLetters[c % (sizeof kLetters - 1)];
    return aName;
}

std::string Beside(const std::string& rDir, const std::string& rName) {
    if (rDir == ".") return rName;
    return rDir.back() == '/' ? rDir + rName : rDir + "/" + rName;
}

}  // namespace tam_platform
