// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the storage library tests: whole-file I/O in bytes, SQL
// on a file through SQLite itself, and whole-stream access through the
// store_* interface. Their temporary directory is the test suites' one.
#ifndef TAM_PLATFORM_STORE_TESTS_STORE_TEST_SUPPORT_H
#define TAM_PLATFORM_STORE_TESTS_STORE_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "platform/store/store.h"
#include "tests/support/temp_dir.h"

struct sqlite3;

namespace storetest {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& text);

// The one temporary directory of the test suites.
using TempDir = tamtest::TempDir;

void writeFile(const std::string& path, const Bytes& data);
Bytes readFile(const std::string& path);
bool exists(const std::string& path);

// Runs SQL on a database file through the SQLite library, creating the file
// when missing; returns SQLite's code.
int execSql(const std::string& path, const std::string& sql);

// A connection of SQLite's own on a file, kept open, as another program
// within a transaction; closed, rolling back what is not committed, at
// destruction.
class SqliteWriter {
public:
    explicit SqliteWriter(const std::string& path);
    ~SqliteWriter();
    SqliteWriter(const SqliteWriter&) = delete;
    SqliteWriter& operator=(const SqliteWriter&) = delete;
    // Runs SQL; returns SQLite's code.
    int exec(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

struct StreamSpec {
    std::string directory;
    std::string name;
    Bytes data;
};

// Creates a storage file holding the given streams through store_*; returns
// the first error.
storeError makeStorage(const std::string& path, const std::vector<StreamSpec>& streams);

// Reads a whole stream of a file opened read-only.
storeError readWhole(const std::string& path, const std::string& directory, const std::string& name,
                     Bytes& out);
storeError readWhole(storeStreamHandle stream, Bytes& out);

// The number of file descriptors the process has open.
int openDescriptors();

}  // namespace storetest

#endif
