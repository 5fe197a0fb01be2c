/*
 * Makes a uniquely named directory, deletes it with its content, and handles small files. Creating
 * and writing throw on failure, while removal and reading carry on without an exception.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamtest {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string aTemplate = (fs::temp_directory_path() / "tam-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so the name is final only after this call.
    if (!mkdtemp(aTemplate.data())) throw std::runtime_error("mkdtemp failed");
    aPath = aTemplate;
}

TempDir::~TempDir() {
    // Errors go to ec, as a destructor must not throw. Symbolic links are skipped because chmod
    // would follow them out of the tree.
    std::error_code ec;
    // Tests take write permissions away; give them back so that all goes.
    for (auto it = fs::recursive_directory_iterator(
             aPath, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    chmod(aPath.c_str(), 0700);
    fs::remove_all(aPath, ec);
}

void WriteFile(const std::string& rPath, const std::string& rContent) {
    fs::create_directories(fs::path(rPath).parent_path());
    std::ofstream aOut(rPath, std::ios::binary | std::ios::trunc);
    aOut << rContent;
    if (!aOut) throw std::runtime_error("cannot write " + rPath);
}

std::string ReadFile(const std::string& rPath) {
    std::ifstream aIn(rPath, std::ios::binary);
    std::ostringstream aBuf;
    aBuf << aIn.rdbuf();
    return aBuf.str();
}

bool FileExists(const std::string& rPath) {
    struct stat aSt {};
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(rPath.c_str(), &aSt) == 0;
}

}  // namespace tamtest
