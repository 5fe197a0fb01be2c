// SPDX-License-Identifier: Apache-2.0
#include "platform/store/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "platform/sys_calls.h"

namespace tam::store {

namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3";  // 16 bytes with its terminator
constexpr char kTempMarker[] = ".store-tmp-";
// Leaves room for ".", the marker and the random part within NAME_MAX.
constexpr std::size_t kMaxNameInTemp = 200;

std::string directoryOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

// Makes a new directory entry durable; failure only weakens durability, not
// atomicity, so it is not reported.
void syncDirectory(const std::string& dir) {
    Fd fd(tam::os::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) tam::os::fsync(fd.get());
}

std::uint64_t randomSeed() {
    auto seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        seed ^= (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {
        // No entropy source: the clock and the exclusive create suffice.
    }
    return seed;
}

std::string randomSuffix() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The process id goes into every draw: a forked child shares the state.
    static std::mt19937_64 engine{randomSeed()};
    std::uint64_t bits = engine() ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^
                         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bits));
    std::string out(6, 'X');
    for (char& c : out) {
        c = kChars[bits % (sizeof kChars - 1)];
        bits /= sizeof kChars - 1;
    }
    return out;
}

}  // namespace

PathState pathState(const std::string& path) {
    struct stat st;
    if (tam::os::lstat(path.c_str(), &st) == 0) return PathState::Present;
    return (errno == ENOENT || errno == ENOTDIR) ? PathState::Missing : PathState::Unknown;
}

storeError probeStorageHeader(const std::string& path) {
    struct stat st;
    if (tam::os::stat(path.c_str(), &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? store_E_NotExists : store_E_CantRead;
    if (!S_ISREG(st.st_mode)) return store_E_NotStorage;

    // O_NONBLOCK: should the name have been swapped for a FIFO meanwhile.
    Fd fd(tam::os::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno == ENOENT ? store_E_NotExists : store_E_CantRead;
    if (tam::os::fstat(fd.get(), &st) != 0) return store_E_CantRead;
    if (!S_ISREG(st.st_mode)) return store_E_NotStorage;

    std::array<unsigned char, kHeaderSize> header{};
    const ssize_t got = readAt(fd.get(), header.data(), header.size(), 0);
    if (got < 0) return store_E_CantRead;
    return checkStorageHeader(header.data(), static_cast<std::size_t>(got),
                              static_cast<std::uint64_t>(st.st_size));
}

ssize_t readAt(int fd, unsigned char* out, std::size_t size, off_t offset) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = tam::os::pread(fd, out + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

storeError checkStorageHeader(const unsigned char* header, std::size_t got,
                              std::uint64_t fileSize) {
    // SQLite would take an empty file for a new database, and would create
    // one in it when opened for writing.
    if (got == 0) return store_E_NotStorage;
    if (std::memcmp(header, kMagic, std::min(got, sizeof kMagic)) != 0) return store_E_NotStorage;
    if (got < kHeaderSize) return store_E_Corrupt;

    // File format versions 2 mean WAL: even a reader would have to create
    // -wal and -shm files beside the file.
    if (header[18] == 2 || header[19] == 2) return store_E_NotStorage;

    // SQLite writes whole pages. A file cut within a page can look whole to
    // SQLite when the lost bytes were unused; one cut at a page boundary, it
    // refuses itself, as the header's page count no longer fits.
    std::uint32_t pageSize = (std::uint32_t{header[16]} << 8) | header[17];
    if (pageSize == 1) pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return store_E_Corrupt;
    if (fileSize % pageSize != 0) return store_E_Corrupt;
    return store_E_None;
}

namespace {

std::mutex buildDirectoryMutex;
std::string buildDirectoryPath;

}  // namespace

void setBuildDirectory(std::string dir) {
    const std::lock_guard<std::mutex> lock(buildDirectoryMutex);
    buildDirectoryPath = std::move(dir);
}

std::string buildDirectory() {
    const std::lock_guard<std::mutex> lock(buildDirectoryMutex);
    return buildDirectoryPath;
}

storeError createTempBeside(const std::string& finalPath, std::string& tempPath, int& error,
                            const TemporaryAnnouncer& announce) {
    std::string name = std::filesystem::path(finalPath).filename().string();
    if (name.size() > kMaxNameInTemp) {
        std::size_t cut = kMaxNameInTemp;
        // Do not split a UTF-8 sequence: the name stays readable.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    const std::string elsewhere = buildDirectory();
    const std::filesystem::path dir = elsewhere.empty()
                                          ? std::filesystem::path(directoryOf(finalPath))
                                          : std::filesystem::path(elsewhere);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = (dir / ("." + name + kTempMarker + randomSuffix())).string();
        if (announce) announce(candidate);
        // 0666 lets the umask decide, as for any file the process creates.
        Fd fd(tam::os::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() >= 0) {
            tempPath = std::move(candidate);
            return store_E_None;
        }
        if (errno != EEXIST) {
            error = errno;
            return store_E_CantWrite;
        }
    }
    error = EEXIST;
    return store_E_CantWrite;
}

storeError publishNoReplace(const std::string& tempPath, int fd, const std::string& finalPath,
                            int& error) {
    auto discard = [&](storeError e, int cause) {
        tam::os::unlink(tempPath.c_str());
        error = cause;
        return e;
    };
    if (fd < 0) return discard(store_E_CantWrite, EBADF);
    // close() reports write-back errors that fsync may have missed on some
    // file systems.
    Fd owned(fd);
    if (tam::os::fsync(fd) != 0) return discard(store_E_CantWrite, errno);
    if (!owned.close()) return discard(store_E_CantWrite, errno);
    if (tam::os::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, finalPath.c_str(),
                           RENAME_NOREPLACE) == 0) {
        syncDirectory(directoryOf(finalPath));
        return store_E_None;
    }
    if (errno == EEXIST) return discard(store_E_AlreadyExists, EEXIST);
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return discard(store_E_CantWrite, errno);

    // The file system cannot rename without replacing; a hard link is just as
    // exclusive, at the price of a moment with two names.
    if (tam::os::link(tempPath.c_str(), finalPath.c_str()) != 0) {
        const int cause = errno;
        return discard(cause == EEXIST ? store_E_AlreadyExists : store_E_CantWrite, cause);
    }
    tam::os::unlink(tempPath.c_str());
    syncDirectory(directoryOf(finalPath));
    return store_E_None;
}

int errnoFor(storeError e) {
    switch (e) {
        case store_E_OutOfMemory:
            return ENOMEM;
        case store_E_TooLarge:
            return EFBIG;
        case store_E_AlreadyExists:
            return EEXIST;
        case store_E_Refused:
            return ECANCELED;
        default:
            return EIO;
    }
}

std::string creationKey(const std::string& path) {
    const std::string dir = directoryOf(path);
    char resolved[PATH_MAX];
    if (tam::os::realpath(dir.c_str(), resolved) == nullptr) return path;
    return std::string(resolved) + "/" + std::filesystem::path(path).filename().string();
}

}  // namespace tam::store
