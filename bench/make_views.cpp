// SPDX-License-Identifier: Apache-2.0
// make_views: an old installation that holds only content views, for the
// views benchmark:
//
//   make_views DIR VIEWS CACHES
//
// DIR/views/view-NNNNN.scv are VIEWS view files, listed in
// DIR/config/rootstg.scs. They show folders on CACHES servers, five or so to
// a server, and every server has its cache file: mail servers' in DIR/store,
// FTP servers' in DIR/config, beside config/httpcache.scs. Prints the
// number of views and of cache files written.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "cli/sample/cache_file_name.h"
#include "cli/sample/storage_files.h"

namespace {

// Sample content of a cache file, some KiB, different for each.
std::string CacheContent(unsigned nServer) {
    std::string aText = "cache of server " + std::to_string(nServer) + "\n";
    const size_t nSize = 2048 + (nServer * 7919u) % (30 * 1024);
    while (aText.size() < nSize) aText += "message header line, folder index entry; ";
    aText.resize(nSize);
    return aText;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_views DIR VIEWS CACHES\n");
        return 2;
    }
    const std::string aDir = argv[1];
    const unsigned nViews = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    const unsigned nServers = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    if (nServers == 0 || nViews < nServers) {
        std::fprintf(stderr, "make_views: need at least one view for each cache file\n");
        return 2;
    }
    for (const char* p : {"", "/views", "/config", "/store"}) mkdir((aDir + p).c_str(), 0755);
    try {
        std::vector<tammig::ViewsEntry> aList;
        std::set<std::string> aCaches;
        for (unsigned k = 0; k < nViews; ++k) {
            const unsigned nServer = k % nServers;
            const unsigned nFolder = k / nServers;
            const bool bMail = nServer % 2 == 0;
            const std::string aUrl = bMail
                                         ? "imap://user" + std::to_string(nServer) + "@mail" +
                                               std::to_string(nServer) + ".example.org/folder-" +
                                               std::to_string(nFolder)
                                         : "ftp://ftp" + std::to_string(nServer) +
                                               ".example.org/pub/folder-" + std::to_string(nFolder);
            char aName[32];
            std::snprintf(aName, sizeof aName, "/views/view-%05u.scv", k + 1);
            const std::string aFile = aDir + aName;
            tammig::WriteViewFile(aFile, "Folder " + std::to_string(nFolder), aUrl);
            aList.push_back({aFile, "layout=list;sort=date;columns=" + std::to_string(3 + k % 4)});
            const std::string aCache = tammig::CacheFileName(aUrl);
            if (aCaches.insert(aCache).second)
                tammig::WriteStorageFile(aDir + (bMail ? "/store/" : "/config/") + aCache, "cache",
                                         CacheContent(nServer));
        }
        tammig::WriteStorageFile(aDir + "/config/httpcache.scs", "cache", CacheContent(nServers));
        tammig::WriteViewsList(aDir + "/config/rootstg.scs", aList);
        std::printf("%u views, %zu cache files\n", nViews, aCaches.size() + 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_views: %s\n", e.what());
        return 1;
    }
    return 0;
}
