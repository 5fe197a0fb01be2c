// SPDX-License-Identifier: Apache-2.0
// The name of the storage file in which the content framework caches what
// a view's URL shows, in config/ and store/ of an installation. tammig
// writes sample installations with it, so it must give the very names the
// migration plug-in looks for: it is the plug-in's own rule
// (docs/storage-format.md, "Cache file names").
#ifndef TAMMIG_CLI_SAMPLE_CACHE_FILE_NAME_H
#define TAMMIG_CLI_SAMPLE_CACHE_FILE_NAME_H

#include <string>

namespace tammig {

// "<user><host><port><scheme or path part>.scs"; empty for a URL that ends
// in "://".
std::string CacheFileName(const std::string& url);

}  // namespace tammig

#endif
