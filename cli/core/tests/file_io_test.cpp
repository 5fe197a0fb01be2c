// SPDX-License-Identifier: Apache-2.0
// Files as wholes: a replacement is all or nothing, with the mode asked
// for and no temporary left beside it, whatever step fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/core/file_io.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tammig;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileIo, ReplaceFileIsWholeOrNothing) {
    for (Durability durability : {Durability::kNone, Durability::kSynced}) {
        tamtest::TempDir dir;
        const std::string path = dir / "record.json";
        // A new file, then one over it: each time whole, with its mode.
        ASSERT_TRUE(
            ReplaceFile(path, 0600, durability, [](int fd) { return WriteWhole(fd, "first\n"); }));
        EXPECT_EQ(tamtest::ReadFile(path), "first\n");
        EXPECT_EQ(ModeOf(path), 0600u);
        ASSERT_TRUE(
            ReplaceFile(path, 0640, durability, [](int fd) { return WriteWhole(fd, "second\n"); }));
        EXPECT_EQ(tamtest::ReadFile(path), "second\n");
        EXPECT_EQ(ModeOf(path), 0640u);
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"record.json"});

        // A writer that fails halfway leaves the old file and no temporary.
        errno = 0;
        EXPECT_FALSE(ReplaceFile(path, 0600, durability, [](int fd) {
            WriteWhole(fd, "half");
            errno = ENOSPC;
            return false;
        }));
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(tamtest::ReadFile(path), "second\n");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"record.json"});

        // A name that a directory holds cannot be replaced: the temporary goes.
        ASSERT_EQ(mkdir((dir / "taken").c_str(), 0755), 0);
        EXPECT_FALSE(ReplaceFile(dir / "taken", 0600, durability,
                                 [](int fd) { return WriteWhole(fd, "x"); }));
        EXPECT_EQ(errno, EISDIR);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"record.json", "taken"}));
    }
}

TEST(FileIo, ReplaceFileInAFolderItMayNotWrite) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    tamtest::TempDir dir;
    const std::string path = dir / "shut/record.json";
    tamtest::WriteFile(path, "kept\n");
    ASSERT_EQ(chmod((dir / "shut").c_str(), 0555), 0);
    EXPECT_FALSE(ReplaceFile(path, 0600, Durability::kSynced,
                             [](int fd) { return WriteWhole(fd, "new\n"); }));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(tamtest::ReadFile(path), "kept\n");
}

TEST(FileIo, WholeReadsAndWrites) {
    tamtest::TempDir dir;
    const std::string path = dir / "f";
    EXPECT_FALSE(Exists(path));
    int error = 0;
    EXPECT_EQ(ReadWholeFile(path, error), "");
    EXPECT_EQ(error, ENOENT);
    const std::string big(300000, 'x');
    ASSERT_TRUE(ReplaceFile(path, 0644, Durability::kNone,
                            [&](int fd) { return WriteWhole(fd, big) && WriteAt(fd, "head", 0); }));
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ReadWholeFile(path, error), "head" + big.substr(4));
    EXPECT_EQ(error, 0);
    // A dangling link is there, as a name.
    ASSERT_EQ(symlink("nowhere", (dir / "link").c_str()), 0);
    EXPECT_TRUE(Exists(dir / "link"));
}

}  // namespace
