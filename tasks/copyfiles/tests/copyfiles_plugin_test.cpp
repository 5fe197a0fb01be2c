// SPDX-License-Identifier: Apache-2.0
// The copy task inside the built plug-in, driven by a substitute host.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tasks/copyfiles/tests/copyfiles_test_util.h"
#include "tests/support/installation_pair.h"
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::string>;

// The files below rRoot as "path:size", leaving out "user/", which belongs to
// the other tasks.
Tree CopiedFiles(const std::string& rRoot) {
    Tree aFiles;
    for (const auto& rEntry : fs::recursive_directory_iterator(rRoot)) {
        std::string aRel = fs::relative(rEntry.path(), rRoot).string();
        if (rEntry.is_regular_file() && aRel.rfind("user/", 0) != 0)
            aFiles.push_back(aRel + ":" + std::to_string(rEntry.file_size()));
    }
    std::sort(aFiles.begin(), aFiles.end());
    return aFiles;
}

TEST(CopyFilesPlugin, ExecuteCalcIsTheSumOfTheSelectedFiles) {
    copytest::ScopedTimeZone aZone("UTC-1");
    tamtest::InstallationPair aTmp;
    const std::string aSrc = aTmp.Old(), aDst = aTmp.New(), aCode = aTmp / "setup.ini";
    fs::create_directories(aDst);
    const struct {
        const char* pPath;
        size_t nSize;
    } aFiles[] = {
        {"work/report.txt", 1000}, {"work/old.bak", 20000},     {"work/sub/notes.txt", 300},
        {"work/sub/feb24.txt", 4}, {"lists/a.lst", 50},         {"lists/b.lst", 6000},
        {"lists/c.txt", 70},       {"lists/sub/d.lst", 800000}, {"single.cfg", 9},
    };
    for (const auto& r : aFiles)
        tamtest::WriteFile(aSrc + "/" + r.pPath, std::string(r.nSize, 'x'));
    copytest::SetModified(aSrc + "/work/sub/feb24.txt", copytest::Utc(1999, 2, 24, 12, 0));
    tamtest::WriteFile(aCode,
                       "[Other]\n"
                       "junk/=junk/\n"
                       "[CopyFileTask]\n"
                       "work/=work/|*.bak|24021999|1\n"
                       "lists/*.lst=lists/\n"
                       "missing/=missing/\n"
                       "work/=all/\n"
                       "\"single.cfg\"=\"cfg/renamed.cfg\"\n");

    tamtest::PluginHost aHost;
    const uint32_t nExpected = (1000 + 300) + (50 + 6000) + 0 + (1000 + 20000 + 300 + 4) + 9;
    EXPECT_EQ(aHost.Prepare(aSrc, aDst, aCode), nExpected);
    EXPECT_EQ(CopiedFiles(aDst), Tree{});
    EXPECT_EQ(aHost.Execute(), 0u);
    EXPECT_EQ(CopiedFiles(aDst),
              (Tree{"all/old.bak:20000", "all/report.txt:1000", "all/sub/feb24.txt:4",
                    "all/sub/notes.txt:300", "cfg/renamed.cfg:9", "lists/a.lst:50",
                    "lists/b.lst:6000", "work/report.txt:1000", "work/sub/notes.txt:300"}));
    // The copies leave the sum as it was.
    EXPECT_EQ(aHost.Calc(), nExpected);
}

}  // namespace
