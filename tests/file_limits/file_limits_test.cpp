// SPDX-License-Identifier: Apache-2.0
// Files that a 32-bit build without large-file and 64-bit time support
// would skip in silence: stat fails on a date after January 2038
// (EOVERFLOW), open on a file of 2 GiB or more. Migrated through the built
// plug-in, they are counted, copied whole and keep their dates; the byte
// count of a file over 4 GiB wraps modulo 2^32 as every byte count does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/installation_pair.h"
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"

namespace {

using tamtest::PluginHost;
using tamtest::Utc;

struct Installations {
    tamtest::InstallationPair aPair;
    std::string aSource = aPair.Old();
    std::string aTarget = aPair.New();
    std::string aCodeFile = aPair / "setup.ini";

    explicit Installations(const std::string& rScriptEntry) {
        tamtest::WriteFile(aCodeFile, "[CopyFileTask]\n" + rScriptEntry + "\n");
        tamtest::WriteFile(aTarget + "/user/tamlynerc", "");
    }
};

void SetModified(const std::string& rPath, time_t nWhen) {
    const struct timespec aTimes[2] = {{nWhen, 0}, {nWhen, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, rPath.c_str(), aTimes, 0), 0) << rPath;
}

int64_t ModifiedOf(const std::string& rPath) {
    struct stat aSt {};
    return stat(rPath.c_str(), &aSt) == 0 ? int64_t(aSt.st_mtim.tv_sec) : -1;
}

TEST(FileLimits, TimeIsSixtyFourBits) {
    static_assert(sizeof(time_t) == 8 && sizeof(off_t) == 8,
                  "build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");
}

// After 2038, after the unsigned 32-bit range (2106), and the last second
// before 2038 ends the signed range.
const std::vector<std::pair<std::string, time_t>> kDated = {
    {"last-32-bit-second.txt", Utc(2038, 1, 19, 3, 14, 7)},
    {"after-2038.txt", Utc(2040, 3, 15, 12, 0)},
    {"after-2106.txt", Utc(2110, 7, 1, 8, 30)},
};

TEST(FileLimits, FilesDatedAfter2038AreCountedCopiedAndKeepTheirDates) {
    Installations aInst("work/=user/work/");
    uint32_t nBytes = 0;
    for (const auto& [rName, nWhen] : kDated) {
        const std::string aPath = aInst.aSource + "/work/" + rName;
        tamtest::WriteFile(aPath, rName);
        SetModified(aPath, nWhen);
        nBytes += uint32_t(rName.size());
    }
    PluginHost aHost;
    EXPECT_EQ(aHost.Prepare(aInst.aSource, aInst.aTarget, aInst.aCodeFile), nBytes);
    aHost.Execute();
    for (const auto& [rName, nWhen] : kDated) {
        const std::string aCopy = aInst.aTarget + "/user/work/" + rName;
        EXPECT_EQ(tamtest::ReadFile(aCopy), rName);
        EXPECT_EQ(ModifiedOf(aCopy), int64_t(nWhen)) << rName;
    }
}

TEST(FileLimits, AnExcludedDateAfter2038LeavesThatDaysFileBehind) {
    tamtest::ScopedTimeZone aZone("UTC");
    Installations aInst("work/=user/work/||15032040; 01071970");
    for (const auto& [rName, nWhen] : kDated) {
        const std::string aPath = aInst.aSource + "/work/" + rName;
        tamtest::WriteFile(aPath, rName);
        SetModified(aPath, nWhen);
    }
    PluginHost aHost;
    EXPECT_EQ(aHost.Prepare(aInst.aSource, aInst.aTarget, aInst.aCodeFile),
              uint32_t(kDated[0].first.size() + kDated[2].first.size()));
    aHost.Execute();
    EXPECT_TRUE(tamtest::FileExists(aInst.aTarget + "/user/work/" + kDated[0].first));
    EXPECT_FALSE(tamtest::FileExists(aInst.aTarget + "/user/work/" + kDated[1].first));
    EXPECT_TRUE(tamtest::FileExists(aInst.aTarget + "/user/work/" + kDated[2].first));
}

// Marks a few bytes at the places where 32-bit offsets break: either side of
// 2^31 and 2^32, the first and the last byte. The rest stays a hole.
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kLargeSize = 4 * kGiB + (uint64_t(1) << 20) + 7;
const std::vector<uint64_t> kMarked = {0,        2 * kGiB - 1, 2 * kGiB,      4 * kGiB - 1,
                                       4 * kGiB, 4 * kGiB + 1, kLargeSize - 1};

std::string MarksOf(const std::string& rPath) {
    std::string aMarks;
    int nFd = open(rPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return "cannot open";
    for (uint64_t nOff : kMarked) {
        char c = '?';
        if (pread(nFd, &c, 1, off_t(nOff)) != 1) c = '!';
        aMarks += c;
    }
    close(nFd);
    return aMarks;
}

TEST(FileLimits, ASparseFileOverFourGiBIsCopiedWholeAndCountedModulo2To32) {
    Installations aInst("work/=user/work/");
    const std::string aPath = aInst.aSource + "/work/large.bin";
    tamtest::WriteFile(aPath, "");
    int nFd = open(aPath.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(nFd, 0);
    ASSERT_EQ(ftruncate(nFd, off_t(kLargeSize)), 0);
    char c = 'a';
    for (uint64_t nOff : kMarked) {
        ASSERT_EQ(pwrite(nFd, &c, 1, off_t(nOff)), 1);
        ++c;
    }
    close(nFd);
    const std::string aMarks = MarksOf(aPath);
    ASSERT_EQ(aMarks, "abcdefg");
    tamtest::WriteFile(aInst.aSource + "/work/small.txt", "12345");

    PluginHost aHost;
    EXPECT_EQ(aHost.Prepare(aInst.aSource, aInst.aTarget, aInst.aCodeFile),
              uint32_t(kLargeSize + 5));
    EXPECT_EQ(uint32_t(kLargeSize + 5), (uint32_t(1) << 20) + 12);
    aHost.Execute();
    const std::string aCopy = aInst.aTarget + "/user/work/large.bin";
    struct stat aSt {};
    ASSERT_EQ(stat(aCopy.c_str(), &aSt), 0);
    EXPECT_EQ(uint64_t(aSt.st_size), kLargeSize);
    EXPECT_EQ(MarksOf(aCopy), aMarks);
    EXPECT_EQ(tamtest::ReadFile(aInst.aTarget + "/user/work/small.txt"), "12345");
    // The copy's blocks go before the next build's copy needs the disk.
    unlink(aCopy.c_str());
}

}  // namespace
