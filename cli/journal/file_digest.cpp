#include "cli/journal/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace tammig {

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string FileDigest(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    std::string result;
    struct stat st {};
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && context &&
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1) {
        std::vector<unsigned char> buffer(size_t(1) << 18);
        bool ok = true;
        for (;;) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
                ok = false;
                break;
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (ok && EVP_DigestFinal_ex(context.get(), digest, &size) == 1) {
            static constexpr char kHex[] = "0123456789abcdef";
            for (unsigned int i = 0; i < size; ++i) {
                result += kHex[digest[i] >> 4];
                result += kHex[digest[i] & 15];
            }
        }
    }
    close(fd);
    return result;
}

namespace {

std::string Nanoseconds(int64_t seconds, int64_t nanoseconds) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(seconds),
                  static_cast<long long>(nanoseconds));
    return text;
}

// The one form of a file's identity and of a source's, so that they read alike.
std::string DeviceInodeSizeMtime(uint64_t device, uint64_t inode, uint64_t size,
                                 int64_t mtime_seconds, int64_t mtime_nanoseconds) {
    return std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(size) + ":" +
           Nanoseconds(mtime_seconds, mtime_nanoseconds);
}

}  // namespace

std::string FileIdentity(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return DeviceInodeSizeMtime(st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                                st.st_mtim.tv_sec, st.st_mtim.tv_nsec) +
           ":" + Nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

bool StillAsWritten(const std::string& path, const std::string& digest,
                    const std::string& identity) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!identity.empty() && FileIdentity(path) == identity) return true;
    return S_ISREG(st.st_mode) && !digest.empty() && FileDigest(path) == digest;
}

std::string SourceIdentityText(const SourceIdentity& identity) {
    return DeviceInodeSizeMtime(identity.nDevice, identity.nInode, identity.nSize,
                                identity.nMTimeSec, identity.nMTimeNsec);
}

}  // namespace tammig
