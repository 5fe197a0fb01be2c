// Test helpers: a temporary directory that removes itself, and small file
// utilities on real files.
#ifndef TAM_TESTS_SUPPORT_TEMP_DIR_H
#define TAM_TESTS_SUPPORT_TEMP_DIR_H

#include <filesystem>
#include <string>

namespace tamtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return aPath; }
    std::string Str() const { return aPath.string(); }
    // A path below the directory.
    std::string operator/(const std::string& rRelative) const {
        return (aPath / rRelative).string();
    }

private:
    std::filesystem::path aPath;
};

// Writes rContent to rPath, creating the parent directories.
void WriteFile(const std::string& rPath, const std::string& rContent);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& rPath);
bool FileExists(const std::string& rPath);

}  // namespace tamtest

#endif
