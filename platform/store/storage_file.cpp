// SPDX-License-Identifier: Apache-2.0
#include "platform/store/storage_file.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/store/file_ops.h"
#include "platform/store/file_snapshot.h"
#include "platform/store/native_file.h"
#include "platform/sys_calls.h"

namespace tam::store {

namespace {

// Where the header keeps the text encoding, big-endian, and SQLite's
// number for UTF-8 there.
constexpr std::size_t kEncodingOffset = 56;
constexpr std::uint32_t kUtf8 = 1;

constexpr char kCreateSql[] =
    "PRAGMA application_id = 1398034258;"
    "CREATE TABLE streams (directory TEXT NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY (directory, name));";

constexpr char kSelectSql[] = "SELECT data FROM streams WHERE directory = ?1 AND name = ?2 LIMIT 1";

// The temporary is only published after an fsync of its own, and a crash
// leaves it unpublished anyway: neither a journal on disk nor syncs per
// transaction buy anything there.
constexpr char kTempPragmas[] = "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;";

// Another process may hold the file for a moment.
constexpr int kBusyTimeoutMs = 5000;

// Room the row needs beside the data: the record header and both names.
constexpr std::size_t kRowOverhead = 64;

// SQLite's own path resolution lstat()s every component of the path, so that
// the journal of a file reached through a symbolic link is looked for beside
// the real file. Only the last component decides where "NAME-journal" lands:
// the directory part is resolved by the kernel alike for both names. An
// absolute path whose last component is no link is therefore taken as it
// stands; anything else goes to SQLite's resolution.
sqlite3_vfs* baseVfs = nullptr;

int fullPathname(sqlite3_vfs* /*vfs*/, const char* name, int nOut, char* out) {
    struct stat st;
    const std::size_t length = std::strlen(name);
    if (name[0] == '/' && length < static_cast<std::size_t>(nOut) &&
        tam::os::lstat(name, &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::memcpy(out, name, length + 1);
        return SQLITE_OK;
    }
    return baseVfs->xFullPathname(baseVfs, name, nOut, out);
}

// Registers the file system layer above once. SQLite's global configuration
// stays as the process has it: the library may share it with a host.
const char* vfsName() {
    static sqlite3_vfs vfs;
    static std::once_flag once;
    std::call_once(once, [] {
        // The shortcut holds for the POSIX layer only; another default that
        // the process has chosen is used as it is.
        sqlite3_vfs* standard = sqlite3_vfs_find(nullptr);
        if (standard == nullptr || std::strcmp(standard->zName, "unix") != 0) return;
        baseVfs = standard;
        vfs = *baseVfs;
        vfs.zName = "tamstore";
        vfs.xFullPathname = fullPathname;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) baseVfs = nullptr;
    });
    return baseVfs != nullptr ? "tamstore" : nullptr;
}

// The library serialises every call itself, so SQLite's own connection
// mutexes would only be taken and released for nothing.
int openDatabase(const std::string& path, int flags, sqlite3*& db) {
    return sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, vfsName());
}

storeError fromSqlite(int rc, storeError fallback) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return store_E_None;
        case SQLITE_NOTADB:
            return store_E_NotStorage;
        case SQLITE_CORRUPT:
            return store_E_Corrupt;
        case SQLITE_NOMEM:
            return store_E_OutOfMemory;
        case SQLITE_TOOBIG:
            return store_E_TooLarge;
        case SQLITE_FULL:
        case SQLITE_READONLY:
            return store_E_CantWrite;
        default:
            return fallback;
    }
}

// The errno behind SQLite's last failure on db: the system's where SQLite
// kept it; a full disk is ENOSPC.
int failureErrno(sqlite3* db, storeError e) {
    if (const int cause = sqlite3_system_errno(db); cause != 0) return cause;
    if ((sqlite3_errcode(db) & 0xFF) == SQLITE_FULL) return ENOSPC;
    return errnoFor(e);
}

}  // namespace

void StorageFile::DbClose::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}
void StorageFile::StmtFinalize::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

storeError StorageFile::openExisting(const std::string& path, bool writable,
                                     std::unique_ptr<StorageFile>& out) {
    if (!writable) {
        std::unique_ptr<FileSnapshot> snapshot;
        if (storeError e = FileSnapshot::take(path, snapshot)) return e;
        return openSnapshot(std::move(snapshot), out);
    }
    return openOrdinary(path, out);
}

storeError StorageFile::openOrdinary(const std::string& path, std::unique_ptr<StorageFile>& out) {
    if (storeError e = probeStorageHeader(path)) return e;

    std::unique_ptr<StorageFile> file(new StorageFile);
    file->writable_ = true;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE: a file that vanished since the probe is
    // not made anew.
    int rc = openDatabase(path, SQLITE_OPEN_READWRITE, db);
    file->db_.reset(db);
    if (rc != SQLITE_OK) return fromSqlite(rc, store_E_CantWrite);
    // SQLite falls back to reading when the operating system refuses writing.
    if (sqlite3_db_readonly(db, "main") != 0) return store_E_CantWrite;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    if (storeError e = file->validate()) return e;
    if (storeError e = file->prepareStatements()) return e;
    out = std::move(file);
    return store_E_None;
}

StorageFile::SnapshotReader& StorageFile::snapshotReader() {
    // Never destroyed, like the handle registry: files released at exit
    // still find it.
    static SnapshotReader* reader = new SnapshotReader;
    return *reader;
}

storeError StorageFile::openSnapshot(std::unique_ptr<FileSnapshot> snapshot,
                                     std::unique_ptr<StorageFile>& out) {
    std::unique_ptr<StorageFile> file(new StorageFile);
    file->snapshot_ = std::move(snapshot);
    if (file->readNatively()) {
        out = std::move(file);
        return store_E_None;
    }
    file->snapshotId_ = ++snapshotReader().lastId;
    if (storeError e = file->holdSnapshot()) return e;
    if (storeError e = file->validate()) return e;
    out = std::move(file);
    return store_E_None;
}

storeError StorageFile::holdSnapshot() {
    SnapshotReader& reader = snapshotReader();
    if (reader.holding == snapshotId_) return store_E_None;
    // The bytes went to SQLite at an earlier hold, and another file has
    // replaced them since: read the file again.
    if (snapshot_->data() == nullptr) return readFileAfresh();
    // The connection takes the text encoding of the first file it reads and
    // refuses a later one that names another; after a file in UTF-16 it
    // refuses even the next in UTF-16, and a header field whose low two bits
    // are 0 (UTF-8 to a new connection) fits none that has read a file.
    // SQLite reads each of those files in a connection of its own: a file
    // whose header does not give UTF-8 (or 0, which leaves the encoding as
    // it is) gets a new connection, and so does the next file after it, so
    // that what a file gives never hangs on the files read before it. The
    // header checks have made sure that the header is whole.
    const unsigned char* header = snapshot_->data() + kEncodingOffset;
    const std::uint32_t field = (std::uint32_t{header[0]} << 24) |
                                (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
                                header[3];
    const bool utf8 = field == 0 || field == kUtf8;
    if (reader.db && !(utf8 && reader.utf8)) {
        reader.holding = 0;
        reader.select.reset();
        reader.db.reset();
    }
    if (!reader.db) {
        sqlite3* db = nullptr;
        int rc =
            sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        reader.db.reset(db);
        if (rc != SQLITE_OK) {
            reader.db.reset();
            return fromSqlite(rc, store_E_CantRead);
        }
        reader.utf8 = utf8;
    }
    reader.holding = 0;
    // SQLite takes the buffer over and frees it when the next file replaces
    // it (or when it fails): most files are held once, and never copied.
    const auto size = static_cast<sqlite3_int64>(snapshot_->size());
    int rc = sqlite3_deserialize(reader.db.get(), "main", snapshot_->handOver(), size, size,
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK) return fromSqlite(rc, store_E_CantRead);
    reader.holding = snapshotId_;
    return store_E_None;
}

bool StorageFile::readNatively() {
    // A file of the library's own shape whose every page passes the checks
    // is read by the library itself; anything else is SQLite's to open and
    // to judge, as it was.
    native_ = NativeFile::check(snapshot_->data(), snapshot_->size());
    return native_ != nullptr;
}

storeError StorageFile::readFileAfresh() {
    // Another program has changed the file in place since it was read: the
    // stream sees what the file holds now, checked as at any open. The
    // reader holds the old bytes under the old id; a new id makes it load
    // the new ones.
    native_.reset();
    if (storeError e = snapshot_->retake()) return e;
    if (readNatively()) return store_E_None;
    snapshotId_ = ++snapshotReader().lastId;
    if (storeError e = holdSnapshot()) return e;
    return validate();
}

storeError StorageFile::create(const std::string& path, std::unique_ptr<StorageFile>& out,
                               int& error, const TemporaryAnnouncer& announce) {
    std::unique_ptr<StorageFile> file(new StorageFile);
    file->writable_ = true;
    if (storeError e = createTempBeside(path, file->tempPath_, error, announce)) return e;

    sqlite3* db = nullptr;
    int rc = openDatabase(file->tempPath_, SQLITE_OPEN_READWRITE, db);
    file->db_.reset(db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kTempPragmas, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kCreateSql, nullptr, nullptr, nullptr);
    storeError e = fromSqlite(rc, store_E_CantWrite);
    if (!e) e = file->prepareStatements();
    if (e) {
        error = db != nullptr ? failureErrno(db, e) : errnoFor(e);
        return e;
    }
    out = std::move(file);
    return store_E_None;
}

StorageFile::StorageFile() = default;

StorageFile::~StorageFile() {
    closeConnection();
    if (!tempPath_.empty()) tam::os::unlink(tempPath_.c_str());
}

void StorageFile::closeConnection() {
    native_.reset();
    snapshot_.reset();
    select_.reset();
    update_.reset();
    insert_.reset();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    db_.reset();
}

storeError StorageFile::prepare(const char* sql, Statement& out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(connection(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    out.reset(stmt);
    return fromSqlite(rc, store_E_NotStorage);
}

storeError StorageFile::validate() {
    // A copy in memory has no locks to spare.
    if (snapshot_) return runChecks();
    // One read transaction for all the checks: each statement on its own
    // would lock and unlock the file and look for a journal again.
    if (int rc = sqlite3_exec(connection(), "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK)
        return fromSqlite(rc, store_E_CantRead);
    storeError e = runChecks();
    // Ends the read transaction; a failed check closes the connection anyway.
    if (int rc = sqlite3_exec(connection(), "COMMIT", nullptr, nullptr, nullptr);
        rc != SQLITE_OK && !e)
        e = fromSqlite(rc, store_E_CantRead);
    return e;
}

storeError StorageFile::runChecks() {
    Statement stmt;
    int rc = SQLITE_OK;
    if (snapshot_) {
        // The copy is the file: its header holds what the pragma would read.
        const unsigned char* id = snapshot_->applicationId();
        const std::uint32_t value = (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) |
                                    (std::uint32_t{id[2]} << 8) | id[3];
        if (value != kApplicationId) return store_E_NotStorage;
    } else {
        // Reading the application id comes first: it starts the read
        // transaction, within which the schema is then loaded. Loading the
        // schema first would take and drop a lock of its own.
        if (storeError e = prepare("PRAGMA application_id", stmt)) return e;
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) return fromSqlite(rc, store_E_CantRead);
        if (static_cast<unsigned>(sqlite3_column_int64(stmt.get(), 0)) != kApplicationId)
            return store_E_NotStorage;
    }

    // The columns that the library uses must be there, which preparing the
    // statement that reads streams tells; any other shape of the table
    // (extra columns, other types) is the maker's business.
    if (storeError e = prepare(kSelectSql, selectStatement())) return e;

    // Storage files are small: checking every page at open is cheap, and a
    // cut-off or damaged file is refused here rather than half read later.
    if (storeError e = prepare("PRAGMA quick_check(1)", stmt)) return e;
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        storeError e = fromSqlite(rc, store_E_Corrupt);
        return e ? e : store_E_Corrupt;
    }
    const unsigned char* verdict = sqlite3_column_text(stmt.get(), 0);
    if (verdict == nullptr || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0)
        return store_E_Corrupt;
    return store_E_None;
}

storeError StorageFile::prepareStatements() {
    storeError e = store_E_None;
    // validate() has prepared the reading statement of an existing file.
    if (!select_) e = prepare(kSelectSql, select_);
    // A file opened for reading never writes: most opens (every view file of
    // a migration) spare preparing what only writing needs.
    if (!writable_) return e;
    if (!e) e = prepare("UPDATE streams SET data = ?3 WHERE directory = ?1 AND name = ?2", update_);
    if (!e) e = prepare("INSERT INTO streams (directory, name, data) VALUES (?1, ?2, ?3)", insert_);
    if (!e) e = prepare("BEGIN IMMEDIATE", begin_);
    if (!e) e = prepare("COMMIT", commit_);
    if (!e) e = prepare("ROLLBACK", rollback_);
    return e;
}

storeError StorageFile::run(sqlite3_stmt* stmt, storeError fallback) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return fromSqlite(rc, fallback);
}

namespace {

// SQLite's length limit as a connection has it, for files read without one.
std::size_t defaultLengthLimit() {
    static const std::size_t limit = [] {
        sqlite3* db = nullptr;
        int n = 0;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK)
            n = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
        sqlite3_close_v2(db);
        return static_cast<std::size_t>(n > 0 ? n : 0);
    }();
    return limit;
}

}  // namespace

std::uint32_t StorageFile::maxStreamSize(const std::string& directory,
                                         const std::string& name) const {
    const auto limit =
        native_ ? defaultLengthLimit()
                : static_cast<std::size_t>(sqlite3_limit(connection(), SQLITE_LIMIT_LENGTH, -1));
    const std::size_t overhead = directory.size() + name.size() + kRowOverhead;
    // The SQLite limit is an int, far below the 32-bit offsets.
    return limit > overhead ? static_cast<std::uint32_t>(limit - overhead) : 0;
}

storeError StorageFile::load(const std::string& directory, const std::string& name,
                             std::vector<unsigned char>& data, bool& found) {
    found = false;
    data.clear();
    if (snapshot_) {
        // A file that failed its checks once stays refused: its bytes in
        // memory are no longer those of a checked file.
        if (failed_) return failed_;
        if (!snapshot_->unchanged()) {
            if (storeError e = readFileAfresh()) return failed_ = e;
        } else if (native_) {
        } else if (storeError e = holdSnapshot()) {
            return failed_ = e;
        }
        if (native_)
            return native_->load(directory, name, data, found) ? store_E_None : store_E_OutOfMemory;
    }
    sqlite3_stmt* stmt = selectStatement().get();
    sqlite3_bind_text(stmt, 1, directory.data(), static_cast<int>(directory.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    storeError e = store_E_None;
    if (rc == SQLITE_ROW) {
        // A TEXT value, as a hand-made file may hold, reads as its bytes.
        const void* bytes = sqlite3_column_blob(stmt, 0);
        const int size = sqlite3_column_bytes(stmt, 0);
        try {
            if (bytes != nullptr && size > 0) {
                const auto* begin = static_cast<const unsigned char*>(bytes);
                data.assign(begin, begin + size);
            }
            found = true;
        } catch (const std::bad_alloc&) {
            e = store_E_OutOfMemory;
        }
    } else if (rc != SQLITE_DONE) {
        e = fromSqlite(rc, store_E_CantRead);
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return e;
}

storeError StorageFile::save(const std::string& directory, const std::string& name,
                             std::span<const unsigned char> data) {
    if (!writable_ || !db_) return store_E_AccessViolation;

    auto bind = [&](sqlite3_stmt* stmt) {
        sqlite3_bind_text(stmt, 1, directory.data(), static_cast<int>(directory.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        // A null pointer would bind NULL, which the table refuses.
        static const unsigned char kEmpty = 0;
        sqlite3_bind_blob(stmt, 3, data.empty() ? &kEmpty : data.data(),
                          static_cast<int>(data.size()), SQLITE_STATIC);
    };
    int cause = 0;
    auto write = [&]() -> storeError {
        if (storeError e = run(begin_.get(), store_E_CantWrite)) return e;
        bind(update_.get());
        storeError e = run(update_.get(), store_E_CantWrite);
        sqlite3_clear_bindings(update_.get());
        if (!e && sqlite3_changes(db_.get()) == 0) {
            bind(insert_.get());
            e = run(insert_.get(), store_E_CantWrite);
            sqlite3_clear_bindings(insert_.get());
        }
        if (!e) e = run(commit_.get(), store_E_CantWrite);
        // Before the rollback, which forgets the cause.
        if (e) cause = failureErrno(db_.get(), e);
        if (e && !sqlite3_get_autocommit(db_.get())) run(rollback_.get(), store_E_CantWrite);
        return e;
    };
    storeError e = data.size() > maxStreamSize(directory, name) ? store_E_TooLarge : write();
    // A new file that lacks a stream must not appear at all.
    if (e && !tempPath_.empty() && !spoiled_) {
        spoiled_ = e;
        spoiledErrno_ = cause != 0 ? cause : errnoFor(e);
    }
    return e;
}

storeError StorageFile::finish(std::string& temporary, int& error) {
    closeConnection();
    if (tempPath_.empty()) return store_E_None;
    std::string temp = std::move(tempPath_);
    tempPath_.clear();
    if (spoiled_) {
        tam::os::unlink(temp.c_str());
        error = spoiledErrno_;
        return spoiled_;
    }
    temporary = std::move(temp);
    return store_E_None;
}

}  // namespace tam::store
