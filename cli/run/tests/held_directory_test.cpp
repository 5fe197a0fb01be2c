// SPDX-License-Identifier: Apache-2.0
// HeldDirectory: a path opened one component at a time, links read and
// followed only when root's (or when asked), and who may change the
// directories on the way.
#include "cli/run/held_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cli/core/command_error.h"
#include "tests/support/temp_dir.h"

namespace {

using tammig::CommandError;
using tammig::DirectoryRole;
using tammig::HeldDirectory;
using tammig::UntrustedStep;
namespace fs = std::filesystem;

constexpr uid_t kOther = 54321;  // a user who is neither root nor the caller

const DirectoryRole kRole{"the target installation", "--target", " does not exist.\nInstall.",
                          " is not a directory.\nName one.", "no target given.\nName one."};

// The message of the CommandError that opening path throws; empty when none.
std::string Refusal(const std::string& path, bool follow = false) {
    try {
        HeldDirectory::Open(path, kRole, follow);
    } catch (const CommandError& e) {
        EXPECT_EQ(e.code(), tammig::kExitBadArguments);
        return e.what();
    }
    return {};
}

class Held : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary directory's own path, without a link, is what the
        // walk must arrive at.
        root_ = fs::canonical(tmp_.Path()).string();
        fs::create_directories(root_ + "/a/b/c");
    }
    // A link at `at` to `to`; root's own when the test runs as root and
    // root is asked for, else the caller's (or kOther's, as root).
    void Link(const std::string& to, const std::string& at, bool roots) const {
        fs::create_symlink(to, at);
        if (geteuid() == 0 && !roots) {
            ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
        }
    }
    tamtest::TempDir tmp_;
    std::string root_;
};

TEST_F(Held, APlainPathIsWalkedFromTheRoot) {
    HeldDirectory held = HeldDirectory::Open(root_ + "/a/./b//c/", kRole, false);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(held.path(), root_ + "/a/b/c");
    EXPECT_EQ(held.steps().front().path, "/");
    const fs::path walked = root_ + "/a/b/c";  // "/", then each name
    EXPECT_EQ(held.steps().size(),
              static_cast<size_t>(std::distance(walked.begin(), walked.end())));
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(held.status().st_ino, st.st_ino);
    EXPECT_EQ(HeldDirectory::Open(root_ + "/a/b/c/../../b", kRole, false).path(), root_ + "/a/b");
    EXPECT_EQ(HeldDirectory::Open("/..", kRole, false).path(), "/");
}

TEST_F(Held, ARelativePathStartsInTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(root_ + "/a");
    const std::string path = HeldDirectory::Open("b/c", kRole, false).path();
    fs::current_path(before);
    EXPECT_EQ(path, root_ + "/a/b/c");
}

TEST_F(Held, WhatIsNoDirectoryIsNamedInTheRolesWords) {
    tamtest::WriteFile(root_ + "/file", "x");
    EXPECT_EQ(Refusal(root_ + "/missing"),
              "the target installation " + root_ + "/missing does not exist.\nInstall.");
    EXPECT_EQ(Refusal(root_ + "/file"),
              "the target installation " + root_ + "/file is not a directory.\nName one.");
    EXPECT_EQ(Refusal(root_ + "/file/x"), "cannot reach the target installation " + root_ +
                                              "/file/x: Not a directory.\nCheck the path and its "
                                              "permissions.");
    EXPECT_EQ(Refusal(""), "no target given.\nName one.");
}

TEST_F(Held, AUsersLinkIsRefusedNamingItUnlessFollowed) {
    Link("a/b", root_ + "/ab", false);
    const std::string refusal = Refusal(root_ + "/ab/c");
    EXPECT_NE(refusal.find("the path of the target installation " + root_ +
                           "/ab/c goes through a symbolic link that belongs to "),
              std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find(": " + root_ + "/ab -> a/b.\n"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("--target"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("--follow-links"), std::string::npos) << refusal;
    EXPECT_EQ(HeldDirectory::Open(root_ + "/ab/c", kRole, true).path(), root_ + "/a/b/c");
    // ".." after a link is taken from where the link led.
    EXPECT_EQ(HeldDirectory::Open(root_ + "/ab/..", kRole, true).path(), root_ + "/a");
}

TEST_F(Held, RootsLinksAreFollowedRelativeAndAbsolute) {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes root's links";
    Link("../a/b", root_ + "/a/up", true);
    Link(root_ + "/a", root_ + "/abs", true);
    EXPECT_EQ(HeldDirectory::Open(root_ + "/a/up/c", kRole, false).path(), root_ + "/a/b/c");
    EXPECT_EQ(HeldDirectory::Open(root_ + "/abs/up", kRole, false).path(), root_ + "/a/b");
}

TEST_F(Held, ALinkLoopEnds) {
    Link("two", root_ + "/one", false);
    Link("one", root_ + "/two", false);
    EXPECT_NE(Refusal(root_ + "/one", true).find("Too many levels of symbolic links"),
              std::string::npos);
}

TEST_F(Held, WhoMayChangeTheDirectoriesOnTheWay) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give directories away";
    const std::string path = root_ + "/a/b/c";
    auto untrusted = [&](std::vector<uid_t> trusted) {
        return HeldDirectory::Open(path, kRole, false).FirstUntrusted(trusted);
    };
    EXPECT_FALSE(untrusted({}));
    // Another user's directory on the way.
    ASSERT_EQ(chown((root_ + "/a").c_str(), kOther, kOther), 0);
    std::optional<UntrustedStep> step = untrusted({});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->path, root_ + "/a");
    EXPECT_EQ(step->how, UntrustedStep::kOwner);
    EXPECT_EQ(step->owner, kOther);
    EXPECT_FALSE(untrusted({kOther}));
    // The installation itself is not on the way.
    ASSERT_EQ(chown((root_ + "/a").c_str(), 0, 0), 0);
    ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
    EXPECT_FALSE(untrusted({}));
    // Writable by a group, by all; sticky.
    ASSERT_EQ(chmod((root_ + "/a").c_str(), 0775), 0);
    step = untrusted({});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->how, UntrustedStep::kGroup);
    ASSERT_EQ(chmod((root_ + "/a").c_str(), 0777), 0);
    EXPECT_EQ(untrusted({})->how, UntrustedStep::kEveryone);
    ASSERT_EQ(chmod((root_ + "/a").c_str(), 01777), 0);
    EXPECT_FALSE(untrusted({}));  // b is root's
    ASSERT_EQ(chown((root_ + "/a/b").c_str(), kOther, kOther), 0);
    step = untrusted({});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->how, UntrustedStep::kEntryOwner);
    EXPECT_EQ(step->path, root_ + "/a/b");
}

TEST_F(Held, AReplacedPathIsToldAndAMissingOneIsNot) {
    const HeldDirectory held = HeldDirectory::Open(root_ + "/a/b", kRole, false);
    EXPECT_FALSE(held.Replaced());
    fs::rename(root_ + "/a/b", root_ + "/a/b.away");
    EXPECT_FALSE(held.Replaced());
    fs::create_directory(root_ + "/a/b");
    EXPECT_TRUE(held.Replaced());
}

}  // namespace
