// SPDX-License-Identifier: Apache-2.0
/* A storage file opened for reading: read whole into memory, through one
 * descriptor, under a reader's lock, so that SQLite can check and read it
 * without locking and statting the file for every statement, and the means
 * to tell later whether that same file has changed since. Internal to
 * tamstore. */
#ifndef TAM_PLATFORM_STORE_FILE_SNAPSHOT_H
#define TAM_PLATFORM_STORE_FILE_SNAPSHOT_H

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/store.h"

namespace tam::store {

class FileSnapshot {
public:
    /* Opens path without blocking (a FIFO never stalls the caller) and reads
     * the file whole: store_E_NotExists, store_E_NotStorage for anything
     * that is not a regular file or fails the header checks, store_E_Corrupt,
     * store_E_CantRead (also when a writer holds the file longer than SQLite
     * would wait). A journal that a writer left behind in a transaction
     * ("hot") is rolled back in a private copy: the bytes are those that
     * SQLite would read after the rollback, and neither the file nor the
     * journal changes. The snapshot keeps the file open. */
    static storeError take(const std::string& path, std::unique_ptr<FileSnapshot>& out);

    ~FileSnapshot();
    FileSnapshot(const FileSnapshot&) = delete;
    FileSnapshot& operator=(const FileSnapshot&) = delete;

    /* The file's bytes, in a buffer of sqlite3_malloc64 until handOver()
     * gives it away (then null; retake() reads them again). */
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    /* The four bytes of the header's application id, big-endian. */
    const unsigned char* applicationId() const { return applicationId_.data(); }
    unsigned char* handOver() {
        unsigned char* out = data_;
        data_ = nullptr;
        return out;
    }

    /* Whether the opened file still holds what was read: its size and times,
     * and the change counter that SQLite raises with every commit. A file
     * removed or replaced under its name is still the file that was opened. */
    bool unchanged() const;

    /* Reads the opened file (never what is under the name now) again, as
     * take() does. */
    storeError retake();

private:
    FileSnapshot() = default;
    storeError readLocked();
    storeError readUnderLock(std::vector<unsigned char>& journal);
    bool allocate(std::size_t size);
    void keepApplicationId();
    bool journalIsHot() const;

    int fd_ = -1;
    std::string journalPath_;  // where SQLite looks for the journal
    struct stat identity_ {};
    std::array<unsigned char, 16> counter_{};  // as on disk, before any rollback
    std::array<unsigned char, 4> applicationId_{};
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tam::store

#endif
