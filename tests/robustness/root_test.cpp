// SPDX-License-Identifier: Apache-2.0
// A setup program that runs the plug-in as root, on installations that
// belong to an ordinary user: what the migration makes is the user's, and
// no link the user controls leads it anywhere else. The plug-in is loaded
// by a test host that stays root all along.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/robustness/robust_support.h"

namespace {

using namespace robust;
namespace fs = std::filesystem;
using tamtest::ReadFile;
using tamtest::WriteFile;

constexpr uid_t kUser = 12345;  // owns both installations
constexpr gid_t kGroup = 12346;
constexpr uid_t kThird = 23456;     // owns a setuid file in the old one
constexpr uid_t kReplaced = 34567;  // owns a file in the new one that is replaced

// Gives every entry below rRoot (rRoot too) to the user, links included.
void GiveAway(const std::string& rRoot) {
    ASSERT_EQ(lchown(rRoot.c_str(), kUser, kGroup), 0);
    for (const auto& r : fs::recursive_directory_iterator(rRoot))
        ASSERT_EQ(lchown(r.path().c_str(), kUser, kGroup), 0) << r.path();
}

struct Owner {
    uid_t nUid;
    gid_t nGid;
    mode_t nMode;
};

std::map<std::string, Owner> Owners(const std::string& rRoot) {
    std::map<std::string, Owner> aRes;
    for (const auto& r : fs::recursive_directory_iterator(rRoot)) {
        struct stat aSt {};
        if (lstat(r.path().c_str(), &aSt) == 0)
            aRes[fs::relative(r.path(), rRoot).string()] = {aSt.st_uid, aSt.st_gid,
                                                            aSt.st_mode & 07777};
    }
    return aRes;
}

class AsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files away";
        MakeInstallations(aLayout);
        // The user must reach the new installation to read the profile.
        ASSERT_EQ(chmod(aLayout.aRoot.c_str(), 0755), 0);
    }
    Layout aLayout;
};

TEST_F(AsRoot, WhatTheRunMakesIsTheTargetOwnersAndReplacedFilesKeepTheirs) {
    WriteFile(aLayout.Source("work/tool"), "#!/bin/sh\n");
    ASSERT_EQ(fs::remove(aLayout.Target(kProfile)), true);  // made anew by the run
    GiveAway(aLayout.aSource);
    GiveAway(aLayout.aTarget);
    ASSERT_EQ(chown(aLayout.Source("work/tool").c_str(), kThird, kThird), 0);
    ASSERT_EQ(chmod(aLayout.Source("work/tool").c_str(), 06755), 0);
    ASSERT_EQ(chown(aLayout.Target("work/a.txt").c_str(), kReplaced, kReplaced + 1), 0);
    const std::map<std::string, Owner> aBefore = Owners(aLayout.aTarget);

    ASSERT_EQ(DescribeStatus(MigrateInChild(aLayout)), "exited 0");

    const std::map<std::string, Owner> aAfter = Owners(aLayout.aTarget);
    size_t nMade = 0;
    for (const auto& [rPath, rOwner] : aAfter) {
        if (aBefore.count(rPath) || rPath == "work/a.txt") continue;
        ++nMade;
        EXPECT_EQ(rOwner.nUid, kUser) << rPath;
        EXPECT_EQ(rOwner.nGid, kGroup) << rPath;
    }
    for (const char* p : {kProfile, kViewsList, kInboxView, "work/sub", "work/sub/b.txt",
                          "lists/x.lst", "user/views"})
        EXPECT_TRUE(aAfter.count(p) && !aBefore.count(p)) << p;
    EXPECT_GE(nMade, 8u);
    EXPECT_EQ(aAfter.at("work/a.txt").nUid, kReplaced);
    EXPECT_EQ(aAfter.at("work/a.txt").nGid, kReplaced + 1);
    EXPECT_EQ(ReadFile(aLayout.Target("work/a.txt")), ReadFile(aLayout.Source("work/a.txt")));
    // The third user's setuid and setgid program is the user's now, and runs
    // as nobody else.
    EXPECT_EQ(aAfter.at("work/tool").nMode, 0755u);
    EXPECT_EQ(aAfter.at(kProfile).nMode, 0600u);

    // The user reads the new profile with the user's own rights.
    const std::string aProfile = aLayout.Target(kProfile);
    const int nRead = RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
            setresuid(kUser, kUser, kUser) != 0)
            return 2;
        return ReadFile(aProfile).find("User-Id=42") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(DescribeStatus(nRead), "exited 0");
}

TEST_F(AsRoot, LinksTheUserControlsChangeAndRevealNothingOutside) {
    const std::string aOutside = aLayout.aRoot + "/outside";
    WriteFile(aOutside + "/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    WriteFile(aOutside + "/secret", "root's secret");
    ASSERT_EQ(chmod((aOutside + "/secret").c_str(), 0600), 0);
    ASSERT_TRUE(fs::create_directory(aOutside + "/work"));
    // The target's profile and its work folder lead out of it; a source file
    // leads to a file only root may read.
    ASSERT_TRUE(fs::remove(aLayout.Target(kProfile)));
    fs::create_symlink(aOutside + "/passwd", aLayout.Target(kProfile));
    fs::remove_all(aLayout.Target("work"));
    fs::create_directory_symlink(aOutside + "/work", aLayout.Target("work"));
    fs::create_symlink(aOutside + "/secret", aLayout.Source("lists/secret.lst"));
    GiveAway(aLayout.aSource);
    GiveAway(aLayout.aTarget);
    const Tree aOutsideBefore = Snapshot(aOutside);

    ASSERT_EQ(DescribeStatus(MigrateInChild(aLayout)), "exited 0");

    EXPECT_EQ(Diff(aOutsideBefore, Snapshot(aOutside)), "");
    const Tree aAfter = Snapshot(aLayout.aTarget);
    EXPECT_EQ(aAfter.at(kProfile).cKind, 'l');
    EXPECT_EQ(aAfter.at("work").cKind, 'l');
    EXPECT_FALSE(aAfter.count("lists/secret.lst"));
    for (const auto& [rPath, rNode] : aAfter)
        EXPECT_NE(rNode.nHash, HashOf("root's secret")) << Printable(rPath);
    // The rest arrived.
    EXPECT_EQ(ReadFile(aLayout.Target("lists/x.lst")), ReadFile(aLayout.Source("lists/x.lst")));
    EXPECT_TRUE(aAfter.count(kViewsList));
}

}  // namespace
