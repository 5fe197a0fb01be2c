// SPDX-License-Identifier: Apache-2.0
// Parts of the installations that the migration may not read or write: a
// target directory that cannot be written, a source file that cannot be
// read, a source directory that cannot be listed, a view file that cannot be
// opened. What they hold is not transferred, and everything else is, exactly
// as a run without them transfers it.
//
// The tests run as root here, and root ignores permission bits; the child
// that migrates lowers the capabilities that let it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ostream>
#include <string>
#include <vector>

#include "tasks/copyfiles/tests/copyfiles_test_util.h"
#include "tests/robustness/robust_support.h"

namespace {

using namespace robust;

constexpr int kSkipped = 77;

struct DeniedCase {
    const char* pName;
    // Paths here may name the inbox view's cache file as "{cache}".
    std::string aPath;  // relative to the layout's root
    mode_t nMode;
    // Target paths that stay as they were (or absent); the views list, when
    // named, instead lacks the entries of the views named here.
    std::vector<std::string> aUntransferred;
    std::vector<std::string> aUnlisted;
};

void PrintTo(const DeniedCase& r, std::ostream* pOut) {
    *pOut << r.pName;
}

std::string WithCacheName(std::string aPath) {
    const size_t nAt = aPath.find("{cache}");
    if (nAt != std::string::npos) aPath.replace(nAt, 7, InboxCacheName());
    return aPath;
}

class Denied : public ::testing::TestWithParam<DeniedCase> {};

TEST_P(Denied, TheRestOfTheMigrationHappens) {
    const DeniedCase& rCase = GetParam();
    Layout aLayout;
    MakeInstallations(aLayout);
    const Reference aRef = RunReference(aLayout);
    const Tree aBefore = Snapshot(aLayout.aTarget);

    const std::string aDenied = aLayout.aRoot + "/" + WithCacheName(rCase.aPath);
    struct stat aSt {};
    ASSERT_EQ(lstat(aDenied.c_str(), &aSt), 0);
    ASSERT_EQ(chmod(aDenied.c_str(), rCase.nMode), 0);
    const int nStatus = RunInChild([&] {
        copytest::PermissionChecks aChecks;
        if (!aChecks.Active()) return kSkipped;
        Migrate(aLayout);
        return 0;
    });
    chmod(aDenied.c_str(), aSt.st_mode & 07777);
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == kSkipped)
        GTEST_SKIP() << "permission bits cannot be made to bind here";
    ASSERT_EQ(DescribeStatus(nStatus), "exited 0");

    const Tree aAfter = Snapshot(aLayout.aTarget);
    EXPECT_EQ(Temporaries(aAfter), std::vector<std::string>{});
    auto aUntransferred = [&](const std::string& rPath) {
        for (const std::string& r : rCase.aUntransferred)
            if (WithCacheName(r) == rPath) return true;
        return false;
    };
    for (const auto& [rPath, rNode] : aRef.aTarget) {
        auto it = aAfter.find(rPath);
        if (rPath == kViewsList && !rCase.aUnlisted.empty()) continue;
        if (!aUntransferred(rPath)) {
            EXPECT_TRUE(it != aAfter.end() && it->second == rNode)
                << "not transferred: " << Printable(rPath);
        } else if (aBefore.count(rPath)) {
            EXPECT_TRUE(it != aAfter.end() && it->second == aBefore.at(rPath))
                << "changed: " << Printable(rPath);
        } else {
            EXPECT_TRUE(it == aAfter.end()) << "transferred: " << Printable(rPath);
        }
    }
    for (const auto& [rPath, rNode] : aAfter)
        EXPECT_TRUE(aRef.aTarget.count(rPath) || aBefore.count(rPath))
            << "not made by a whole run: " << Printable(rPath);

    if (!rCase.aUnlisted.empty()) {
        auto aExpected = aRef.aViewsList;
        std::erase_if(aExpected, [&](const auto& rEntry) {
            for (const std::string& r : rCase.aUnlisted)
                if (rEntry.first == aLayout.Target(r)) return true;
            return false;
        });
        ASSERT_LT(aExpected.size(), aRef.aViewsList.size());
        EXPECT_EQ(ViewsListOf(aLayout.Target(kViewsList)), aExpected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Denied,
    ::testing::Values(
        DeniedCase{"TargetDirectoryNotWritable",
                   "new/work",
                   0555,
                   {"work/a.txt", "work/sub", "work/sub/b.txt"},
                   {}},
        DeniedCase{"TargetConfigDirectoryNotWritable",
                   "new/user/config",
                   0555,
                   {"user/config/{cache}", kViewsList},
                   {}},
        DeniedCase{"SourceFileNotReadable", "old/work/a.txt", 0000, {"work/a.txt"}, {}},
        DeniedCase{
            "SourceDirectoryNotListable", "old/work/sub", 0000, {"work/sub", "work/sub/b.txt"}, {}},
        // Its names can be listed, its files not opened: the copy's directory
        // is made before the copy fails.
        DeniedCase{"SourceDirectoryNotSearchable", "old/work/sub", 0444, {"work/sub/b.txt"}, {}},
        DeniedCase{"SourceViewNotReadable", "old/views/news.scs", 0000, {kNewsView}, {kNewsView}},
        DeniedCase{
            "SourceCacheFileNotReadable", "old/store/{cache}", 0000, {"user/store/{cache}"}, {}}),
    [](const auto& rInfo) { return std::string(rInfo.param.pName); });

}  // namespace
