// SPDX-License-Identifier: Apache-2.0
// On a file system that shares extents (btrfs, XFS with reflink), a copy
// shares its data with its source: the copier moves it with
// copy_file_range, never through a buffer of its own. Checked on loop
// images made for the test, by the extents' shared flag (FIEMAP) and by the
// free space, which a copy of 8 MiB leaves nearly as it was. Needs root
// (mount), the mkfs of the file system and loop devices; skipped, with the
// reason, where the machine has none of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/file_copier.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

DirEntry E(const std::string& r) {
    return DirEntry(String(r), FSYS_STYLE_HOST);
}

bool Shell(const std::string& rCommand) {
    return std::system((rCommand + " >/dev/null 2>&1").c_str()) == 0;
}

// The extents of the file at rPath: how many, and how many of them are
// shared with another file.
struct Extents {
    unsigned nAll = 0, nShared = 0;
};

bool ExtentsOf(const std::string& rPath, Extents& r) {
    const int fd = open(rPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr unsigned kMax = 256;
    std::vector<char> aBuf(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
    auto* pMap = reinterpret_cast<fiemap*>(aBuf.data());
    pMap->fm_start = 0;
    pMap->fm_length = FIEMAP_MAX_OFFSET;
    pMap->fm_flags = FIEMAP_FLAG_SYNC;
    pMap->fm_extent_count = kMax;
    const bool bOk = ioctl(fd, FS_IOC_FIEMAP, pMap) == 0;
    close(fd);
    if (!bOk) return false;
    r.nAll = pMap->fm_mapped_extents;
    for (unsigned i = 0; i < pMap->fm_mapped_extents; ++i)
        if (pMap->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) ++r.nShared;
    return true;
}

uint64_t FreeBytes(const std::string& rPath) {
    struct statvfs aFs {};
    if (statvfs(rPath.c_str(), &aFs) != 0) return 0;
    return uint64_t(aFs.f_bavail) * aFs.f_frsize;
}

struct Shares {
    const char* pName;
    const char* pMkfs;     // the program
    const char* pOptions;  // and its options
};

class FileCopierShares : public ::testing::TestWithParam<Shares> {};

INSTANTIATE_TEST_SUITE_P(FileSystems, FileCopierShares,
                         ::testing::Values(Shares{"btrfs", "mkfs.btrfs", "-q -f"},
                                           Shares{"xfs", "mkfs.xfs", "-q -f -m reflink=1"}),
                         [](const ::testing::TestParamInfo<Shares>& r) {
                             return std::string(r.param.pName);
                         });

TEST_P(FileCopierShares, ACopyOnALoopImageSharesItsData) {
    const Shares& s = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
    if (!Shell(std::string("command -v ") + s.pMkfs))
        GTEST_SKIP() << s.pMkfs << " is not installed";
    // A mount namespace of the test's own: the image is mounted there only,
    // and goes with the process, however the test ends.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    TempDir aTmp;
    const std::string aImage = aTmp / "image", aMnt = aTmp / "mnt";
    ASSERT_EQ(mkdir(aMnt.c_str(), 0755), 0);
    {
        const int fd = open(aImage.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(320) << 20), 0);  // sparse: takes no room
        close(fd);
    }
    if (!Shell(std::string(s.pMkfs) + " " + s.pOptions + " " + aImage))
        GTEST_SKIP() << s.pMkfs << " cannot make an image here";
    if (!Shell("mount -o loop " + aImage + " " + aMnt))
        GTEST_SKIP() << "cannot mount a " << s.pName << " loop image here (no loop device?)";
    struct Unmount {
        std::string a;
        ~Unmount() { umount2(a.c_str(), MNT_DETACH); }
    } aUnmount{aMnt};

    // 8 MiB of data that does not repeat, and a file with a hole.
    std::string aData(size_t(8) << 20, '\0');
    unsigned nSeed = 11;
    for (char& c : aData) c = static_cast<char>((nSeed = nSeed * 1103515245u + 12345u) >> 16);
    tamtest::WriteFile(aMnt + "/src", aData);
    {
        const int fd = open((aMnt + "/sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, aData.data(), size_t(1) << 20, off_t(4) << 20), ssize_t(1) << 20);
        ASSERT_EQ(ftruncate(fd, off_t(9) << 20), 0);
        close(fd);
    }
    sync();
    const uint64_t nFreeBefore = FreeBytes(aMnt);

    ChangeListener aListener;  // a host's listener that asks for no bytes
    SetChangeListener(&aListener);
    for (const char* pName : {"src", "sparse"}) {
        FileCopier aCopier(E(aMnt + "/" + pName), E(aMnt + "/" + pName + ".copy"));
        EXPECT_EQ(aCopier.Execute(0), FSYS_ERR_OK) << pName;
    }
    SetChangeListener(nullptr);
    sync();

    EXPECT_EQ(tamtest::ReadFile(aMnt + "/src.copy"), aData);
    EXPECT_EQ(tamtest::ReadFile(aMnt + "/sparse.copy"), tamtest::ReadFile(aMnt + "/sparse"));
    for (const char* pName : {"src.copy", "sparse.copy"}) {
        Extents aExtents;
        ASSERT_TRUE(ExtentsOf(aMnt + "/" + pName, aExtents)) << pName;
        EXPECT_GT(aExtents.nAll, 0u) << pName;
        EXPECT_EQ(aExtents.nShared, aExtents.nAll) << pName;
    }
    // 9 MiB copied; shared, they take some metadata, far less than a copy.
    const uint64_t nFreeAfter = FreeBytes(aMnt);
    EXPECT_LT(nFreeBefore - std::min(nFreeBefore, nFreeAfter), uint64_t(1) << 20)
        << "free before " << nFreeBefore << ", after " << nFreeAfter;
    // The copy with the hole keeps it: it takes no more blocks than the source.
    struct stat aSparse {
    }, aCopy{};
    ASSERT_EQ(stat((aMnt + "/sparse").c_str(), &aSparse), 0);
    ASSERT_EQ(stat((aMnt + "/sparse.copy").c_str(), &aCopy), 0);
    EXPECT_LE(aCopy.st_blocks, aSparse.st_blocks);
}

}  // namespace
