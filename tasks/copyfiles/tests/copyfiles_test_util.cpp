// SPDX-License-Identifier: Apache-2.0
#include "tasks/copyfiles/tests/copyfiles_test_util.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace copytest {

namespace fs = std::filesystem;

std::vector<std::string> Snapshot(const std::string& rRoot) {
    std::vector<std::string> aItems;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             rRoot, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string aRel = fs::relative(it->path(), rRoot).string();
        // Links are tested first because is_directory() follows them: a link to a directory would
        // otherwise be listed as "dir/".
        if (it->is_symlink())
            aItems.push_back(aRel + "->" + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            aItems.push_back(aRel + "/");
        else
            aItems.push_back(aRel + "=" + tamtest::ReadFile(it->path().string()));
    }
    std::sort(aItems.begin(), aItems.end());
    return aItems;
}

void SetModified(const std::string& rPath, time_t nTime) {
    // The first element is the access time, the second the modification time; both get the same
    // value.
    struct timespec aTimes[2] = {{nTime, 0}, {nTime, 0}};
    if (utimensat(AT_FDCWD, rPath.c_str(), aTimes, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + rPath);
}

unsigned Mode(const std::string& rPath) {
    struct stat aSt {};
    // A path that cannot be examined gives 0, the same as a file without permission bits.
    if (lstat(rPath.c_str(), &aSt) != 0) return 0;
    return aSt.st_mode & 07777;
}

namespace {
constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
}

PermissionChecks::PermissionChecks() {
    if (geteuid() != 0) {
        bActive = true;
        return;
    }
    __user_cap_header_struct aHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the capabilities over two 32-bit words. Both capabilities
    // in kOverrides have numbers below 32, so only the first word is changed.
    __user_cap_data_struct aData[2] = {};
    if (syscall(SYS_capget, &aHeader, aData) != 0) return;
    aSaved[0] = aData[0].effective;
    aSaved[1] = aData[1].effective;
    aData[0].effective &= ~kOverrides;
    if (syscall(SYS_capset, &aHeader, aData) != 0) return;
    bLowered = true;
    bActive = true;
}

PermissionChecks::~PermissionChecks() {
    if (!bLowered) return;
    __user_cap_header_struct aHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct aData[2] = {};
    // The current sets are read again so that only the effective words change and the permitted
    // and inheritable ones are written back as they are.
    if (syscall(SYS_capget, &aHeader, aData) != 0) return;
    aData[0].effective = aSaved[0];
    aData[1].effective = aSaved[1];
    syscall(SYS_capset, &aHeader, aData);
}

}  // namespace copytest
