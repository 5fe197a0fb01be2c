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

std::string Nanoseconds(const struct timespec& t) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec),
                  static_cast<long>(t.tv_nsec));
    return text;
}

std::string DeviceInodeSizeMtime(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + Nanoseconds(st.st_mtim);
}

}  // namespace

std::string FileIdentity(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return DeviceInodeSizeMtime(st) + ":" + Nanoseconds(st.st_ctim);
}

bool StillAsWritten(const std::string& path, const std::string& digest,
                    const std::string& identity) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!identity.empty() && FileIdentity(path) == identity) return true;
    return S_ISREG(st.st_mode) && !digest.empty() && FileDigest(path) == digest;
}

std::string SourceIdentity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return DeviceInodeSizeMtime(st);
}

}  // namespace tammig
