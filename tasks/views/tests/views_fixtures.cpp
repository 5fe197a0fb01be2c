// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/tests/views_fixtures.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "platform/store/store.h"

namespace viewstest {

std::string le32(uint32_t n) {
    std::string a(4, '\0');
    // Lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) a[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return a;
}

std::string streamString(const std::string& rText) {
    std::string a;
    // Only 16 bits of the length are kept, so texts must stay below 65536 bytes. "hello" becomes
    // 05 00 and its five letters.
    a += static_cast<char>(rText.size() & 0xFF);
    a += static_cast<char>((rText.size() >> 8) & 0xFF);
    return a + rText;
}

std::string viewsStream(const std::vector<Entry>& rEntries, std::optional<uint32_t> nCount) {
    // The header is the number 1 and the entry count, 8 bytes together. A caller can pass a count
    // that does not match the entries, to make a stream that promises more than it holds.
    std::string a = le32(1) + le32(nCount.value_or(static_cast<uint32_t>(rEntries.size())));
    for (const Entry& r : rEntries) a += streamString(r.first) + streamString(r.second);
    return a;
}

std::string ownProps(const std::string& rURL, const std::string& rBefore,
                     const std::string& rAfter) {
    return rBefore + streamString(".cache:" + rURL) + rAfter;
}

void makeStorageFile(const std::string& rPath, const Streams& rStreams) {
    std::filesystem::create_directories(std::filesystem::path(rPath).parent_path());
    storeFileHandle hFile = nullptr;
    if (store_openFile(rPath.c_str(), store_AccessCreate, 1024, &hFile) != store_E_None)
        throw std::runtime_error("cannot create " + rPath);
    // Errors are kept here and thrown only after the handles are released, so a failed fixture
    // leaves no file open.
    storeError nErr = store_E_None;
    for (const auto& [rName, rBytes] : rStreams) {
        storeStreamHandle hStream = nullptr;
        nErr = store_openStream(hFile, "/", rName.c_str(), store_AccessCreate, &hStream);
        if (nErr != store_E_None) break;
        uint32_t nDone = 0;
        nErr = store_writeStream(hStream, 0, rBytes.data(), static_cast<uint32_t>(rBytes.size()),
                                 &nDone);
        store_releaseHandle(hStream);
        if (nErr != store_E_None) break;
    }
    // Closing can fail too, and then the file may be incomplete, so its result counts like that of
    // a write.
    storeError nClose = store_releaseHandle(hFile);
    if (nErr != store_E_None || nClose != store_E_None)
        throw std::runtime_error("cannot write " + rPath);
}

void makeStorageFileWithSqlite(const std::string& rPath, const Streams& rStreams,
                               const char* pEncoding) {
    std::filesystem::create_directories(std::filesystem::path(rPath).parent_path());
    sqlite3* pDb = nullptr;
    if (sqlite3_open(rPath.c_str(), &pDb) != SQLITE_OK) throw std::runtime_error("sqlite open");
    const std::string aSchema =
        std::string("PRAGMA encoding = '") + pEncoding +
        "'; PRAGMA application_id = 1398034258;"
        "CREATE TABLE streams (directory TEXT NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL,"
        " PRIMARY KEY (directory, name));";
    bool bOk = sqlite3_exec(pDb, aSchema.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const auto& [rName, rBytes] : rStreams) {
        sqlite3_stmt* pStmt = nullptr;
        // When the schema failed, bOk is already false and nothing is prepared, so leaving the
        // loop here leaves no statement to finalize.
        bOk = bOk && sqlite3_prepare_v2(pDb, "INSERT INTO streams VALUES ('/', ?1, ?2)", -1, &pStmt,
                                        nullptr) == SQLITE_OK;
        if (!bOk) break;
        sqlite3_bind_text(pStmt, 1, rName.data(), static_cast<int>(rName.size()), SQLITE_TRANSIENT);
        // Names and bytes are bound differently on purpose: SQLite converts the UTF-8 text to the
        // database's encoding, but stores a blob unchanged.
        sqlite3_bind_blob(pStmt, 2, rBytes.data(), static_cast<int>(rBytes.size()),
                          SQLITE_TRANSIENT);
        bOk = sqlite3_step(pStmt) == SQLITE_DONE;
        // Finalized even after a failed step, since sqlite3_close refuses to close a database with
        // open statements.
        sqlite3_finalize(pStmt);
    }
    sqlite3_close(pDb);
    if (!bOk) throw std::runtime_error("sqlite write " + rPath);
}

std::optional<std::string> readStream(const std::string& rPath, const std::string& rName) {
    storeFileHandle hFile = nullptr;
    if (store_openFile(rPath.c_str(), store_AccessReadOnly, 1024, &hFile) != store_E_None)
        return std::nullopt;
    std::optional<std::string> aResult;
    storeStreamHandle hStream = nullptr;
    if (store_openStream(hFile, "/", rName.c_str(), store_AccessReadOnly, &hStream) ==
        store_E_None) {
        uint32_t nSize = 0;
        if (store_getStreamSize(hStream, &nSize) == store_E_None) {
            std::string aBytes(nSize, '\0');
            uint32_t nDone = 0;
            store_readStream(hStream, 0, aBytes.data(), nSize, &nDone);
            // A short read leaves the result at nullopt. An empty stream gives an empty string
            // instead, so callers can tell the two apart.
            if (nDone == nSize) aResult = aBytes;
        }
        store_releaseHandle(hStream);
    }
    store_releaseHandle(hFile);
    return aResult;
}

std::vector<Entry> parseViewsStream(const std::string& rBytes) {
    std::vector<Entry> aEntries;
    // The 8 header bytes are skipped without comparing the count, so the result shows the entries
    // really present.
    if (rBytes.size() < 8) return aEntries;
    size_t nPos = 8;
    auto next = [&](std::string& rOut) {
        // Both checks come before nPos moves, so a cut-off length or text ends the parsing without
        // reading past the bytes.
        if (nPos + 2 > rBytes.size()) return false;
        size_t nLen = static_cast<unsigned char>(rBytes[nPos]) |
                      (static_cast<size_t>(static_cast<unsigned char>(rBytes[nPos + 1])) << 8);
        if (nPos + 2 + nLen > rBytes.size()) return false;
        rOut = rBytes.substr(nPos + 2, nLen);
        nPos += 2 + nLen;
        return true;
    };
    // An entry is added only when both its strings were read; a path without its info at the end
    // is dropped.
    Entry aEntry;
    while (next(aEntry.first) && next(aEntry.second)) aEntries.push_back(aEntry);
    return aEntries;
}

size_t openDescriptors() {
    size_t n = 0;
    // The iterator's own descriptor is counted as well, so the number is good only for comparing
    // two calls. It needs Linux's /proc.
    for ([[maybe_unused]] const auto& r : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void makeViewFile(const std::string& rPath, const std::string& rURL) {
    makeStorageFile(rPath, {{"own.props", ownProps(rURL)}});
}

void makeViewsList(const std::string& rPath, const std::vector<Entry>& rEntries) {
    makeStorageFile(rPath, {{".Views", viewsStream(rEntries)}});
}

}  // namespace viewstest
