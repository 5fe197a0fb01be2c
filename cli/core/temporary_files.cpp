// SPDX-License-Identifier: Apache-2.0
#include "cli/core/temporary_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tammig {

namespace {

// The system's temporary directory, whatever $TMPDIR says.
constexpr const char* kSystemTemporaryDirectory = "/tmp";

// $TMPDIR as the process found it, before ChooseTemporaryPlaces set it.
const std::string& GivenTmpdir() {
    // Filled on the first call and kept from then on, so a later setenv does not change it. An
    // unset and an empty TMPDIR both give an empty string.
    static const std::string given = [] {
        const char* tmpdir = std::getenv("TMPDIR");
        return std::string(tmpdir ? tmpdir : "");
    }();
    return given;
}

std::vector<std::string> DefaultPlaces() {
    std::vector<std::string> places;
    if (!GivenTmpdir().empty()) places.push_back(GivenTmpdir());
    places.push_back(kSystemTemporaryDirectory);
    return places;
}

std::vector<std::string>& Places() {
    // Starts with the default places, so OpenTemporaryFile works before any call of
    // ChooseTemporaryPlaces.
    static std::vector<std::string> places = DefaultPlaces();
    return places;
}

// An unnamed file in dir, or -1 with errno set.
int OpenIn(const std::string& dir) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors can mean that O_TMPFILE itself is not supported. Others, such as EACCES
    // or ENOENT, would stop a named file too, so they go straight back to the caller.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // File systems without unnamed temporary files: a named one, gone at once.
    std::string name = dir + "/tammig-tmp-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    // mkostemp has written the real name over the X's in name. The open descriptor keeps the file
    // alive after its name is gone.
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    // lstat does not follow a link in the last component, so a symbolic link named .migration is
    // not taken for the folder.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void ChooseTemporaryPlaces(const std::string& target, bool dry_run) {
    std::vector<std::string> places;
    // Has to be read before the setenv below, or a first call would remember the replacement as
    // the value found.
    const std::string& tmpdir = GivenTmpdir();
    bool tmpdir_usable = false;
    if (!tmpdir.empty()) {
        places.push_back(tmpdir);
        // Making a real file is the test, as it covers permissions, a missing directory and a
        // read-only file system alike.
        const int fd = OpenIn(tmpdir);
        tmpdir_usable = fd >= 0;
        if (fd >= 0) close(fd);
    }
    const std::string folder = target + "/user/.migration";
    if (!target.empty() && !dry_run && IsDirectory(folder)) places.push_back(folder);
    places.push_back(kSystemTemporaryDirectory);
    // Set in both cases, so a later call puts the original value back once it has become usable. A
    // TMPDIR that was unset stays unset.
    if (!tmpdir.empty())
        setenv("TMPDIR", tmpdir_usable ? tmpdir.c_str() : kSystemTemporaryDirectory, 1);
    Places() = std::move(places);
}

const std::vector<std::string>& TemporaryPlaces() {
    return Places();
}

int OpenTemporaryFile(const std::string& what) {
    std::string tried;
    for (const std::string& dir : Places()) {
        const int fd = OpenIn(dir);
        if (fd >= 0) return fd;
        tried += (tried.empty() ? "" : ", ") + dir + " (" + std::strerror(errno) + ")";
    }
    throw std::runtime_error("cannot make a temporary file for " + what + " in " + tried +
                             ".\nSet TMPDIR to a directory that the user the run acts as may "
                             "write into");
}

}  // namespace tammig
