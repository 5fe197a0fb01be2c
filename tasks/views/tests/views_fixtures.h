// SPDX-License-Identifier: Apache-2.0
// Fixtures of the content views tests: the bytes of ".Views" and
// "own.props" streams, and storage files made through the storage library
// or directly with SQLite.
#ifndef TAM_TASKS_VIEWS_TESTS_VIEWS_FIXTURES_H
#define TAM_TASKS_VIEWS_TESTS_VIEWS_FIXTURES_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace viewstest {

using Entry = std::pair<std::string, std::string>;                 // view path, view info
using Streams = std::vector<std::pair<std::string, std::string>>;  // name, bytes in "/"

std::string le32(uint32_t n);
// A string in the streams' form: 16-bit little-endian length, then bytes.
std::string streamString(const std::string& rText);
// A ".Views" stream; nCount defaults to the number of entries.
std::string viewsStream(const std::vector<Entry>& rEntries,
                        std::optional<uint32_t> nCount = std::nullopt);
// An "own.props" stream whose tagged string names rURL, between other bytes.
std::string ownProps(const std::string& rURL, const std::string& rBefore = "abc",
                     const std::string& rAfter = "");

// A storage file through the store_* interface (throws on failure).
void makeStorageFile(const std::string& rPath, const Streams& rStreams);
// The same directly with SQLite, as docs/storage-format.md describes, its
// text kept in pEncoding (SQLite's name of it, as PRAGMA encoding takes it).
void makeStorageFileWithSqlite(const std::string& rPath, const Streams& rStreams,
                               const char* pEncoding = "UTF-8");
// A whole stream of a storage file; nullopt when it cannot be read.
std::optional<std::string> readStream(const std::string& rPath, const std::string& rName);
// The entries of a ".Views" stream, read independently of the code under test.
std::vector<Entry> parseViewsStream(const std::string& rBytes);

// The number of file descriptors the process has open.
size_t openDescriptors();

void makeViewFile(const std::string& rPath, const std::string& rURL);
void makeViewsList(const std::string& rPath, const std::vector<Entry>& rEntries);

}  // namespace viewstest

#endif
