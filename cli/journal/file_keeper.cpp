// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/file_keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cli/core/file_io.h"

namespace tammig {

// Sets files aside so that they can be put back later. Keep() accepts a regular file or symbolic
// link, makes the folder on first use, takes the next number as the name and tries a hard link;
// CopyEntry() is its fallback when linking fails. Neither lets an exception out: CopyEntry()
// answers false, and Keep() answers with an empty path and counts the failure.
bool CopyEntry(const std::string& from, const std::string& to) noexcept {
    try {
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            // One byte of room beyond the size lstat gave: a target that fills the buffer has
            // grown since and may be cut off, so it is refused.
            std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
            ssize_t n = readlink(from.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
            return symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(),
                           to.c_str()) == 0;
        }
        if (!S_ISREG(st.st_mode)) return false;
        int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) return false;
        // O_EXCL refuses a name that is taken; out is then negative, so the unlink below spares
        // the entry already there.
        int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = out >= 0 && CopyWhole(in, out);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        // The times come after the content, because writing would move them again.
        ok = ok && fchmod(out, st.st_mode & 07777) == 0 && futimens(out, times) == 0;
        close(in);
        // close can report a late write error, so its result counts before the copy is kept or
        // removed.
        if (out >= 0) ok = close(out) == 0 && ok;
        if (!ok && out >= 0) unlink(to.c_str());
        return ok;
    } catch (...) {
        return false;
    }
}

FileKeeper::FileKeeper(std::string folder) : folder_(std::move(folder)) {}

std::string FileKeeper::Keep(const std::string& path) noexcept {
    try {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            ++failures_;
            return {};
        }
        if (!made_) {
            made_ = mkdir(folder_.c_str(), 0700) == 0 || errno == EEXIST;
            if (!made_) {
                ++failures_;
                return {};
            }
        }
        std::string kept = folder_ + "/" + std::to_string(next_++);
        // A link keeps the very file, mode, times and all, at no cost; a
        // symbolic link is linked itself, never what it points to.
        if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), 0) == 0 || CopyEntry(path, kept))
            return kept;
        ++failures_;
        return {};
    } catch (...) {
        ++failures_;
        return {};
    }
}

void FileKeeper::Discard(const std::string& kept) noexcept {
    if (!kept.empty()) unlink(kept.c_str());
}

}  // namespace tammig
