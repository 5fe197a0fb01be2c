// SPDX-License-Identifier: Apache-2.0
// The content framework's storage files as tammig reads and writes them
// through the storage library: root storage files with their ".Views"
// stream, view files with their "own.props" stream, and plain cache files.
//
// Integers are little-endian; a string is a 16-bit length and its bytes.
// Every function throws StorageError, with a message for the user, when a
// file cannot be opened, read or made.
#ifndef TAMMIG_CLI_SAMPLE_STORAGE_FILES_H
#define TAMMIG_CLI_SAMPLE_STORAGE_FILES_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tammig {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ViewsEntry {
    std::string path;  // the view file's full path
    std::string info;  // kept beside it; nobody interprets it
};

struct ViewsList {
    uint32_t header = 0;
    uint32_t count = 0;  // as the stream declares it
    // What the stream holds: fewer than count when it ends early.
    std::vector<ViewsEntry> entries;
};

ViewsList ReadViewsList(const std::string& file);
// Makes a new root storage file holding only a ".Views" stream that lists
// entries. The file must not exist yet; it appears complete or not at all.
void WriteViewsList(const std::string& file, const std::vector<ViewsEntry>& entries);

// Makes a new view file whose "own.props" stream names url, with a title
// and a few other properties around it as the framework writes them.
void WriteViewFile(const std::string& file, const std::string& title, const std::string& url);
// The URL that a view file's "own.props" names after ".cache:"; nullopt
// when the stream names none.
std::optional<std::string> ReadViewUrl(const std::string& file);

// Makes a new storage file with one stream in directory "/".
void WriteStorageFile(const std::string& file, const std::string& stream, const std::string& data);

}  // namespace tammig

#endif
