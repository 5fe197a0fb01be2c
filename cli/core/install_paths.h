// SPDX-License-Identifier: Apache-2.0
// Where tammig finds the files it comes with: the plug-in and the share
// files, relative to its own executable, so that the build tree, an
// installation under any prefix and the package unpacked anywhere work alike.
#ifndef TAMMIG_CLI_CORE_INSTALL_PATHS_H
#define TAMMIG_CLI_CORE_INSTALL_PATHS_H

#include <string>

namespace tammig {

// The directory of the running executable, with links resolved; "." when it
// cannot be found.
std::string ExecutableDir();
// The plug-in that comes with tammig: the first of
// <exe dir>/<path to the private library folder>/libtammigplugin.so (an
// installation: ../lib/tammig/ or, in the package,
// ../lib/<triplet>/tammig/) and <exe dir>/../lib/libtammigplugin.so (the
// build tree) that exists, or the first when none does (so that an error
// names where it was looked for).
std::string DefaultPluginPath();
// <exe dir>/../share/tammig/copyscript.ini, whether it exists or not.
std::string DefaultCopyScriptPath();

}  // namespace tammig

#endif
