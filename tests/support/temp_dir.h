// SPDX-License-Identifier: Apache-2.0
// Test helpers on real files: a temporary directory that removes itself,
// whole files written and read, and whether a name is there.
#ifndef TAM_TESTS_SUPPORT_TEMP_DIR_H
#define TAM_TESTS_SUPPORT_TEMP_DIR_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tamtest {

// A fresh directory under the system's temporary directory ($TMPDIR, else
// /tmp), removed with everything in it at the end, directories a test made
// unreadable or unwritable too.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return aPath; }
    // A path below the directory.
    std::string operator/(const std::string& rRelative) const { return aPath + "/" + rRelative; }
    // The names in the directory, sorted.
    std::vector<std::string> Names() const;

private:
    std::string aPath;
};

// Writes rContent to rPath, creating the parent directories. A new file
// gets nMode exactly; an existing one keeps its mode unless one is given.
void WriteFile(const std::string& rPath, const std::string& rContent);
void WriteFile(const std::string& rPath, const std::string& rContent, mode_t nMode);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& rPath);
// The same, or nothing when it cannot be read.
std::optional<std::string> TryReadFile(const std::string& rPath);
// Whether anything, a symbolic link too, has the name rPath.
bool FileExists(const std::string& rPath);

}  // namespace tamtest

#endif
