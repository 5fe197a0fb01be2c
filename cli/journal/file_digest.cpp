// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cli/text/format.h"

namespace tammig {

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct XxhStateFree {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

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
    AppendHex(result, std::string_view(reinterpret_cast<const char*>(digest), size));
    return result;
}

// The buffer a file is read into, kept from file to file: a fresh one
// would be zeroed and mapped for every file.
constexpr size_t kBufferSize = size_t(1) << 18;
unsigned char* Buffer() {
    static std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
    return buffer.get();
}

std::string Hex128(XXH128_hash_t hash) {
    // The canonical form is big-endian, the order xxh128sum prints.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    std::string result;
    AppendHex(result, std::string_view(reinterpret_cast<const char*>(canonical.digest),
                                       sizeof canonical.digest));
    return result;
}

// The XXH3-128 of the regular file fd of size bytes (from its fstat), or
// of what it holds up to its end when it ends sooner; empty on a failure.
// A file that fits the buffer is hashed in one call.
std::string Xxh128(int fd, uint64_t size) {
    unsigned char* buffer = Buffer();
    size_t filled = 0;
    std::unique_ptr<XXH3_state_t, XxhStateFree> state;
    for (uint64_t left = size; left > 0;) {
        ssize_t n = read(fd, buffer + filled, std::min<uint64_t>(left, kBufferSize - filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        filled += static_cast<size_t>(n);
        left -= static_cast<uint64_t>(n);
        if (filled == kBufferSize && left > 0) {
            if (!state) {
                state.reset(XXH3_createState());
                if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return {};
            }
            if (XXH3_128bits_update(state.get(), buffer, filled) != XXH_OK) return {};
            filled = 0;
        }
    }
    if (!state) return Hex128(XXH3_128bits(buffer, filled));
    if (XXH3_128bits_update(state.get(), buffer, filled) != XXH_OK) return {};
    return Hex128(XXH3_128bits_digest(state.get()));
}

// The text of an identity, put together in a buffer of its own: room for
// three 20-digit numbers and two times of 20 digits, a sign, a point and 9
// more, with their colons.
class IdentityBuilder {
public:
    template <typename Number>
    void Put(Number value) {
        const std::to_chars_result r = std::to_chars(text_ + size_, text_ + sizeof text_, value);
        if (r.ec == std::errc()) size_ = static_cast<size_t>(r.ptr - text_);
    }
    void Put(char c) {
        if (size_ < sizeof text_) text_[size_++] = c;
    }
    // seconds.nanoseconds, as "%lld.%09lld" writes them.
    void PutTime(int64_t seconds, int64_t nanoseconds) {
        Put(seconds);
        Put('.');
        if (nanoseconds < 0 || nanoseconds > 999999999) {
            // Never so from the system; written as printf would, all the same.
            char digits[24];
            std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanoseconds));
            for (const char* c = digits; *c; ++c) Put(*c);
            return;
        }
        char digits[9];
        for (int digit = 8; digit >= 0; --digit) {
            digits[digit] = static_cast<char>('0' + nanoseconds % 10);
            nanoseconds /= 10;
        }
        for (char c : digits) Put(c);
    }
    std::string Text() const { return std::string(text_, size_); }

private:
    char text_[3 * 20 + 2 * 31 + 4];
    size_t size_ = 0;
};

// The one form of a file's identity and of a source's, so that they read
// alike: "device:inode:size:mtime:ctime", written without a format string
// or more than the one allocation of its text, since a run writes two for
// every copy.
std::string IdentityTextOf(const SourceIdentity& id) {
    IdentityBuilder b;
    b.Put(id.nDevice);
    b.Put(':');
    b.Put(id.nInode);
    b.Put(':');
    b.Put(id.nSize);
    b.Put(':');
    b.PutTime(id.nMTimeSec, id.nMTimeNsec);
    b.Put(':');
    b.PutTime(id.nCTimeSec, id.nCTimeNsec);
    return b.Text();
}

std::string IdentityText(const struct stat& st) {
    return IdentityTextOf(IdentityOf(st));
}

// The directory LookAtWritten looked in last, held open.
struct HeldDirectory {
    std::string path;
    int fd = -1;
    ~HeldDirectory() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::string FileDigestOf(int fd, DigestKind kind) {
    struct stat st {};
    if (kind == DigestKind::kSha256) return Sha256(fd);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return Xxh128(fd, static_cast<uint64_t>(st.st_size));
}

std::string FileDigest(const std::string& path, DigestKind kind) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    std::string result;
    struct stat st {};
    if (kind == DigestKind::kSha256)
        result = Sha256(fd);
    else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        result = Xxh128(fd, static_cast<uint64_t>(st.st_size));
    close(fd);
    return result;
}

WrittenFile LookAtWritten(const std::string& path) {
    static HeldDirectory held;
    WrittenFile written;
    const size_t slash = path.rfind('/');
    const std::string_view dir = slash == std::string::npos
                                     ? std::string_view(".")
                                     : std::string_view(path).substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        written.identity = FileIdentity(path);
        return written;
    }
    int fd = -1;
    // A directory held from before may have been removed and made anew
    // since: the name is looked up once more in what the path names now.
    for (int fresh = held.fd < 0 || held.path != dir; fresh < 2; ++fresh) {
        if (fresh) {
            if (held.fd >= 0) close(held.fd);
            held.path = dir.empty() ? std::string("/") : std::string(dir);
            held.fd = open(held.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (held.fd < 0) break;
        }
        fd = openat(held.fd, name.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0 || errno != ENOENT) break;
    }
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        // A link, something that cannot be opened, or nothing: as seen by name.
        if (fd >= 0) close(fd);
        written.identity = FileIdentity(path);
        return written;
    }
    written.identity = IdentityText(st);
    if (S_ISREG(st.st_mode)) written.digest = Xxh128(fd, static_cast<uint64_t>(st.st_size));
    close(fd);
    return written;
}

struct CopyDigest::State {
    XXH3_state_t* xxh = XXH3_createState();
    bool ok = false;  // reset and fed without a failure
    bool placed = false;
    WrittenIdentity identity;
    ~State() { XXH3_freeState(xxh); }
};

CopyDigest::CopyDigest() : state_(std::make_unique<State>()) {
    Reset();
}
CopyDigest::~CopyDigest() = default;
CopyDigest::CopyDigest(CopyDigest&& other) noexcept = default;
CopyDigest& CopyDigest::operator=(CopyDigest&& other) noexcept = default;

void CopyDigest::Reset() {
    if (!state_) state_ = std::make_unique<State>();
    state_->ok = state_->xxh && XXH3_128bits_reset(state_->xxh) == XXH_OK;
    state_->placed = false;
}

void CopyDigest::Add(const void* data, size_t bytes) {
    State& s = *state_;
    if (!s.ok) return;
    if (data) {
        s.ok = XXH3_128bits_update(s.xxh, data, bytes) == XXH_OK;
        return;
    }
    static const unsigned char kZeros[1 << 16] = {};
    while (s.ok && bytes > 0) {
        const size_t n = std::min(bytes, sizeof kZeros);
        s.ok = XXH3_128bits_update(s.xxh, kZeros, n) == XXH_OK;
        bytes -= n;
    }
}

void CopyDigest::Placed(const WrittenIdentity& identity) {
    state_->placed = true;
    state_->identity = identity;
}

WrittenFile CopyDigest::Finish() {
    WrittenFile written;
    State& s = *state_;
    if (!s.placed) return written;
    written.identity = WrittenIdentityText(s.identity);
    if (s.ok) written.digest = Hex128(XXH3_128bits_digest(s.xxh));
    return written;
}

std::string WrittenIdentityText(const WrittenIdentity& id) {
    return IdentityTextOf(id);
}

bool IsReadyCopy(const struct stat& st, const std::string& made,
                 const std::string& source_identity) {
    if (!S_ISREG(st.st_mode)) return false;
    // "device:inode:size:mtime:ctime" of each.
    auto fields = [](const std::string& text) {
        std::vector<std::string_view> parts;
        size_t from = 0;
        for (size_t at; (at = text.find(':', from)) != std::string::npos; from = at + 1)
            parts.push_back(std::string_view(text).substr(from, at - from));
        parts.push_back(std::string_view(text).substr(from));
        return parts;
    };
    const std::string now_text = IdentityText(st);
    const auto now = fields(now_text), file = fields(made), source = fields(source_identity);
    if (now.size() != 5 || file.size() != 5 || source.size() != 5) return false;
    // The file the run made, with the source's size and modification time,
    // which the finished copy takes.
    return now[0] == file[0] && now[1] == file[1] && now[2] == source[2] && now[3] == source[3];
}

bool SameAsUnchangedSource(int copy, const std::string& source,
                           const std::string& source_identity) {
    if (source.empty() || source_identity.empty()) return false;
    // The source as the copier opened it: a link to it followed.
    const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    bool same = false;
    struct stat a {};
    struct stat b {};
    if (from >= 0 && fstat(copy, &a) == 0 && fstat(from, &b) == 0 && S_ISREG(a.st_mode) &&
        S_ISREG(b.st_mode) && a.st_size == b.st_size && IdentityText(b) == source_identity) {
        std::vector<unsigned char> x(size_t(1) << 16), y(size_t(1) << 16);
        same = true;
        for (;;) {
            ssize_t n = read(copy, x.data(), x.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                same = false;
                break;
            }
            // The source's bytes at the same place, as many.
            ssize_t m = 0;
            while (m < n) {
                const ssize_t k = read(from, y.data() + m, size_t(n - m));
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0) break;
                m += k;
            }
            if (m != n || std::memcmp(x.data(), y.data(), size_t(n)) != 0) {
                same = false;
                break;
            }
            if (n == 0) {
                // Both ended: the source must end here too.
                unsigned char extra;
                ssize_t k;
                do {
                    k = read(from, &extra, 1);
                } while (k < 0 && errno == EINTR);
                same = k == 0;
                break;
            }
        }
    }
    if (from >= 0) close(from);
    return same;
}

std::string FileIdentityOf(const struct stat& st) {
    return IdentityText(st);
}

bool SameFile(const std::string& identity, const std::string& other) {
    // "device:inode:..." of each.
    auto device_inode = [](const std::string& text) -> std::string_view {
        const size_t first = text.find(':');
        if (first == std::string::npos) return {};
        const size_t second = text.find(':', first + 1);
        if (second == std::string::npos) return {};
        return std::string_view(text).substr(0, second);
    };
    const std::string_view a = device_inode(identity);
    return !a.empty() && a == device_inode(other);
}

std::string FileIdentity(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return IdentityText(st);
}

bool StillAsWritten(const std::string& path, DigestKind kind, const std::string& digest,
                    const std::string& identity) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!identity.empty() && IdentityText(st) == identity) return true;
    // Moved, copied, linked or touched: the content decides.
    return S_ISREG(st.st_mode) && !digest.empty() && FileDigest(path, kind) == digest;
}

std::string SourceIdentityText(const SourceIdentity& identity) {
    return IdentityTextOf(identity);
}

SourceIdentity IdentityOf(const struct stat& st) {
    return SourceIdentity{static_cast<uint64_t>(st.st_dev),
                          static_cast<uint64_t>(st.st_ino),
                          static_cast<uint64_t>(st.st_size),
                          st.st_mtim.tv_sec,
                          st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec,
                          st.st_ctim.tv_nsec};
}

namespace {

// A number as to_chars writes it: digits without a leading zero (but "0"),
// and for a signed one a minus before them.
template <typename Number>
bool TakeNumber(std::string_view& text, Number& value) {
    if (text.empty()) return false;
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc()) return false;
    const size_t sign = text.front() == '-' ? 1 : 0;
    const size_t length = static_cast<size_t>(r.ptr - text.data());
    if (length == sign || text[sign] < '0' || text[sign] > '9') return false;
    if (text[sign] == '0' && (length > sign + 1 || sign == 1)) return false;
    text.remove_prefix(length);
    return true;
}

bool TakeChar(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// seconds.nanoseconds, the nanoseconds nine digits.
bool TakeTime(std::string_view& text, int64_t& seconds, int64_t& nanoseconds) {
    if (!TakeNumber(text, seconds) || !TakeChar(text, '.') || text.size() < 9) return false;
    nanoseconds = 0;
    for (size_t i = 0; i < 9; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        nanoseconds = nanoseconds * 10 + (text[i] - '0');
    }
    text.remove_prefix(9);
    return true;
}

}  // namespace

std::optional<SourceIdentity> ParseIdentityText(std::string_view text) {
    SourceIdentity id;
    if (TakeNumber(text, id.nDevice) && TakeChar(text, ':') && TakeNumber(text, id.nInode) &&
        TakeChar(text, ':') && TakeNumber(text, id.nSize) && TakeChar(text, ':') &&
        TakeTime(text, id.nMTimeSec, id.nMTimeNsec) && TakeChar(text, ':') &&
        TakeTime(text, id.nCTimeSec, id.nCTimeNsec) && text.empty())
        return id;
    return std::nullopt;
}

bool SameIdentity(const SourceIdentity& a, const SourceIdentity& b) {
    return a.nDevice == b.nDevice && a.nInode == b.nInode && a.nSize == b.nSize &&
           a.nMTimeSec == b.nMTimeSec && a.nMTimeNsec == b.nMTimeNsec &&
           a.nCTimeSec == b.nCTimeSec && a.nCTimeNsec == b.nCTimeNsec;
}

}  // namespace tammig
