// SPDX-License-Identifier: Apache-2.0
#include "platform/read_failure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

// Why a file that is there cannot be read, without a FIFO ever blocking
// the look; a file that is not there is missing, not a failure of reading.
TEST(ReadFailureTest, CheckReadableFileTellsEachKind) {
    TempDir aTmp;
    tamtest::WriteFile(aTmp / "file", "x");
    // Opened the ordinary way for reading, this FIFO would block the test, as nothing here ever
    // opens it for writing.
    ASSERT_EQ(mkfifo((aTmp / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    // The link names itself, so following it ends in ELOOP, while "dangling" names a path that
    // does not exist and ends in ENOENT.
    ASSERT_EQ(symlink("loop", (aTmp / "loop").c_str()), 0);
    ASSERT_EQ(symlink("gone", (aTmp / "dangling").c_str()), 0);
    struct Row {
        const char* pName;
        bool bFailed;
        int nError;
        std::string aReason;
    };
    // A file of the wrong kind fails with nError 0 and is told by its words alone, so Failed()
    // cannot be judged from nError.
    const Row aRows[] = {
        {"file", false, 0, ""},
        {"missing", true, ENOENT, std::strerror(ENOENT)},
        {"dangling", true, ENOENT, std::strerror(ENOENT)},
        {"fifo", true, 0, "a FIFO, not a regular file"},
        {"dir", true, 0, "a directory, not a regular file"},
        {"loop", true, ELOOP, std::strerror(ELOOP)},
    };
    for (const Row& r : aRows) {
        const ReadFailure a = CheckReadableFile(DirEntry(std::string_view(aTmp / r.pName)));
        EXPECT_EQ(a.Failed(), r.bFailed) << r.pName;
        // Missing goes with ENOENT alone: the dangling link counts as missing, the link loop does
        // not.
        EXPECT_EQ(a.IsMissing(), r.nError == ENOENT) << r.pName;
        EXPECT_EQ(a.nError, r.nError) << r.pName;
        EXPECT_EQ(a.aReason, r.aReason) << r.pName;
    }

    tamtest::WriteFile(aTmp / "denied", "x", 0000);
    // The unprivileged child must get through the directory, so that EACCES can come only from the
    // file's own mode 0000.
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0755), 0);
    // Root reads a file whatever its mode, so the look is taken without privileges; the child
    // answers 0 for EACCES and 1 for anything else.
    const int nResult = tamtest::RunUnprivileged(aTmp.Path(), [&]() {
        return CheckReadableFile(DirEntry(std::string_view(aTmp / "denied"))).nError == EACCES ? 0
                                                                                               : 1;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
}

TEST(ReadFailureTest, TheFormsOfAFailure) {
    EXPECT_FALSE(ReadFailure().Failed());
    EXPECT_EQ(ReadFailure::OfError(EACCES).aReason, std::strerror(EACCES));
    EXPECT_EQ(ReadFailure::OfKind(S_IFSOCK).aReason, "a socket, not a regular file");
    EXPECT_EQ(ReadFailure::OfKind(S_IFCHR).aReason, "a character device, not a regular file");
    EXPECT_EQ(ReadFailure::OfKind(S_IFBLK).aReason, "a block device, not a regular file");
    // Words alone make a failure, with no errno behind them.
    const ReadFailure aWords = ReadFailure::Because("a link out of the source installation");
    EXPECT_TRUE(aWords.Failed());
    EXPECT_EQ(aWords.nError, 0);
}

}  // namespace
