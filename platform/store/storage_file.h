// SPDX-License-Identifier: Apache-2.0
/* One open storage file: an SQLite connection on the streams table. Internal
 * to tamstore; the handle layer above owns it and calls it under its lock. */
#ifndef TAM_PLATFORM_STORE_STORAGE_FILE_H
#define TAM_PLATFORM_STORE_STORAGE_FILE_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/store/file_ops.h"
#include "platform/store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tam::store {

class FileSnapshot;
class NativeFile;

class StorageFile {
public:
    /* Opens an existing storage file, refusing anything that is not a whole
     * one. A read-only open reads the file whole at once and never writes
     * beside it; the handle keeps reading that one file, read again when
     * another program has changed it in place before a stream is loaded. A
     * writable one is changed in place, one transaction per save. */
    static storeError openExisting(const std::string& path, bool writable,
                                   std::unique_ptr<StorageFile>& out);

    /* Starts a new storage file in a temporary beside path; finish() hands
     * the temporary over to be put at path. announce hears each temporary's
     * name before it is created. On failure error holds the errno. */
    static storeError create(const std::string& path, std::unique_ptr<StorageFile>& out, int& error,
                             const TemporaryAnnouncer& announce = {});

    /* Closes without publishing: a new file that was not finished is removed. */
    ~StorageFile();
    StorageFile(const StorageFile&) = delete;
    StorageFile& operator=(const StorageFile&) = delete;

    bool writable() const { return writable_; }

    /* The largest stream the file can hold under the given names. */
    std::uint32_t maxStreamSize(const std::string& directory, const std::string& name) const;

    /* Reads a whole stream; found tells whether it exists. */
    storeError load(const std::string& directory, const std::string& name,
                    std::vector<unsigned char>& data, bool& found);

    /* Writes a whole stream, creating its row when missing, in one transaction.
     * A failure while creating a file spoils it: finish() will discard it. */
    storeError save(const std::string& directory, const std::string& name,
                    std::span<const unsigned char> data);

    /* Closes the connection. A new file that is complete is handed over in
     * temporary (its name; the caller places or removes it); one that a
     * failure spoiled is removed, and the failure returned with its errno in
     * error. Call once. */
    storeError finish(std::string& temporary, int& error);

private:
    struct DbClose {
        void operator()(sqlite3* db) const;
    };
    struct StmtFinalize {
        void operator()(sqlite3_stmt* stmt) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

    // One in-memory connection for all files read whole: it holds one
    // file's bytes at a time, those of the file checked or read last.
    struct SnapshotReader {
        std::unique_ptr<sqlite3, DbClose> db;
        Statement select;
        std::uint64_t holding = 0;  // snapshotId_ of the file it holds
        std::uint64_t lastId = 0;
        // Whether every file the connection has read was in UTF-8.
        bool utf8 = true;
    };
    static SnapshotReader& snapshotReader();

    StorageFile();
    static storeError openOrdinary(const std::string& path, std::unique_ptr<StorageFile>& out);
    static storeError openSnapshot(std::unique_ptr<FileSnapshot> snapshot,
                                   std::unique_ptr<StorageFile>& out);
    sqlite3* connection() const { return snapshot_ ? snapshotReader().db.get() : db_.get(); }
    Statement& selectStatement() { return snapshot_ ? snapshotReader().select : select_; }
    storeError holdSnapshot();
    // Reads the snapshot with the library's own reader when it takes it.
    bool readNatively();
    storeError readFileAfresh();
    storeError validate();
    storeError runChecks();
    storeError prepareStatements();
    storeError prepare(const char* sql, Statement& out);
    storeError run(sqlite3_stmt* stmt, storeError fallback);
    void closeConnection();

    // Declared before the statements: they are finalized first.
    std::unique_ptr<sqlite3, DbClose> db_;
    Statement select_, update_, insert_, begin_, commit_, rollback_;
    std::unique_ptr<FileSnapshot> snapshot_;  // for a file opened read-only
    std::unique_ptr<NativeFile> native_;      // its reader, when SQLite is not needed
    std::uint64_t snapshotId_ = 0;
    storeError failed_ = store_E_None;  // a read-only file that failed when read again
    bool writable_ = false;
    std::string tempPath_;  // while a new file is being built
    storeError spoiled_ = store_E_None;
    int spoiledErrno_ = 0;
};

}  // namespace tam::store

#endif
