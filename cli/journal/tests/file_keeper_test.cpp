// SPDX-License-Identifier: Apache-2.0
// Keeping the files a migration replaces: the very file, or an exact copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/journal/file_keeper.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tammig;

TEST(FileKeeper, KeepsTheVeryFileOrAnExactCopy) {
    tamtest::TempDir dir;
    tamtest::WriteFile(dir / "file", "content");
    ASSERT_EQ(chmod((dir / "file").c_str(), 0640), 0);
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    fs::create_directory(dir / "dir");
    FileKeeper keeper(dir / "kept");
    const std::string kept_file = keeper.Keep(dir / "file");
    const std::string kept_link = keeper.Keep(dir / "link");
    EXPECT_EQ(keeper.Keep(dir / "dir"), "");
    EXPECT_EQ(keeper.Keep(dir / "missing"), "");
    EXPECT_EQ(keeper.failures(), 2u);
    struct stat a {
    }, b{};
    ASSERT_EQ(lstat((dir / "file").c_str(), &a), 0);
    ASSERT_EQ(lstat(kept_file.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);  // a hard link
    ASSERT_EQ(lstat(kept_link.c_str(), &b), 0);
    EXPECT_TRUE(S_ISLNK(b.st_mode));  // the link itself, not what it points to
    ASSERT_EQ(stat((dir / "kept").c_str(), &b), 0);
    EXPECT_EQ(b.st_mode & 0777, 0700u);

    // Where no link can be made, a copy: content, mode and times.
    ASSERT_TRUE(CopyEntry(dir / "file", dir / "copy"));
    ASSERT_EQ(lstat((dir / "copy").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(tamtest::ReadFile(dir / "copy"), "content");
    EXPECT_EQ(b.st_mode & 07777, 0640u);
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
    ASSERT_TRUE(CopyEntry(dir / "link", dir / "link-copy"));
    EXPECT_EQ(fs::read_symlink(dir / "link-copy"), "file");
    EXPECT_FALSE(CopyEntry(dir / "file", dir / "copy"));  // never over something
    EXPECT_FALSE(CopyEntry(dir / "dir", dir / "dir-copy"));
    EXPECT_FALSE(fs::exists(dir / "dir-copy"));
    keeper.Discard(kept_file);
    EXPECT_FALSE(fs::exists(kept_file));
}

// A file on another file system cannot be linked into the kept folder: it
// is copied there instead.
TEST(FileKeeper, CopiesAcrossFileSystems) {
    tamtest::TempDir dir;
    char other[] = "/dev/shm/tammig-keep-XXXXXX";
    if (!mkdtemp(other)) GTEST_SKIP() << "no /dev/shm";
    const std::string file = std::string(other) + "/file";
    tamtest::WriteFile(file, "elsewhere");
    struct stat a {
    }, b{};
    bool apart = stat(other, &a) == 0 && stat(dir.Path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
    FileKeeper keeper(dir / "kept");
    const std::string kept = apart ? keeper.Keep(file) : std::string();
    fs::remove_all(other);
    if (!apart) GTEST_SKIP() << "/dev/shm is on the same file system";
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(tamtest::ReadFile(kept), "elsewhere");
    EXPECT_EQ(keeper.failures(), 0u);
}

}  // namespace
