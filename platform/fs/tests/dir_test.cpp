// SPDX-License-Identifier: Apache-2.0
#include "platform/dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dir_entry.h"
#include "platform/file_stat.h"
#include "tests/support/test_util.h"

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
        for (const char* p : {"b", "a", "B", "_", "\xC3\xA9", ".x", "a0"})
            tamtest::WriteFile(aTmp / p, p);
        for (const char* p : {"d", "C"}) ASSERT_EQ(mkdir((aTmp / p).c_str(), 0755), 0);
        tamtest::WriteFile(aTmp / "d/inner", "x");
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
        ASSERT_LT(rPath.size(), sizeof aAddr.sun_path);
        std::memcpy(aAddr.sun_path, rPath.c_str(), rPath.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&aAddr), sizeof aAddr), 0);
        close(fd);
    }

    TempDir aTmp;
};

TEST_F(DirTest, ListsFilesAndDirectoriesInByteOrder) {
    using V = std::vector<std::string>;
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

// Links to directories are listed only when asked for, with a kind of
// their own; IsLink tells a link to a file from the file.
TEST_F(DirTest, LinksToDirectoriesOnlyWhenAskedFor) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Listed(aTmp.Path(), FSYS_KIND_DIRLINK), V{"link-dir"});
    EXPECT_EQ(Listed(aTmp.Path(), FSYS_KIND_DIR | FSYS_KIND_DIRLINK), (V{"C", "d", "link-dir"}));
    Dir aDir(E(aTmp.Path()), FSYS_KIND_ALL | FSYS_KIND_DIRLINK);
    for (uint32_t i = 0; i < aDir.Count(); ++i) {
        const std::string aName = aDir[i].GetName().ToStd();
        EXPECT_EQ(aDir.IsLink(i), aName.rfind("link-", 0) == 0) << aName;
        EXPECT_EQ(aDir.GetKind(i) == FSYS_KIND_DIRLINK, aName == "link-dir") << aName;
    }
}

// What is neither a file nor a directory is listed only when asked for,
// each with what it is; a link that leads nowhere never is.
TEST_F(DirTest, EverythingElseWhenAskedForWithWhatItIs) {
    ASSERT_EQ(symlink("loop", (aTmp / "loop").c_str()), 0);
    using V = std::vector<std::string>;
    EXPECT_EQ(Listed(aTmp.Path(), FSYS_KIND_OTHER), (V{"fifo", "link-fifo", "loop", "sock"}));
    const Dir aDir(E(aTmp.Path()), FSYS_KIND_ALL | FSYS_KIND_OTHER);
    std::vector<std::pair<std::string, std::string>> aOthers;
    for (uint32_t i = 0; i < aDir.Count(); ++i) {
        const ReadFailure aWhat = aDir.GetOther(i);
        EXPECT_EQ(aDir.GetKind(i) == FSYS_KIND_OTHER, aWhat.Failed()) << aDir[i].Text();
        if (aWhat.Failed()) aOthers.emplace_back(aDir[i].GetName().ToStd(), aWhat.aReason);
        if (aDir[i].GetName().ToStd() == "loop") {
            EXPECT_EQ(aWhat.nError, ELOOP);
        }
    }
    EXPECT_EQ(aOthers, (std::vector<std::pair<std::string, std::string>>{
                           {"fifo", "a FIFO, not a regular file"},
                           {"link-fifo", "a FIFO, not a regular file"},
                           {"loop", std::strerror(ELOOP)},
                           {"sock", "a socket, not a regular file"}}));
    EXPECT_EQ(aDir.GetError(), 0);
}

// A listing knows the directory it opened, and the chain of directories
// above it as found from that directory, whatever path led there.
TEST_F(DirTest, IdentityAndAncestryOfTheOpenedDirectory) {
    struct stat aD {
    }, aTop{};
    ASSERT_EQ(stat((aTmp / "d").c_str(), &aD), 0);
    ASSERT_EQ(stat(aTmp.Path().c_str(), &aTop), 0);
    const DirIdentity aDId{aD.st_dev, aD.st_ino}, aTopId{aTop.st_dev, aTop.st_ino};
    for (const char* pPath : {"d", "link-dir"}) {
        const Dir aDir(E(aTmp / pPath), FSYS_KIND_ALL);
        DirIdentity aId;
        ASSERT_TRUE(aDir.GetIdentity(aId)) << pPath;
        EXPECT_EQ(aId, aDId) << pPath;
        const std::vector<DirIdentity> aChain = aDir.Ancestry();
        ASSERT_GE(aChain.size(), 3u) << pPath;
        EXPECT_EQ(aChain[0], aDId) << pPath;
        EXPECT_EQ(aChain[1], aTopId) << pPath;
        struct stat aRoot {};
        ASSERT_EQ(stat("/", &aRoot), 0);
        EXPECT_EQ(aChain.back(), (DirIdentity{aRoot.st_dev, aRoot.st_ino})) << pPath;
        EXPECT_EQ(Dir::Ancestry(E(aTmp / pPath)), aChain) << pPath;
    }
    DirIdentity aNone;
    EXPECT_FALSE(Dir(E(aTmp / "missing"), FSYS_KIND_ALL).GetIdentity(aNone));
    EXPECT_TRUE(Dir(E(aTmp / "missing"), FSYS_KIND_ALL).Ancestry().empty());
    EXPECT_TRUE(Dir::Ancestry(E(aTmp / "a")).empty());  // a file
}

TEST_F(DirTest, WhatCannotBeListedListsNothing) {
    EXPECT_EQ(Dir(E(aTmp / "missing"), FSYS_KIND_ALL).Count(), 0u);
    EXPECT_EQ(Dir(E(aTmp / "missing"), FSYS_KIND_ALL).GetError(), ENOENT);
    EXPECT_EQ(Dir(E(aTmp / "a"), FSYS_KIND_ALL).Count(), 0u);  // a file
    EXPECT_EQ(Dir(E(aTmp / "a"), FSYS_KIND_ALL).GetError(), ENOTDIR);
    // Through a link to a directory, a directory named directly is listed.
    EXPECT_EQ(Listed(aTmp / "link-dir", FSYS_KIND_ALL), std::vector<std::string>{"inner"});

    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((aTmp / "d").c_str(), 0), 0);
    int nResult = tamtest::RunUnprivileged(aTmp.Path(), [&]() {
        if (Dir(E(aTmp.Path()), FSYS_KIND_ALL).Count() != 10) return 1;
        // Why it lists nothing, for a walk to tell.
        if (Dir(E(aTmp / "d"), FSYS_KIND_ALL).GetError() != EACCES) return 3;
        return Dir(E(aTmp / "d"), FSYS_KIND_ALL).Count() == 0 ? 0 : 2;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
}

size_t OpenFiles() {
    return tamtest::Names("/proc/self/fd").size();
}

// A directory's change time must lie in the past for a listing of it to be
// used again: the tests of that wait until it does.
void LetTimePass() {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

// Entries of the directory listed last are looked up relative to it; these
// make sure that no other path is.
TEST(DirAnchorTest, EntriesOfOtherDirectoriesAreNotTakenFromTheListing) {
    TempDir aTmp;
    for (const char* p : {"a", "ab", "a/sub", "b"}) ASSERT_EQ(mkdir((aTmp / p).c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "a/f", "1");
    tamtest::WriteFile(aTmp / "ab/f", "22");
    tamtest::WriteFile(aTmp / "a/sub/f", "333");
    tamtest::WriteFile(aTmp / "b/f", "4444");
    tamtest::WriteFile(aTmp / "f", "55555");
    tamtest::WriteFile(aTmp / "axf", "666666");

    const Dir aListing(E(aTmp / "a"), FSYS_KIND_ALL);
    ASSERT_EQ(aListing.Count(), 2u);
    EXPECT_EQ(FileStat(aListing[0]).GetSize(), 1u);          // a/f
    EXPECT_EQ(FileStat(E(aTmp / "ab/f")).GetSize(), 2u);     // its name starts alike
    EXPECT_EQ(FileStat(E(aTmp / "a/sub/f")).GetSize(), 3u);  // below it
    EXPECT_EQ(FileStat(E(aTmp / "b/f")).GetSize(), 4u);      // beside it
    EXPECT_EQ(FileStat(E(aTmp / "f")).GetSize(), 5u);        // above it
    EXPECT_EQ(FileStat(E(aTmp / "axf")).GetSize(), 6u);      // "a", a letter, "f"
    EXPECT_EQ(FileStat(E(aTmp / "a/missing")).GetError(), FSysError(ENOENT));
    EXPECT_TRUE(E(aTmp / "b/f").Exists());
    EXPECT_FALSE(E(aTmp / "b/g").Exists());
    // A relative path is never taken for one in the listed directory.
    ASSERT_EQ(chdir((aTmp / "b").c_str()), 0);
    EXPECT_EQ(FileStat(E("f")).GetSize(), 4u);
    ASSERT_EQ(chdir("/"), 0);
}

TEST(DirAnchorTest, TheListedDirectoryIsTheOneItsEntriesComeFrom) {
    TempDir aTmp;
    ASSERT_EQ(mkdir((aTmp / "d").c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "d/f", "listed");
    const Dir aListing(E(aTmp / "d"), FSYS_KIND_ALL);
    ASSERT_EQ(aListing.Count(), 1u);
    // Moved away and replaced after the listing: the listed entry is asked.
    ASSERT_EQ(rename((aTmp / "d").c_str(), (aTmp / "moved").c_str()), 0);
    ASSERT_EQ(mkdir((aTmp / "d").c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "d/f", "the new one");
    EXPECT_EQ(FileStat(aListing[0]).GetSize(), 6u);
}

TEST(DirAnchorTest, ADirectoryRemovedThroughTheRuntimeIsNotAskedAgain) {
    TempDir aTmp;
    ASSERT_EQ(mkdir((aTmp / "d").c_str(), 0755), 0);
    {
        const Dir aListing(E(aTmp / "d"), FSYS_KIND_ALL);
        EXPECT_EQ(aListing.Count(), 0u);
        EXPECT_EQ(E(aTmp / "d").Kill(), FSYS_ERR_OK);
        // The same name, another directory.
        ASSERT_EQ(mkdir((aTmp / "d").c_str(), 0755), 0);
        tamtest::WriteFile(aTmp / "d/f", "new");
        EXPECT_EQ(FileStat(E(aTmp / "d/f")).GetSize(), 3u);
        EXPECT_EQ(Dir(E(aTmp / "d"), FSYS_KIND_ALL).Count(), 1u);
    }
}

TEST(DirAnchorTest, NoDescriptorOutlivesTheListings) {
    TempDir aTmp;
    std::string aPath = aTmp.Path();
    for (int i = 0; i < 40; ++i) {
        aPath += "/d";
        ASSERT_EQ(mkdir(aPath.c_str(), 0755), 0);
        tamtest::WriteFile(aPath + "/f", "x");
    }
    const size_t nOpen = OpenFiles();
    {
        // Nested listings, as a walk makes them: the innermost 16 are held.
        std::vector<std::unique_ptr<Dir>> aStack;
        DirEntry aDir = E(aTmp.Path());
        for (int i = 0; i < 40; ++i) {
            aStack.push_back(std::make_unique<Dir>(aDir, FSYS_KIND_ALL));
            EXPECT_EQ(FileStat(aDir + DirEntry("f")).GetError(), i == 0 ? FSysError(ENOENT) : 0u);
            EXPECT_LE(OpenFiles(), nOpen + 16);
            aDir += DirEntry("d");
        }
    }
    EXPECT_EQ(OpenFiles(), nOpen);
    // A listing that cannot be made keeps nothing open either.
    { const Dir aMissing(E(aTmp / "missing"), FSYS_KIND_ALL); }
    EXPECT_EQ(OpenFiles(), nOpen);
}

TEST(DirAnchorTest, ListingAgainSeesWhatChanged) {
    TempDir aTmp;
    const std::string aDir = aTmp / "d";
    ASSERT_EQ(mkdir(aDir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((aTmp / "elsewhere").c_str(), 0755), 0);
    tamtest::WriteFile(aDir + "/a", "x");
    tamtest::WriteFile(aTmp / "elsewhere/target", "x");
    ASSERT_EQ(symlink("../elsewhere/target", (aDir + "/link").c_str()), 0);
    LetTimePass();

    const Dir aFirst(E(aDir), FSYS_KIND_ALL);
    ASSERT_EQ(aFirst.Count(), 2u);
    {
        // Nothing changed: the same listing.
        const Dir aAgain(E(aDir), FSYS_KIND_FILE);
        EXPECT_EQ(aAgain.Count(), 2u);
    }
    // What a link points to changes without its directory changing: a link
    // to a file became a link to a directory, which is not listed.
    ASSERT_EQ(unlink((aTmp / "elsewhere/target").c_str()), 0);
    ASSERT_EQ(mkdir((aTmp / "elsewhere/target").c_str(), 0755), 0);
    {
        const Dir aAgain(E(aDir), FSYS_KIND_ALL);
        ASSERT_EQ(aAgain.Count(), 1u);
        EXPECT_EQ(aAgain[0], E(aDir + "/a"));
    }
    // A file added, one removed: the directory changed, and is read again.
    tamtest::WriteFile(aDir + "/b", "x");
    ASSERT_EQ(unlink((aDir + "/a").c_str()), 0);
    {
        const Dir aAgain(E(aDir), FSYS_KIND_ALL);
        ASSERT_EQ(aAgain.Count(), 1u);
        EXPECT_EQ(aAgain[0], E(aDir + "/b"));
    }
    // A change at once after a reading that may be used again, within the
    // same tick of the clock.
    for (int i = 0; i < 3; ++i) {
        LetTimePass();
        const Dir aBefore(E(aDir), FSYS_KIND_ALL);
        const std::string aName = aDir + "/n" + std::to_string(i);
        tamtest::WriteFile(aName, "x");
        const Dir aAfter(E(aDir), FSYS_KIND_ALL);
        EXPECT_EQ(aAfter.Count(), aBefore.Count() + 1) << i;
    }
}

TEST(DirAnchorTest, ListedDirectoryAnswersCaseSensitivityAsAnyOther) {
    TempDir aTmp;
    for (const char* p : {"one", "two"}) ASSERT_EQ(mkdir((aTmp / p).c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "one/Name.txt", "x");
    tamtest::WriteFile(aTmp / "two/Name.txt", "x");
    const bool bUnlisted = E(aTmp / "one").IsCaseSensitive();
    const Dir aListing(E(aTmp / "two"), FSYS_KIND_ALL);
    EXPECT_EQ(E(aTmp / "two").IsCaseSensitive(), bUnlisted);
}

}  // namespace
