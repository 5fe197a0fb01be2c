#include "cli/command/install_paths.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#ifndef TAMMIG_LIBDIR
#define TAMMIG_LIBDIR "lib"
#endif
#ifndef TAMMIG_DATADIR
#define TAMMIG_DATADIR "share"
#endif

namespace tammig {

namespace fs = std::filesystem;

std::string ExecutableDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return ".";
    return exe.parent_path().string();
}

std::string DefaultPluginPath() {
    const fs::path base = fs::path(ExecutableDir()).parent_path();
    const fs::path candidates[] = {base / TAMMIG_LIBDIR / "libtammigplugin.so",
                                   base / "lib" / "libtammigplugin.so"};
    for (const fs::path& candidate : candidates)
        if (access(candidate.c_str(), F_OK) == 0) return candidate.lexically_normal().string();
    return candidates[0].lexically_normal().string();
}

std::string DefaultCopyScriptPath() {
    fs::path base = fs::path(ExecutableDir()).parent_path();
    return (base / TAMMIG_DATADIR / "tammig" / "copyscript.ini").lexically_normal().string();
}

}  // namespace tammig
