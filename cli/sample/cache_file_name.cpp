// SPDX-License-Identifier: Apache-2.0
#include "cli/sample/cache_file_name.h"

#include "tasks/views/kelvane_view_file_impl.h"

namespace tammig {

// The plug-in's own rule, compiled into tammig from the same source, so the
// sample's names cannot drift from the ones the migration looks for.
std::string CacheFileName(const std::string& url) {
    return KelvaneViewFile_Impl::OwnURL2FileName(String(url)).ToStd();
}

}  // namespace tammig
