// SPDX-License-Identifier: Apache-2.0
// The migration run twice over the same pair of installations. The second
// run loses nothing, and what it changes is what the rules of each task make
// of a target that has been migrated already:
// - copied files are replaced by identical copies;
// - the user data, internet and replaced directory settings are written
//   with the values they have; a directory setting that is merged by
//   appending gets the source's paths appended once more;
// - a view is copied again under a new name beside the first copy
//   ("news_2.scs") unless its cache file is in the target already, and the
//   views list, which exists now, is left as it is, so the new copy is not
//   listed.
#include <gtest/gtest.h>

#include <string>

#include "tests/robustness/robust_support.h"

namespace {

using namespace robust;

TEST(RunningTwice, TheSecondRunLosesNothingAndAddsWhatTheRulesSay) {
    Layout aLayout;
    MakeInstallations(aLayout);
    ASSERT_EQ(DescribeStatus(MigrateInChild(aLayout)), "exited 0");
    const Tree aFirst = Snapshot(aLayout.aTarget);
    const std::string aFirstProfile = tamtest::ReadFile(aLayout.Target(kProfile));
    const Tree aSourceBefore = Snapshot(aLayout.aSource);

    ASSERT_EQ(DescribeStatus(MigrateInChild(aLayout)), "exited 0");
    const Tree aSecond = Snapshot(aLayout.aTarget);
    EXPECT_EQ(Diff(aSourceBefore, Snapshot(aLayout.aSource)), "");

    // Everything is still there, and all but the profile is as it was.
    Tree aAdded = aSecond;
    for (const auto& [rPath, rNode] : aFirst) {
        ASSERT_TRUE(aSecond.count(rPath)) << "lost: " << Printable(rPath);
        aAdded.erase(rPath);
        if (rPath != kProfile) {
            EXPECT_EQ(aSecond.at(rPath), rNode) << Printable(rPath);
        }
    }
    // Replaced by copies, not left alone: each is a new file.
    for (const char* pCopied :
         {"work/a.txt", "work/sub/b.txt", "lists/x.lst", "user/database/address/address.dbf",
          "user/database/address/address.dbt", "user/database/_address.sdb"})
        EXPECT_NE(aSecond.at(pCopied).nInode, aFirst.at(pCopied).nInode) << pCopied;
    for (const char* pKept : {kViewsList, kInboxView, kNewsView, "program/readme"})
        EXPECT_EQ(aSecond.at(pKept).nInode, aFirst.at(pKept).nInode) << pKept;

    // The one new file: the view without cache files, copied again.
    ASSERT_EQ(aAdded.size(), 1u) << Diff(aFirst, aSecond);
    EXPECT_EQ(aAdded.begin()->first, "user/views/news_2.scs");
    EXPECT_EQ(aAdded.begin()->second, aFirst.at(kNewsView));

    // The profile: only the appending setting grew, by the source's paths
    // without those inside the source installation.
    std::string aExpected = aFirstProfile;
    const std::string aLine = "Template-Path=/opt/new/template;/home/ann/tpl\n";
    const size_t nAt = aExpected.find(aLine);
    ASSERT_NE(nAt, std::string::npos) << aFirstProfile;
    aExpected.insert(nAt + aLine.size() - 1, ";/home/ann/tpl");
    EXPECT_EQ(tamtest::ReadFile(aLayout.Target(kProfile)), aExpected);
}

}  // namespace
