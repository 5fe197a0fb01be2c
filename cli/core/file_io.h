// Files as wholes: whether one is there, its whole content, and writes
// made whole through short writes and interruptions.
#ifndef TAMMIG_CLI_CORE_FILE_IO_H
#define TAMMIG_CLI_CORE_FILE_IO_H

#include <cstdint>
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

}  // namespace tammig

#endif
