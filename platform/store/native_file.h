// SPDX-License-Identifier: Apache-2.0
/* A storage file in memory read by the library itself, without SQLite: for
 * the copies of files opened read-only (FileSnapshot) that have exactly the
 * shape the library writes. Internal to tamstore.
 *
 * check() takes a file only when every page of it has passed the checks a
 * read needs (see docs/storage-format.md, "Checks"); anything else, damaged
 * or merely unusual, is left to SQLite, which then opens and judges the
 * file as before. So the reader never refuses a file and never reads one
 * that SQLite would refuse for a fault in what is read. */
#ifndef TAM_PLATFORM_STORE_NATIVE_FILE_H
#define TAM_PLATFORM_STORE_NATIVE_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tam::store {

class NativeFile {
public:
    /* The file at data (size bytes, which stay valid and unchanged while the
     * result lives), when it is a storage file of the library's shape whose
     * pages all pass the checks; null otherwise, and when memory ran out. */
    static std::unique_ptr<NativeFile> check(const unsigned char* data, std::size_t size);

    /* The stream's bytes, as SQLite's SELECT of it would give them; found
     * tells whether it exists. False only when memory ran out. */
    bool load(std::string_view directory, std::string_view name, std::vector<unsigned char>& out,
              bool& found) const;

private:
    // A row: its key, and where its record is.
    struct Row {
        std::string directory, name;
        std::int64_t rowid;
        std::uint32_t page;
        std::uint32_t offset;  // of the payload within the page
        std::uint32_t payload;
        std::uint32_t local;
        std::uint32_t overflow;  // its first overflow page, 0 for none
    };

    NativeFile() = default;
    static std::unique_ptr<NativeFile> checkAll(const unsigned char* data, std::size_t size);
    bool payloadOf(const Row& row, std::vector<unsigned char>& out) const;

    const unsigned char* data_ = nullptr;
    std::size_t pageSize_ = 0;
    std::vector<Row> rows_;  // of the streams table, in the order of its primary key's index
};

}  // namespace tam::store

#endif
