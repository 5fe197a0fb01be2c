// SPDX-License-Identifier: Apache-2.0
// Files as wholes: whether one is there, its whole content, and writes
// made whole through short writes and interruptions.
#ifndef TAMMIG_CLI_CORE_FILE_IO_H
#define TAMMIG_CLI_CORE_FILE_IO_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tammig {

// Whether anything stands at path, a symbolic link too (not followed).
bool Exists(const std::string& path);
// The whole file at path; error is 0, or the errno of opening it.
std::string ReadWholeFile(const std::string& path, int& error);
// All of text to fd, through short writes and interruptions; false when it
// could not be written whole.
bool WriteWhole(int fd, std::string_view text);
// All of text at offset; false when it could not be written whole.
bool WriteAt(int fd, std::string_view text, uint64_t offset);

// All of the file in to the file out, from where each stands; false when
// a read or a write failed.
bool CopyWhole(int in, int out);

// How much of a replacement is on disk before ReplaceFile() returns.
enum class Durability {
    // Nothing synced: a kill leaves the old file or the new one; a power
    // loss may leave either, or an empty one, by the file system's rules.
    kNone,
    // The new content is synced before it takes the name, and the name's
    // folder after: a power loss leaves the old file or the whole new one.
    kSynced,
};

// Puts a new file at path in one step: write fills a new temporary beside
// it, hidden, with exactly mode, which is then renamed over path, so that
// no reader ever sees a part. False, with errno set and no temporary left,
// when a step failed (write returning false is one); path is then as it
// was.
bool ReplaceFile(const std::string& path, mode_t mode, Durability durability,
                 const std::function<bool(int fd)>& write);

// Whether entry is the name ReplaceFile() gives a temporary for a file
// named name (".NAME.tammig-" and six more characters): one that a kill
// between its making and its rename left behind.
bool IsReplacementOf(std::string_view entry, std::string_view name);

}  // namespace tammig

#endif
