// SPDX-License-Identifier: Apache-2.0
#include "cli/run/read_only_target.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/run_switches.h"

namespace tammig {

namespace {

bool WriteText(const char* file, const std::string& text) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A remount keeps the flags the mount had: a user namespace may not clear
// them, and nobody asked for that.
unsigned long KeptFlags(const std::string& target) {
    struct statvfs fs {};
    if (statvfs(target.c_str(), &fs) != 0) return 0;
    unsigned long flags = 0;
    if (fs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (fs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (fs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (fs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (fs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (fs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return flags;
}

// In a fresh mount namespace: nothing of it reaches the parent's, then the
// target over itself, read-only.
int MountReadOnly(const std::string& target) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return errno;
    if (mount(nullptr, target.c_str(), nullptr,
              MS_REMOUNT | MS_BIND | MS_RDONLY | KeptFlags(target), nullptr) != 0)
        return errno;
    return 0;
}

// The capabilities a user namespace gave: gone, all of them.
bool DropCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

// A user namespace in which the user maps to itself (files keep their
// owners), the mount in it, and then no capability left: the run has the
// rights it had. 0 or the errno.
int EnterUserNamespace(const std::string& target) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        _exit(1);  // the user is nobody in there: no run can go on
    const int error = MountReadOnly(target);
    if (!DropCapabilities()) _exit(1);  // never go on with powers it did not have
    return error;
}

}  // namespace

bool IsReadOnlyFileSystem(const std::string& target) {
    struct statvfs fs {};
    return statvfs(target.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

Backstop MountTargetReadOnly(const std::string& given) {
    char resolved[PATH_MAX];
    if (!realpath(given.c_str(), resolved)) return {false, "the target cannot be resolved"};
    const std::string target = resolved;
    Backstop result;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return {false, std::string("no mount namespace: ") + std::strerror(errno)};
        if (int error = MountReadOnly(target))
            return {false, std::string("no read-only mount: ") + std::strerror(error)};
        result = {true, "mount namespace"};
    } else {
        // A process half way into a user namespace cannot go back, so a
        // child tries first.
        const pid_t child = fork();
        if (child == 0) _exit(EnterUserNamespace(target) == 0 ? 0 : 1);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return {false, "no user namespace with a read-only mount here"};
        if (int error = EnterUserNamespace(target))
            return {false, std::string("no read-only mount: ") + std::strerror(error)};
        result = {true, "user and mount namespace"};
    }
    SetReadOnlyTargetMount(true);
    return result;
}

}  // namespace tammig
