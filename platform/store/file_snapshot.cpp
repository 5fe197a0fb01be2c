#include "platform/store/file_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/store/file_ops.h"

namespace tam::store {

namespace {

// The lock bytes of SQLite's POSIX layer: a reader holds the shared range,
// taking the pending byte for a moment to get it; a writer needs the whole
// shared range to itself before it changes the file.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// The change counter and the version-valid-for number that goes with it.
constexpr off_t kCounterOffset = 24;
constexpr std::size_t kCounterSize = 16;

constexpr std::size_t kHeaderSize = 100;

// The text encoding field, big-endian: 1 is UTF-8.
constexpr std::size_t kEncodingOffset = 56;

// Open-file-description locks: they conflict with SQLite's locks in other
// processes and in this one alike, and closing this descriptor drops only
// them, never the locks SQLite's own descriptors hold.
bool setLock(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The whole of size bytes at offset: a file that ends before is changed.
bool readAll(int fd, unsigned char* out, std::size_t size, off_t offset) {
    return readAt(fd, out, size, offset) == static_cast<ssize_t>(size);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool nothingAt(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

FileSnapshot::Outcome FileSnapshot::take(const std::string& path,
                                         std::unique_ptr<FileSnapshot>& out, storeError& refusal) {
    // SQLite reads "file:" names as URIs, and finds the journal of a linked
    // file beside the link's target: such names keep the ordinary way.
    if (path.compare(0, 5, "file:") == 0) return Outcome::Unsuitable;
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_size <= 0 ||
        static_cast<std::uint64_t>(named.st_size) > kMaxBytes)
        return Outcome::Unsuitable;

    std::unique_ptr<FileSnapshot> snapshot(new FileSnapshot);
    snapshot->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    const int fd = snapshot->fd_;
    if (fd < 0) return Outcome::Unsuitable;

    // A reader's lock, taken as SQLite takes it; a writer at work sends the
    // open the ordinary way, which waits for it.
    if (!setLock(fd, F_RDLCK, kPendingByte, 1)) return Outcome::Unsuitable;
    const bool shared = setLock(fd, F_RDLCK, kSharedFirst, kSharedSize);
    setLock(fd, F_UNLCK, kPendingByte, 1);
    if (!shared) return Outcome::Unsuitable;

    struct stat& st = snapshot->identity_;
    if (::fstat(fd, &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino ||
        st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxBytes)
        return Outcome::Unsuitable;
    // A journal may be hot: rolling it back is SQLite's business. A WAL file
    // would have SQLite read it.
    if (!nothingAt(path + "-journal") || !nothingAt(path + "-wal")) return Outcome::Unsuitable;

    std::vector<unsigned char>& bytes = snapshot->bytes_;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    if (!readAll(fd, bytes.data(), bytes.size(), 0)) return Outcome::Unsuitable;
    setLock(fd, F_UNLCK, 0, 0);

    refusal = checkStorageHeader(bytes.data(), std::min(bytes.size(), kHeaderSize),
                                 static_cast<std::uint64_t>(st.st_size));
    if (refusal) return Outcome::Refused;
    // Every copy is read by one SQLite connection, which keeps the text
    // encoding of the first file it read and refuses files of another. A
    // file kept in UTF-16, or whose header names no encoding SQLite writes,
    // is opened the ordinary way, by a connection of its own, so that its
    // outcome does not depend on the files read before it.
    static constexpr unsigned char kUtf8[] = {0, 0, 0, 1};
    if (std::memcmp(bytes.data() + kEncodingOffset, kUtf8, sizeof kUtf8) != 0)
        return Outcome::Unsuitable;
    out = std::move(snapshot);
    return Outcome::Taken;
}

FileSnapshot::~FileSnapshot() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileSnapshot::unchanged() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !sameFile(st, identity_)) return false;
    // Times can stay the same across a quick rewrite; the counter cannot.
    unsigned char counter[kCounterSize];
    return bytes_.size() >= kCounterOffset + kCounterSize &&
           readAll(fd_, counter, sizeof counter, kCounterOffset) &&
           std::memcmp(counter, bytes_.data() + kCounterOffset, sizeof counter) == 0;
}

}  // namespace tam::store
