// SPDX-License-Identifier: Apache-2.0
// A held root's looks below it: a directory held from one look to the next
// still answers for its path when it is removed and made anew, and no link
// on the way is followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cli/core/held_root.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tammig;
namespace fs = std::filesystem;

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(HeldRoot, LstatFollowsTheDirectoryAsItIsNow) {
    tamtest::TempDir dir;
    fs::create_directories(dir / "work/letters");
    tamtest::WriteFile(dir / "work/letters/a.txt", "a");
    tamtest::WriteFile(dir / "work/letters/b.txt", "b");
    HeldRoot root(dir.Path());
    ASSERT_TRUE(root.held());
    struct stat st {};
    ASSERT_EQ(root.Lstat("work/letters/a.txt", st), 0);
    EXPECT_EQ(st.st_ino, InodeOf(dir / "work/letters/a.txt"));

    // The directory held for the look before is removed and made anew,
    // with another file of the same name: that one is found.
    fs::remove_all(dir / "work/letters");
    fs::create_directories(dir / "work/letters");
    tamtest::WriteFile(dir / "work/letters/b.txt", "new b");
    ASSERT_EQ(root.Lstat("work/letters/b.txt", st), 0);
    EXPECT_EQ(st.st_ino, InodeOf(dir / "work/letters/b.txt"));
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(root.Lstat("work/letters/a.txt", st), ENOENT);

    // Removed and not made again: nothing there.
    fs::remove_all(dir / "work/letters");
    EXPECT_EQ(root.Lstat("work/letters/b.txt", st), ENOENT);

    // Made again as a link to a directory that holds the name: the link is
    // not followed.
    fs::create_directories(dir / "elsewhere");
    tamtest::WriteFile(dir / "elsewhere/b.txt", "outside");
    fs::create_directory_symlink(dir / "elsewhere", dir / "work/letters");
    const int through_link = root.Lstat("work/letters/b.txt", st);
    EXPECT_TRUE(through_link == ELOOP || through_link == ENOTDIR) << through_link;
    // The link itself is looked at, not followed.
    ASSERT_EQ(root.Lstat("work/letters", st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(root.Lstat("work/../elsewhere/b.txt", st), EINVAL);
}

}  // namespace
