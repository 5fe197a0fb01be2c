// SPDX-License-Identifier: Apache-2.0
// A full disk, made with a file-size limit in the child that runs the
// migration (SIGXFSZ ignored, so that a write beyond the limit fails with
// EFBIG as it would with ENOSPC). Whatever the limit, the run ends normally,
// every file the target installation held is still there and whole, each
// file is either as it was or as a run with room enough leaves it, and no
// temporary file is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "tests/robustness/robust_support.h"

namespace {

using namespace robust;

class FullDisk : public ::testing::TestWithParam<rlim_t> {};

TEST_P(FullDisk, EveryFileIsOldOrNewAndWhole) {
    const rlim_t nLimit = GetParam();
    Layout aLayout;
    MakeInstallations(aLayout);
    const Tree aBefore = Snapshot(aLayout.aTarget);
    std::set<std::string> aNotOutside = kBookkeeping;
    aNotOutside.insert("new");
    const Tree aOutsideBefore = Snapshot(aLayout.aRoot, aNotOutside);
    const Reference aRef = RunReference(aLayout);
    ASSERT_TRUE(aRef.aTarget.count(kViewsList) && aRef.aTarget.count(kInboxView));

    const int nStatus = MigrateInChild(aLayout, [nLimit] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit aLimit{nLimit, nLimit};
        setrlimit(RLIMIT_FSIZE, &aLimit);
    });
    ASSERT_EQ(DescribeStatus(nStatus), "exited 0");

    const Tree aAfter = Snapshot(aLayout.aTarget);
    EXPECT_EQ(Diff(aOutsideBefore, Snapshot(aLayout.aRoot, aNotOutside)), "");
    for (const auto& [rPath, rNode] : aBefore) {
        auto it = aAfter.find(rPath);
        ASSERT_NE(it, aAfter.end()) << "lost: " << Printable(rPath);
        const auto itRef = aRef.aTarget.find(rPath);
        EXPECT_TRUE(it->second == rNode ||
                    (itRef != aRef.aTarget.end() && it->second == itRef->second))
            << "neither old nor new: " << Printable(rPath);
    }
    for (const auto& [rPath, rNode] : aAfter) {
        if (aBefore.count(rPath)) continue;
        const auto itRef = aRef.aTarget.find(rPath);
        EXPECT_TRUE(itRef != aRef.aTarget.end() && itRef->second == rNode)
            << "not what a whole run writes: " << Printable(rPath);
    }
    // The profile is rewritten by three tasks, each save whole: it is the old
    // one or one that a save wrote completely.
    EXPECT_EQ(aRef.aProfileStates.count(tamtest::ReadFile(aLayout.Target(kProfile))), 1u);

    if (nLimit < kWorkFileSize) {
        EXPECT_EQ(aAfter.at("work/a.txt"), aBefore.at("work/a.txt"));
    }
    if (nLimit >= (rlim_t(1) << 30)) {
        EXPECT_EQ(Diff(aRef.aTarget, aAfter), "");
    } else {
        // Every limit here is below the size of a storage file, so the views
        // list cannot have been written; a copy that fails must not leave a
        // partial one.
        EXPECT_FALSE(aAfter.count(kViewsList));
    }
}

// No room at all; room for a few bytes, for the small files only, for every
// file but the storage files, and room enough.
INSTANTIATE_TEST_SUITE_P(Limits, FullDisk, ::testing::Values(0, 64, 1000, 8000, rlim_t(1) << 30),
                         [](const auto& rInfo) { return "Limit" + std::to_string(rInfo.param); });

}  // namespace
