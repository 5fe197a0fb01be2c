// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the fuzz targets: a scratch directory made once per
// process, whole files, a tree as comparable text, and a storage file whose
// one stream is replaced cheaply on every run.
#ifndef TAM_FUZZ_FUZZ_UTIL_H
#define TAM_FUZZ_FUZZ_UTIL_H

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzutil {

namespace fs = std::filesystem;

// Stops the run loudly: libFuzzer reports the input that got here.
[[noreturn]] inline void Fail(const char* pWhat) {
    std::fprintf(stderr, "fuzz assertion failed: %s\n", pWhat);
    std::abort();
}

inline void Check(bool bOk, const char* pWhat) {
    if (!bOk) Fail(pWhat);
}

// A fresh directory for the process's life; it is removed again when the
// process ends normally (a crash leaves it for inspection).
inline std::string ScratchDir(const char* pName) {
    struct Remover {
        std::vector<std::string> aDirs;
        ~Remover() {
            std::error_code ec;
            for (const std::string& r : aDirs) fs::remove_all(r, ec);
        }
    };
    static Remover aRemover;
    std::string aTemplate =
        (fs::temp_directory_path() / ("tam-fuzz-" + std::string(pName) + "-XXXXXX")).string();
    if (!mkdtemp(aTemplate.data())) Fail("mkdtemp");
    aRemover.aDirs.push_back(aTemplate);
    return aTemplate;
}

inline void WriteFile(const std::string& rPath, std::string_view aContent) {
    std::error_code ec;
    fs::create_directories(fs::path(rPath).parent_path(), ec);
    FILE* f = std::fopen(rPath.c_str(), "wb");
    if (!f) Fail("cannot write a fixture file");
    if (!aContent.empty()) std::fwrite(aContent.data(), 1, aContent.size(), f);
    std::fclose(f);
}

inline std::string ReadFile(const std::string& rPath) {
    std::string aData;
    FILE* f = std::fopen(rPath.c_str(), "rb");
    if (!f) return aData;
    char aBuf[4096];
    size_t n;
    while ((n = std::fread(aBuf, 1, sizeof aBuf, f)) > 0) aData.append(aBuf, n);
    std::fclose(f);
    return aData;
}

// Everything below rRoot, links not followed, except the relative paths in
// rSkip and what lies below them: path => kind, mode, link target or content.
using Tree = std::map<std::string, std::string>;
inline Tree Snapshot(const std::string& rRoot, std::initializer_list<std::string_view> aSkip = {}) {
    Tree aTree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rRoot, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string aRel = it->path().lexically_relative(rRoot).string();
        bool bSkip = false;
        for (std::string_view a : aSkip) bSkip = bSkip || aRel == a;
        if (bSkip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat aSt {};
        if (lstat(it->path().c_str(), &aSt) != 0) continue;
        std::string aDesc = std::to_string(aSt.st_mode) + ":";
        if (S_ISLNK(aSt.st_mode))
            aDesc += "->" + fs::read_symlink(it->path(), ec).string();
        else if (S_ISREG(aSt.st_mode))
            aDesc += ReadFile(it->path().string());
        aTree[aRel] = aDesc;
    }
    return aTree;
}

// A storage file (the layout of docs/storage-format.md) written with SQLite
// directly and without syncing, so that replacing its one stream costs next
// to nothing per run.
class StorageFixture {
public:
    StorageFixture(const std::string& rPath, const char* pStream) : aStream(pStream) {
        if (sqlite3_open(rPath.c_str(), &pDb) != SQLITE_OK) Fail("sqlite3_open");
        Exec(
            "PRAGMA application_id = 1398034258; PRAGMA synchronous = OFF;"
            "PRAGMA journal_mode = MEMORY;"
            "CREATE TABLE streams (directory TEXT NOT NULL, name TEXT NOT NULL,"
            " data BLOB NOT NULL, PRIMARY KEY (directory, name));");
        Set({});
    }
    ~StorageFixture() { sqlite3_close(pDb); }
    StorageFixture(const StorageFixture&) = delete;
    StorageFixture& operator=(const StorageFixture&) = delete;

    // Replaces the stream's bytes.
    void Set(std::string_view aBytes) {
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(pDb, "INSERT OR REPLACE INTO streams VALUES ('/', ?1, ?2)", -1,
                               &pStmt, nullptr) != SQLITE_OK)
            Fail("sqlite3_prepare");
        sqlite3_bind_text(pStmt, 1, aStream, -1, SQLITE_STATIC);
        // A zero-length blob, not NULL, for an empty input.
        sqlite3_bind_blob(pStmt, 2, aBytes.empty() ? "" : aBytes.data(),
                          static_cast<int>(aBytes.size()), SQLITE_STATIC);
        if (sqlite3_step(pStmt) != SQLITE_DONE) Fail("sqlite3_step");
        sqlite3_finalize(pStmt);
    }

private:
    void Exec(const char* pSql) {
        if (sqlite3_exec(pDb, pSql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(pSql);
    }
    sqlite3* pDb = nullptr;
    const char* aStream;
};

}  // namespace fuzzutil

#endif
