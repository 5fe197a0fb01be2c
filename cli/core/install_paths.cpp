// SPDX-License-Identifier: Apache-2.0
#include "cli/core/install_paths.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

// The build defines both from the install layout; these are its defaults.
#ifndef TAMMIG_BIN_TO_PKGLIB
#define TAMMIG_BIN_TO_PKGLIB "../lib/tammig"
#endif
#ifndef TAMMIG_BIN_TO_DATA
#define TAMMIG_BIN_TO_DATA "../share"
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
    const fs::path exe_dir = ExecutableDir();
    // The installed layout comes first: the loader found tammig's runtime
    // library there through the same relative path, and the plug-in must use
    // that very copy. The build tree keeps every library in build/lib.
    const fs::path candidates[] = {exe_dir / TAMMIG_BIN_TO_PKGLIB / "libtammigplugin.so",
                                   exe_dir / ".." / "lib" / "libtammigplugin.so"};
    for (const fs::path& candidate : candidates)
        if (access(candidate.c_str(), F_OK) == 0) return candidate.lexically_normal().string();
    return candidates[0].lexically_normal().string();
}

std::string DefaultCopyScriptPath() {
    const fs::path exe_dir = ExecutableDir();
    return (exe_dir / TAMMIG_BIN_TO_DATA / "tammig" / "copyscript.ini").lexically_normal().string();
}

}  // namespace tammig
