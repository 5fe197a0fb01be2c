// SPDX-License-Identifier: Apache-2.0
#include "platform/store/tests/store_test_support.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace storetest {

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

void writeFile(const std::string& path, const Bytes& data) {
    // Truncation matters when the path already exists: a shorter text written over a longer one
    // leaves no old tail behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers both
    // opening and writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself and not at a link's target, so a dangling symbolic link
    // counts as existing. Any failure of the call gives false, not just a missing name.
    return ::lstat(path.c_str(), &st) == 0;
}

int execSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    // SQLite usually hands back a connection even when opening fails, and it must be closed then
    // too; closing null does nothing.
    sqlite3_close(db);
    return rc;
}

SqliteWriter::SqliteWriter(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        sqlite3_close(db_);
        // The constructor does not throw. A null db_ records the failed open, and exec then
        // answers SQLITE_CANTOPEN for every statement.
        db_ = nullptr;
    }
}

SqliteWriter::~SqliteWriter() {
    sqlite3_close(db_);
}

int SqliteWriter::exec(const std::string& sql) {
    return db_ == nullptr ? SQLITE_CANTOPEN
                          : sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

storeError makeStorage(const std::string& path, const std::vector<StreamSpec>& streams) {
    storeFileHandle file = nullptr;
    storeError e = store_openFile(path.c_str(), store_AccessCreate, 1024, &file);
    if (e) return e;
    for (const StreamSpec& spec : streams) {
        storeStreamHandle stream = nullptr;
        e = store_openStream(file, spec.directory.c_str(), spec.name.c_str(), store_AccessCreate,
                             &stream);
        // Leaves the loop instead of returning, so that the file handle is still released below.
        if (e) break;
        uint32_t done = 0;
        e = store_writeStream(stream, 0, spec.data.data(), static_cast<uint32_t>(spec.data.size()),
                              &done);
        storeError released = store_releaseHandle(stream);
        // The stream is released even after a failed write, but the release error counts only if
        // the write succeeded: the first error is the one reported.
        if (!e) e = released;
        if (e) break;
    }
    storeError released = store_releaseHandle(file);
    return e ? e : released;
}

storeError readWhole(storeStreamHandle stream, Bytes& out) {
    uint32_t size = 0;
    if (storeError e = store_getStreamSize(stream, &size)) return e;
    out.assign(size, 0);
    uint32_t done = 0;
    storeError e = store_readStream(stream, 0, out.data(), size, &done);
    // Keeps only what was really read: with a size of 10 and 4 bytes done, out ends with 4 bytes
    // and no zero padding.
    out.resize(done);
    return e;
}

storeError readWhole(const std::string& path, const std::string& directory, const std::string& name,
                     Bytes& out) {
    // Cleared first, so that a failure to open the file or the stream leaves no bytes of an
    // earlier read in out.
    out.clear();
    storeFileHandle file = nullptr;
    storeError e = store_openFile(path.c_str(), store_AccessReadOnly, 1024, &file);
    if (e) return e;
    storeStreamHandle stream = nullptr;
    e = store_openStream(file, directory.c_str(), name.c_str(), store_AccessReadOnly, &stream);
    if (!e) {
        e = readWhole(stream, out);
        store_releaseHandle(stream);
    }
    store_releaseHandle(file);
    return e;
}

int openDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        // The listing holds a descriptor of its own while it runs, and that one is counted too. It
        // cancels out when two results are compared.
        ++count;
    }
    return count;
}

}  // namespace storetest
