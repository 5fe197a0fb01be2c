#include "cli/journal/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace tammig {

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct XxhStateFree {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

void AppendHex(std::string& out, const unsigned char* bytes, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
}

// Feeds the content of the regular file fd to update; false when it is no
// regular file or a read or update failed.
bool ReadAll(int fd, const std::function<bool(const void*, size_t)>& update) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::vector<unsigned char> buffer(size_t(1) << 18);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (!update(buffer.data(), static_cast<size_t>(n))) return false;
    }
}

std::string Sha256(int fd) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    auto update = [&](const void* data, size_t size) {
        return EVP_DigestUpdate(context.get(), data, size) == 1;
    };
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ReadAll(fd, update) || EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
    std::string result;
    AppendHex(result, digest, size);
    return result;
}

std::string Xxh128(int fd) {
    std::unique_ptr<XXH3_state_t, XxhStateFree> state(XXH3_createState());
    if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return {};
    auto update = [&](const void* data, size_t size) {
        return XXH3_128bits_update(state.get(), data, size) == XXH_OK;
    };
    if (!ReadAll(fd, update)) return {};
    // The canonical form is big-endian, the order xxh128sum prints.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
    std::string result;
    AppendHex(result, canonical.digest, sizeof canonical.digest);
    return result;
}

}  // namespace

std::string FileDigest(const std::string& path, DigestKind kind) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    std::string result = kind == DigestKind::kSha256 ? Sha256(fd) : Xxh128(fd);
    close(fd);
    return result;
}

std::string FileIdentity(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    auto ns = [](const struct timespec& t) {
        char text[40];
        std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec),
                      static_cast<long>(t.tv_nsec));
        return std::string(text);
    };
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + ns(st.st_mtim) + ":" + ns(st.st_ctim);
}

}  // namespace tammig
