// SPDX-License-Identifier: Apache-2.0
#include "platform/file_compare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file_copier.h"
#include "platform/run_switches.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

DirEntry E(const std::string& r) {
    return DirEntry(std::string_view(r));
}

class FileCompareTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetWhatIfMode(false);
        ClearRunInstallations();
    }
    TempDir aTmp;
};

// Only two regular files of the same bytes are the same; a link is
// followed where the run's rules allow it.
TEST_F(FileCompareTest, TwoFilesAreTheSameOnlyByteForByte) {
    const std::string aBig(200000, 'b');
    std::string aBigOther = aBig;
    aBigOther[150000] = 'c';
    tamtest::WriteFile(aTmp / "a", "the same");
    tamtest::WriteFile(aTmp / "b", "the same");
    tamtest::WriteFile(aTmp / "c", "not same");
    tamtest::WriteFile(aTmp / "short", "the sam");
    tamtest::WriteFile(aTmp / "big", aBig);
    tamtest::WriteFile(aTmp / "big2", aBig);
    tamtest::WriteFile(aTmp / "big3", aBigOther);
    tamtest::WriteFile(aTmp / "empty", "");
    tamtest::WriteFile(aTmp / "empty2", "");
    ASSERT_EQ(symlink("b", (aTmp / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((aTmp / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    struct Case {
        const char *pA, *pB;
        bool bSame;
    };
    const Case aCases[] = {
        {"a", "b", true},        {"a", "c", false},       {"a", "short", false},
        {"big", "big2", true},   {"big", "big3", false},  {"empty", "empty2", true},
        {"a", "link", true},     {"a", "missing", false}, {"missing", "missing", false},
        {"fifo", "fifo", false}, {"dir", "dir", false},   {"a", "fifo", false},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(HaveSameBytes(E(aTmp / c.pA), E(aTmp / c.pB)), c.bSame) << c.pA << " " << c.pB;
}

// Run as root, a link in the target is not read, nor one that leads out of
// the source; a link inside the source is.
TEST_F(FileCompareTest, APrivilegedRunReadsByTheRunsRules) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string s = aTmp / "old", t = aTmp / "new", o = aTmp / "outside";
    for (const std::string& r : {s, t, t + "/user", o}) ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    for (const std::string& r : {s + "/file", t + "/user/file", o + "/file"})
        tamtest::WriteFile(r, "the same");
    ASSERT_EQ(symlink((o + "/file").c_str(), (t + "/user/link").c_str()), 0);
    ASSERT_EQ(symlink((o + "/file").c_str(), (s + "/out").c_str()), 0);
    ASSERT_EQ(symlink("file", (s + "/in").c_str()), 0);
    ASSERT_EQ(symlink(o.c_str(), (t + "/user/dirlink").c_str()), 0);
    ASSERT_TRUE(SetRunInstallations(s, t));
    ASSERT_TRUE(IsPrivilegedRun());
    EXPECT_TRUE(HaveSameBytes(E(s + "/file"), E(t + "/user/file")));
    EXPECT_TRUE(HaveSameBytes(E(s + "/in"), E(t + "/user/file")));
    EXPECT_FALSE(HaveSameBytes(E(s + "/out"), E(t + "/user/file")));
    EXPECT_FALSE(HaveSameBytes(E(s + "/file"), E(t + "/user/link")));
    EXPECT_FALSE(HaveSameBytes(E(s + "/file"), E(t + "/user/dirlink/file")));
    // The host's own files, outside both, are read as the system finds them.
    EXPECT_TRUE(HaveSameBytes(E(s + "/file"), E(o + "/file")));
    ASSERT_TRUE(ClearRunInstallations());
    EXPECT_TRUE(HaveSameBytes(E(s + "/out"), E(t + "/user/link")));
}

// A file a what-if run would have written or removed is not known byte for
// byte.
TEST_F(FileCompareTest, WhatAWhatIfRunWouldHaveWrittenIsNeverTheSame) {
    tamtest::WriteFile(aTmp / "a", "the same");
    tamtest::WriteFile(aTmp / "b", "the same");
    tamtest::WriteFile(aTmp / "c", "the same");
    ASSERT_TRUE(SetWhatIfMode(true));
    EXPECT_EQ(FileCopier(E(aTmp / "a"), E(aTmp / "copy")).Execute(), FSYS_ERR_OK);
    EXPECT_EQ(E(aTmp / "c").Kill(), FSYS_ERR_OK);
    EXPECT_TRUE(HaveSameBytes(E(aTmp / "a"), E(aTmp / "b")));
    EXPECT_FALSE(HaveSameBytes(E(aTmp / "a"), E(aTmp / "copy")));
    EXPECT_FALSE(HaveSameBytes(E(aTmp / "a"), E(aTmp / "c")));
}

}  // namespace
