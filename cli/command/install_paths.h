// Where tammig finds the files it comes with: the plug-in and the share
// files, relative to its own executable, so that the build tree and an
// installation under any prefix work alike.
#ifndef TAMMIG_CLI_COMMAND_INSTALL_PATHS_H
#define TAMMIG_CLI_COMMAND_INSTALL_PATHS_H

#include <string>

namespace tammig {

// The directory of the running executable; "." when it cannot be found.
std::string ExecutableDir();
// The plug-in beside tammig: the first of <exe>/../<libdir> and <exe>/../lib
// that holds libtammigplugin.so, or the first candidate when none does (so
// that an error names where it was looked for).
std::string DefaultPluginPath();
// <exe>/../<datadir>/tammig/copyscript.ini, whether it exists or not.
std::string DefaultCopyScriptPath();

}  // namespace tammig

#endif
