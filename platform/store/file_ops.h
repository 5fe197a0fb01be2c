// SPDX-License-Identifier: Apache-2.0
/* File-system steps of the storage library: checking a file's header before
 * SQLite sees it, and building a new file beside its final name so that it
 * appears there whole or not at all. Internal to tamstore. */
#ifndef TAM_PLATFORM_STORE_FILE_OPS_H
#define TAM_PLATFORM_STORE_FILE_OPS_H

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/store/store.h"
#include "platform/sys_calls.h"

namespace tam::store {

/* A file descriptor closed with its owner. close() closes it at once and
 * tells whether that worked: it reports write-back errors that fsync may
 * have missed on some file systems. */
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) tam::os::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || tam::os::close(fd) == 0;
    }

private:
    int fd_;
};

/* The application id of a storage file ("STOR"). */
inline constexpr unsigned kApplicationId = 0x53544F52u;

enum class PathState { Missing, Present, Unknown };

/* Whether anything (a dangling symbolic link too) stands at path. */
PathState pathState(const std::string& path);

/* Checks what can be told from the file's header before SQLite sees it:
 * store_E_NotExists, store_E_NotStorage (not a regular file, empty, not
 * SQLite, a WAL database), store_E_Corrupt (cut off within a page), store_E_CantRead,
 * or 0 when SQLite may open it. Reads only. */
storeError probeStorageHeader(const std::string& path);

/* The same checks on the first got bytes (up to 100) of a file of fileSize
 * bytes. */
storeError checkStorageHeader(const unsigned char* header, std::size_t got, std::uint64_t fileSize);

/* Reads size bytes at offset into out, fewer only where the file ends: the
 * number read, or -1 on an error. */
ssize_t readAt(int fd, unsigned char* out, std::size_t size, off_t offset);

/* Hears the name of a temporary before it is created. */
using TemporaryAnnouncer = std::function<void(const std::string& temporary)>;

/* Creates an empty file named .NAME.store-tmp-XXXXXX in the directory of
 * finalPath, or in buildDirectory() when one is set, and returns its name in
 * tempPath; store_E_CantWrite on failure, with the errno in error. announce,
 * if set, hears each name tried before the try. */
storeError createTempBeside(const std::string& finalPath, std::string& tempPath, int& error,
                            const TemporaryAnnouncer& announce = {});

/* The directory new files are built in instead of beside their names; empty
 * for none. Thread-safe. */
void setBuildDirectory(std::string dir);
std::string buildDirectory();

/* Makes the data of tempPath (open as fd, which this closes) durable
 * and gives it the name finalPath unless that name is taken
 * (store_E_AlreadyExists, error EEXIST). tempPath is gone afterwards in
 * every case; on failure error holds the errno. */
storeError publishNoReplace(const std::string& tempPath, int fd, const std::string& finalPath,
                            int& error);

/* The errno that stands for a failure of the library where no system call
 * told one. */
int errnoFor(storeError e);

/* The name under which a file that is still being created is known, so that a
 * second create of the same file joins the first. */
std::string creationKey(const std::string& path);

}  // namespace tam::store

#endif
