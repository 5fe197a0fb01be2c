/*
 * Tests how Dir lists a directory: which entries it keeps for a kind mask, in what order, and what
 * it gives when listing is impossible. The DirTest fixture fills a temporary directory with files,
 * directories, links, a fifo and a socket before each test. Listed turns a listing into plain
 * names in index order, so comparing its result checks order as well as content.
 */
#include "platform/dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/tests/test_util.h"

namespace {

using tamtest::TempDir;

DirEntry E(const std::string& r) {
    return DirEntry(String(r), FSYS_STYLE_HOST);
}

std::vector<std::string> Listed(const std::string& rDir, DirEntryKind nMask) {
    Dir aDir(E(rDir), nMask);
    std::vector<std::string> aNames;
    for (uint32_t i = 0; i < aDir.Count(true); ++i) aNames.push_back(aDir[i].GetName().ToStd());
    return aNames;
}

// One directory with every kind of entry that a listing may meet.
class DirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The names are picked to tell byte order from alphabetical order: "B" sorts before "_",
        // "_" before "a", and the two-byte UTF-8 name after all ASCII ones.
        for (const char* p : {"b", "a", "B", "_", "\xC3\xA9", ".x", "a0"})
            tamtest::WriteFile(aTmp / p, p);
        for (const char* p : {"d", "C"}) ASSERT_EQ(mkdir((aTmp / p).c_str(), 0755), 0);
        tamtest::WriteFile(aTmp / "d/inner", "x");
        // Link targets are relative to the directory that holds the link. They need not exist yet,
        // so link-fifo can be made before fifo.
        ASSERT_EQ(symlink("a", (aTmp / "link-file").c_str()), 0);
        ASSERT_EQ(symlink("d", (aTmp / "link-dir").c_str()), 0);
        ASSERT_EQ(symlink("gone", (aTmp / "link-dangling").c_str()), 0);
        ASSERT_EQ(symlink("fifo", (aTmp / "link-fifo").c_str()), 0);
        ASSERT_EQ(mkfifo((aTmp / "fifo").c_str(), 0644), 0);
        MakeSocket(aTmp / "sock");
    }

    static void MakeSocket(const std::string& rPath) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un aAddr{};
        aAddr.sun_family = AF_UNIX;
        // sun_path is a fixed array; a strictly smaller length leaves room for the NUL that the
        // copy below includes.
        ASSERT_LT(rPath.size(), sizeof aAddr.sun_path);
        std::memcpy(aAddr.sun_path, rPath.c_str(), rPath.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&aAddr), sizeof aAddr), 0);
        // Closing the descriptor does not remove the name that bind created, so the socket stays
        // as a directory entry.
        close(fd);
    }

    TempDir aTmp;
};

TEST_F(DirTest, ListsFilesAndDirectoriesInByteOrder) {
    using V = std::vector<std::string>;
    // Of the 15 entries made in SetUp, 10 are listed: the fifo, the socket and the links to a
    // directory, to a fifo and to nothing are left out. "inner" is missing because subdirectories
    // are not descended into.
    EXPECT_EQ(Listed(aTmp.Path(), FSYS_KIND_ALL),
              (V{".x", "B", "C", "_", "a", "a0", "b", "d", "link-file", "\xC3\xA9"}));
    EXPECT_EQ(Listed(aTmp.Path(), FSYS_KIND_DIR), (V{"C", "d"}));
    EXPECT_EQ(Listed(aTmp.Path(), FSYS_KIND_FILE),
              (V{".x", "B", "_", "a", "a0", "b", "link-file", "\xC3\xA9"}));
    EXPECT_EQ(Listed(aTmp.Path(), FSYS_KIND_NONE), V{});
}

TEST_F(DirTest, EntriesAreFullPathsWithTheirKinds) {
    Dir aDir(E(aTmp.Path()), FSYS_KIND_ALL);
    ASSERT_EQ(aDir.Count(true), 10u);
    EXPECT_EQ(aDir[0], E(aTmp / ".x"));
    EXPECT_EQ(aDir[7], E(aTmp / "d"));
    EXPECT_EQ(aDir.GetKind(7), FSYS_KIND_DIR);
    EXPECT_EQ(aDir[8], E(aTmp / "link-file"));
    EXPECT_EQ(aDir.GetKind(8), FSYS_KIND_FILE);  // a link to a file is a file
    EXPECT_EQ(aDir.GetKind(0), FSYS_KIND_FILE);
    EXPECT_EQ(aDir[10], DirEntry());  // past the end
    EXPECT_EQ(aDir.GetKind(10), FSYS_KIND_NONE);

    // A listing is taken once: later changes do not show.
    tamtest::WriteFile(aTmp / "late", "x");
    EXPECT_EQ(aDir.Count(true), 10u);
}

TEST_F(DirTest, WhatCannotBeListedListsNothing) {
    EXPECT_EQ(Dir(E(aTmp / "missing"), FSYS_KIND_ALL).Count(), 0u);
    EXPECT_EQ(Dir(E(aTmp / "a"), FSYS_KIND_ALL).Count(), 0u);  // a file
    // Through a link to a directory, a directory named directly is listed.
    EXPECT_EQ(Listed(aTmp / "link-dir", FSYS_KIND_ALL), std::vector<std::string>{"inner"});

    // The child runs without privileges and needs read and search permission here to list the
    // outer directory.
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0755), 0);
    // Mode 0 shuts out an ordinary user but not root, hence the unprivileged child.
    ASSERT_EQ(chmod((aTmp / "d").c_str(), 0), 0);
    int nResult = tamtest::RunUnprivileged(aTmp.Path(), [&]() {
        // The closed directory still counts as an entry of its parent, so 10 remain. Result 1
        // means this listing was wrong, 2 that the closed directory gave entries.
        if (Dir(E(aTmp.Path()), FSYS_KIND_ALL).Count() != 10) return 1;
        return Dir(E(aTmp / "d"), FSYS_KIND_ALL).Count() == 0 ? 0 : 2;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
}

}  // namespace
