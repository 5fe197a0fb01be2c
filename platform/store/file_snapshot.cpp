// SPDX-License-Identifier: Apache-2.0
#include "platform/store/file_snapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/store/file_ops.h"
#include "platform/sys_calls.h"

namespace tam::store {

namespace {

// The lock bytes of SQLite's POSIX layer: a reader holds the shared range,
// taking the pending byte for a moment to get it; a writer holds the
// reserved byte while its transaction runs and needs the whole shared range
// to itself before it changes the file.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// The change counter and the version-valid-for number that goes with it.
constexpr off_t kCounterOffset = 24;

constexpr std::size_t kHeaderSize = 100;
// Files up to this size are read whole before their header is looked at.
constexpr std::size_t kReadWholeFirst = 1u << 20;
// Where the header keeps the application id, big-endian.
constexpr std::size_t kApplicationIdOffset = 68;

// As long as SQLite's busy timeout of the library's own connections: a
// writer that holds the file longer makes the open fail.
constexpr auto kWriterWait = std::chrono::milliseconds(5000);
constexpr auto kWriterPoll = std::chrono::milliseconds(2);

// Open-file-description locks: they conflict with SQLite's locks in other
// processes and in this one alike, and closing this descriptor drops only
// them, never the locks SQLite's own descriptors hold.
bool setLock(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return tam::os::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

enum class Lock { Taken, Busy, Unsupported };

// A file system that cannot lock at all (EINVAL, ENOLCK, ...) cannot lock
// out a writer either: the file is read as it is, rather than not at all.
Lock takeReadersLock(int fd) {
    auto failure = [] {
        return (errno == EAGAIN || errno == EACCES) ? Lock::Busy : Lock::Unsupported;
    };
    if (!setLock(fd, F_RDLCK, kPendingByte, 1)) return failure();
    const bool shared = setLock(fd, F_RDLCK, kSharedFirst, kSharedSize);
    const Lock outcome = shared ? Lock::Taken : failure();
    setLock(fd, F_UNLCK, kPendingByte, 1);
    return outcome;
}

// Whether some connection, of this process or another, is in a write
// transaction on the file: its journal is then still being written, not a
// leftover.
bool reservedIsHeld(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kReservedByte;
    lock.l_len = 1;
    // When the question cannot be asked, the journal is taken for a live one:
    // reading the file as it stands is what SQLite's reader would do then.
    return tam::os::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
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

// Where SQLite looks for the journal: beside the real file when the name is
// a symbolic link (the directories on the way are the kernel's business,
// for both names alike).
std::string journalPathOf(const std::string& path) {
    struct stat st;
    if (tam::os::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (tam::os::realpath(path.c_str(), resolved) != nullptr)
            return std::string(resolved) + "-journal";
    }
    return path + "-journal";
}

// Reads a whole regular file without blocking; false when it is none or
// cannot be read.
bool readRegularFile(const std::string& path, std::vector<unsigned char>& out) {
    Fd fd(tam::os::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || tam::os::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t got = readAt(fd.get(), out.data(), out.size(), 0);
    if (got < 0) return false;
    out.resize(static_cast<std::size_t>(got));
    return true;
}

bool writeNewFile(const std::string& path, const std::vector<unsigned char>& data) {
    Fd fd(tam::os::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = tam::os::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

storeError fromRollback(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_NOMEM:
            return store_E_OutOfMemory;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return store_E_Corrupt;
        default:
            return store_E_CantRead;
    }
}

// Lets SQLite itself roll the journal back, in a directory of this process's
// own: the old file and its journal stay exactly as they are, and what comes
// back is what any SQLite client would read after the rollback.
storeError rollBackPrivately(std::vector<unsigned char>& db,
                             const std::vector<unsigned char>& journal) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && base[0] == '/') ? base : "/tmp";
    pattern += "/tamstore-rollback-XXXXXX";
    if (tam::os::mkdtemp(pattern.data()) == nullptr) return store_E_CantRead;
    const std::string file = pattern + "/f";
    const std::string journalCopy = file + "-journal";

    storeError e = store_E_None;
    if (!writeNewFile(file, db) || !writeNewFile(journalCopy, journal)) e = store_E_CantRead;
    if (!e) {
        sqlite3* conn = nullptr;
        int rc = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        // The first read transaction rolls a hot journal back.
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(conn, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) e = fromRollback(rc);
        sqlite3_close_v2(conn);
    }
    // Had SQLite not taken the journal for hot, it would still be there.
    if (!e && tam::os::access(journalCopy.c_str(), F_OK) == 0) e = store_E_CantRead;
    // Every page of a file rolled back holds what the file or the journal
    // held. The size SQLite gives the copy comes from the journal's header,
    // though: a few bytes of journal can promise gigabytes of nothing, which
    // would then be read into memory. A journal that makes the file larger
    // than the two together is one that cannot be rolled back.
    struct stat rolled;
    if (!e && (tam::os::stat(file.c_str(), &rolled) != 0 ||
               static_cast<std::uint64_t>(rolled.st_size) > db.size() + journal.size()))
        e = store_E_CantRead;
    if (!e && !readRegularFile(file, db)) e = store_E_CantRead;
    tam::os::unlink(journalCopy.c_str());
    tam::os::unlink(file.c_str());
    tam::os::rmdir(pattern.c_str());
    return e;
}

}  // namespace

storeError FileSnapshot::take(const std::string& path, std::unique_ptr<FileSnapshot>& out) {
    std::unique_ptr<FileSnapshot> snapshot(new FileSnapshot);
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer. The
    // first try without following a link spares looking at the name apart:
    // only for a link is the journal elsewhere than beside the name.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    snapshot->fd_ = tam::os::open(path.c_str(), flags | O_NOFOLLOW);
    if (snapshot->fd_ >= 0) {
        snapshot->journalPath_ = path + "-journal";
    } else if (errno == ELOOP) {
        snapshot->fd_ = tam::os::open(path.c_str(), flags);
        snapshot->journalPath_ = journalPathOf(path);
    }
    if (snapshot->fd_ < 0)
        return (errno == ENOENT || errno == ENOTDIR) ? store_E_NotExists : store_E_CantRead;
    struct stat st;
    if (tam::os::fstat(snapshot->fd_, &st) != 0) return store_E_CantRead;
    if (!S_ISREG(st.st_mode)) return store_E_NotStorage;
    if (storeError e = snapshot->readLocked()) return e;
    out = std::move(snapshot);
    return store_E_None;
}

storeError FileSnapshot::retake() {
    return readLocked();
}

FileSnapshot::~FileSnapshot() {
    if (fd_ >= 0) tam::os::close(fd_);
    sqlite3_free(data_);
}

storeError FileSnapshot::readLocked() {
    // A writer about to change the file keeps readers out for a moment;
    // wait for it as SQLite's busy timeout would.
    const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
    while (takeReadersLock(fd_) == Lock::Busy) {
        if (std::chrono::steady_clock::now() >= deadline) return store_E_CantRead;
        std::this_thread::sleep_for(kWriterPoll);
    }
    std::vector<unsigned char> journal;
    storeError e = readUnderLock(journal);
    setLock(fd_, F_UNLCK, 0, 0);
    if (e) return e;
    if (journal.empty()) {
        keepApplicationId();
        return store_E_None;
    }

    std::vector<unsigned char> rolled(data_, data_ + size_);
    if (storeError failed = rollBackPrivately(rolled, journal)) return failed;
    if (!allocate(rolled.size())) return store_E_OutOfMemory;
    std::memcpy(data_, rolled.data(), rolled.size());
    if (storeError refused = checkStorageHeader(data_, std::min(size_, kHeaderSize), size_))
        return refused;
    keepApplicationId();
    return store_E_None;
}

storeError FileSnapshot::readUnderLock(std::vector<unsigned char>& journal) {
    struct stat& st = identity_;
    if (tam::os::fstat(fd_, &st) != 0) return store_E_CantRead;
    const auto size = static_cast<std::size_t>(st.st_size);
    // A small file is read whole at once and its header looked at in
    // memory; a large one has its header checked first, so that a large
    // file of another kind is refused without being read.
    const bool wholeFirst = size <= kReadWholeFirst;
    unsigned char ownHeader[kHeaderSize];
    const unsigned char* header = ownHeader;
    ssize_t got = 0;
    if (wholeFirst) {
        if (!allocate(size)) return store_E_OutOfMemory;
        if (!readAll(fd_, data_, size_, 0)) return store_E_CantRead;
        header = data_;
        got = static_cast<ssize_t>(std::min(size, kHeaderSize));
    } else {
        got = readAt(fd_, ownHeader, sizeof ownHeader, 0);
        if (got < 0) return store_E_CantRead;
    }
    std::memcpy(counter_.data(), header + kCounterOffset,
                got >= kCounterOffset + 16 ? counter_.size() : 0);
    // A hot journal is read under the same lock as the file: nobody can roll
    // it back or start a new one meanwhile. The file's header is checked
    // once the journal has been rolled back, as SQLite reads it only then.
    const bool hot = size > 0 && journalIsHot();
    if (hot && (!readRegularFile(journalPath_, journal) || journal.empty()))
        return store_E_CantRead;
    if (!hot) {
        if (storeError e = checkStorageHeader(header, static_cast<std::size_t>(got), size))
            return e;
    }
    if (!wholeFirst) {
        if (!allocate(size)) return store_E_OutOfMemory;
        if (!readAll(fd_, data_, size_, 0)) return store_E_CantRead;
    }
    return store_E_None;
}

void FileSnapshot::keepApplicationId() {
    // The header checks have made sure that the file is longer.
    std::memcpy(applicationId_.data(), data_ + kApplicationIdOffset, applicationId_.size());
}

bool FileSnapshot::allocate(std::size_t size) {
    // SQLite's allocator: the buffer can be handed to SQLite as it is, and
    // it is not filled with zeros only to be read over.
    sqlite3_free(data_);
    size_ = 0;
    data_ = static_cast<unsigned char*>(sqlite3_malloc64(size > 0 ? size : 1));
    if (data_ == nullptr) return false;
    size_ = size;
    return true;
}

bool FileSnapshot::journalIsHot() const {
    // SQLite's rule: a journal that exists, is not empty and does not begin
    // with a zero byte, while no connection is in a write transaction.
    struct stat st;
    if (tam::os::stat(journalPath_.c_str(), &st) != 0 || st.st_size <= 0) return false;
    // The journal beside the name belongs to whatever file is under the name
    // now; a file removed or replaced since it was opened has none.
    const std::string db = journalPath_.substr(0, journalPath_.size() - 8);
    struct stat named;
    if (tam::os::stat(db.c_str(), &named) != 0 || named.st_dev != identity_.st_dev ||
        named.st_ino != identity_.st_ino)
        return false;
    if (reservedIsHeld(fd_)) return false;
    Fd fd(tam::os::open(journalPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    unsigned char first = 0;
    return fd.get() >= 0 && readAt(fd.get(), &first, 1, 0) == 1 && first != 0;
}

bool FileSnapshot::unchanged() const {
    struct stat st;
    if (tam::os::fstat(fd_, &st) != 0 || !sameFile(st, identity_)) return false;
    // Times can stay the same across a quick rewrite; the counter cannot.
    unsigned char counter[16];
    return readAll(fd_, counter, sizeof counter, kCounterOffset) &&
           std::memcmp(counter, counter_.data(), sizeof counter) == 0;
}

}  // namespace tam::store
