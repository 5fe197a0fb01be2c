// SPDX-License-Identifier: Apache-2.0
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamtest {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::error_code ec;
    fs::path aBase = fs::temp_directory_path(ec);
    if (ec) aBase = "/tmp";
    std::string aTemplate = (aBase / "tam-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the template has to be a writable string, and
    // afterwards it holds the real path.
    if (!mkdtemp(aTemplate.data())) throw std::runtime_error("mkdtemp failed");
    aPath = aTemplate;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests take permissions away; give them back so that all goes.
    chmod(aPath.c_str(), 0700);
    // The iterator opens a subdirectory only when it is incremented, after the loop body has run.
    // A directory of mode 0000 is therefore back at 0700 before the walk enters it. Symbolic links
    // are passed over because chmod follows them and would change a target that may lie outside
    // the tree.
    for (auto it = fs::recursive_directory_iterator(
             aPath, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    fs::remove_all(aPath, ec);
}

std::vector<std::string> TempDir::Names() const {
    std::vector<std::string> aNames;
    std::error_code ec;
    for (const auto& rEntry : fs::directory_iterator(aPath, ec))
        aNames.push_back(rEntry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(aNames.begin(), aNames.end());
    return aNames;
}

namespace {

void Write(const std::string& rPath, const std::string& rContent, const mode_t* pMode) {
    const fs::path aParent = fs::path(rPath).parent_path();
    if (!aParent.empty()) fs::create_directories(aParent);
    struct stat aSt {};
    // Asked before open, since O_CREAT would make every file look as if it had existed.
    const bool bExisted = lstat(rPath.c_str(), &aSt) == 0;
    const mode_t nMode = pMode ? *pMode : 0644;
    int fd = open(rPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, nMode);
    if (fd < 0) throw std::runtime_error("cannot write " + rPath);
    // write may take fewer bytes than offered, so each round goes on from nDone. Empty content
    // skips the loop and leaves the file truncated.
    for (size_t nDone = 0; nDone < rContent.size();) {
        ssize_t n = write(fd, rContent.data() + nDone, rContent.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("cannot write " + rPath);
        }
        nDone += static_cast<size_t>(n);
    }
    // The mode exactly, past the umask, for a new file or when asked.
    if (pMode || !bExisted) fchmod(fd, nMode);
    close(fd);
}

}  // namespace

void WriteFile(const std::string& rPath, const std::string& rContent) {
    Write(rPath, rContent, nullptr);
}

void WriteFile(const std::string& rPath, const std::string& rContent, mode_t nMode) {
    Write(rPath, rContent, &nMode);
}

std::optional<std::string> TryReadFile(const std::string& rPath) {
    std::ifstream aIn(rPath, std::ios::binary);
    if (!aIn) return std::nullopt;
    std::ostringstream aBuf;
    // For an empty file this sets only aBuf's failbit; the result is still an empty string, not
    // nullopt.
    aBuf << aIn.rdbuf();
    return aBuf.str();
}

std::string ReadFile(const std::string& rPath) {
    return TryReadFile(rPath).value_or(std::string());
}

bool FileExists(const std::string& rPath) {
    struct stat aSt {};
    // Any lstat failure counts as absent, an unsearchable parent directory included.
    return lstat(rPath.c_str(), &aSt) == 0;
}

}  // namespace tamtest
