/* A small storage file read whole into memory under a reader's lock, so that
 * SQLite can check and read it without locking and statting the file for
 * every statement, and the means to tell later whether the file has changed
 * since. Internal to tamstore. */
#ifndef TAM_PLATFORM_STORE_FILE_SNAPSHOT_H
#define TAM_PLATFORM_STORE_FILE_SNAPSHOT_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/store.h"

namespace tam::store {

class FileSnapshot {
public:
    /* Files above this size are opened the ordinary way. */
    static constexpr std::uint64_t kMaxBytes = 1u << 20;

    enum class Outcome {
        Taken,      // out holds the file
        Refused,    // not a storage file: refusal tells why, as probeStorageHeader would
        Unsuitable  // nothing decided: open the file the ordinary way
    };

    /* Reads path whole when it names (not through a link) a regular file of
     * at most kMaxBytes, no SQLite writer holds it and no journal or WAL file
     * lies beside it. Reads only; the snapshot keeps the file open. */
    static Outcome take(const std::string& path, std::unique_ptr<FileSnapshot>& out,
                        storeError& refusal);

    ~FileSnapshot();
    FileSnapshot(const FileSnapshot&) = delete;
    FileSnapshot& operator=(const FileSnapshot&) = delete;

    const std::vector<unsigned char>& bytes() const { return bytes_; }

    /* Whether the file is still as read: the same file, size and times, and
     * the change counter that SQLite raises with every commit. */
    bool unchanged() const;

private:
    FileSnapshot() = default;
    int fd_ = -1;
    struct stat identity_ {};
    std::vector<unsigned char> bytes_;
};

}  // namespace tam::store

#endif
