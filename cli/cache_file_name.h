// The name of the cache file in which the content framework keeps what a
// view's URL shows: the same name the migration plug-in looks for.
#ifndef TAMMIG_CLI_CACHE_FILE_NAME_H
#define TAMMIG_CLI_CACHE_FILE_NAME_H

#include <string>

namespace tammig {

// "<user><host><port><protocol part>.scs"; empty for a URL that ends in
// "://".
std::string CacheFileName(const std::string& url);

}  // namespace tammig

#endif
