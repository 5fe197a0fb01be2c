// SPDX-License-Identifier: Apache-2.0
// FileCopier when a system call fails: every call of a copy fails once, in
// turn, and the copy either stands whole at the target or is told as not
// made, with the old target as it was and nothing left beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/file_copier.h"
#include "tests/support/sys_fault.h"
#include "tests/support/test_util.h"

namespace {

using tam::os::SysCallTable;
using tamtest::FaultPoint;
using tamtest::Point;
using tamtest::TempDir;

DirEntry E(const std::string& r) {
    return DirEntry(String(r), FSYS_STYLE_HOST);
}

size_t OpenFiles() {
    return tamtest::Names("/proc/self/fd").size();
}

// What a journal needs to know of each copy: how it ended.
struct Outcome : ChangeListener {
    bool bWantsData = false;
    int nCopied = 0;
    int nNotCopied = 0;
    int nSkipped = 0;
    int nError = 0;  // of the last OnFileNotCopied
    std::string aKept;
    void OnFileCopied(const std::string&, const std::string&, uint64_t, bool,
                      const std::string&) override {
        ++nCopied;
    }
    void OnFileNotCopied(const std::string&, const std::string&, uint64_t, int nErr) override {
        ++nNotCopied;
        nError = nErr;
    }
    void OnFileSkipped(const std::string&, const std::string&, const std::string&) override {
        ++nSkipped;
    }
    bool WantsCopyData(const std::string&) override { return bWantsData; }
};

// The calls a copy makes, each failing with an errno the field can give.
const FaultPoint kCopyCalls[] = {
    Point<&SysCallTable::openat>("openat", EIO),
    Point<&SysCallTable::fstat>("fstat", EIO),
    Point<&SysCallTable::fstatat>("fstatat", EIO),
    Point<&SysCallTable::copy_file_range>("copy_file_range", EIO),
    Point<&SysCallTable::read>("read", EIO),
    Point<&SysCallTable::write>("write", ENOSPC),
    Point<&SysCallTable::fchmod>("fchmod", EPERM),
    Point<&SysCallTable::futimens>("futimens", EPERM),
    Point<&SysCallTable::linkat>("linkat", ENOSPC),
    Point<&SysCallTable::renameat>("renameat", EIO),
    Point<&SysCallTable::close>("close", EIO),
};

struct Shape {
    const char* pName;
    bool bReplacing;  // a file stands at the target
    bool bWantsData;  // the listener has the bytes (read and write, not the kernel's copy)
};

const Shape kShapes[] = {
    {"new target", false, false},
    {"replacing", true, false},
    {"new target, bytes told", false, true},
    {"replacing, bytes told", true, true},
};

constexpr char kOld[] = "the old target, which must survive any failed copy";
constexpr char kNew[] = "the new content";

// Runs every shape of copy with each call failing once in turn, each run in
// a directory of its own below rRoot. With bAllCalled, every call of the
// table is one that some shape makes.
void SweepCopies(const std::string& rRoot, bool bAllCalled) {
    uint32_t nRun = 0;
    for (const FaultPoint& rPoint : kCopyCalls) {
        bool bHit = false;
        for (const Shape& rShape : kShapes) {
            for (uint32_t nNth = 1;; ++nNth) {
                SCOPED_TRACE(std::string(rPoint.pName) + " #" + std::to_string(nNth) + ", " +
                             rShape.pName);
                const std::string aDir = rRoot + "/" + std::to_string(++nRun);
                ASSERT_EQ(mkdir(aDir.c_str(), 0755), 0);
                const std::string aFrom = aDir + "/src", aToDir = aDir + "/to";
                const std::string aTo = aToDir + "/dst";
                ASSERT_EQ(mkdir(aToDir.c_str(), 0755), 0);
                // A mode the umask takes bits from: the copy's mode is set.
                tamtest::WriteFile(aFrom, kNew, 0666);
                if (rShape.bReplacing) tamtest::WriteFile(aTo, kOld, 0644);
                Outcome aOutcome;
                aOutcome.bWantsData = rShape.bWantsData;
                SetChangeListener(&aOutcome);
                const size_t nOpen = OpenFiles();
                FSysError nErr = FSYS_ERR_OK;
                const bool bFailed = rPoint.Run(nNth, [&] {
                    FileCopier aCopier(E(aFrom), E(aTo));
                    nErr = aCopier.Execute(0);
                });
                SetChangeListener(nullptr);
                EXPECT_EQ(OpenFiles(), nOpen);
                // Nothing beside the target: no temporary left behind.
                const std::set<std::string> aLeft = tamtest::Names(aToDir);
                if (nErr == FSYS_ERR_OK) {
                    EXPECT_EQ(tamtest::ReadFile(aTo), kNew);
                    EXPECT_EQ(aOutcome.nCopied, 1);
                    EXPECT_EQ(aOutcome.nNotCopied + aOutcome.nSkipped, 0);
                    EXPECT_EQ(aLeft, std::set<std::string>{"dst"});
                } else {
                    EXPECT_EQ(aOutcome.nCopied, 0);
                    EXPECT_EQ(aOutcome.nNotCopied, 1);
                    EXPECT_EQ(aOutcome.nError, nErr);
                    if (rShape.bReplacing) {
                        EXPECT_EQ(tamtest::ReadFile(aTo), kOld);
                        EXPECT_EQ(aLeft, std::set<std::string>{"dst"});
                    } else {
                        EXPECT_TRUE(aLeft.empty());
                    }
                }
                EXPECT_EQ(tamtest::ReadFile(aFrom), kNew);
                if (!bFailed) break;
                bHit = true;
                ASSERT_LT(nNth, 200u) << "the sweep does not end";
            }
        }
        if (bAllCalled) {
            EXPECT_TRUE(bHit) << rPoint.pName;
        }
    }
}

class FileCopierFaultTest : public ::testing::Test {
protected:
    void SetUp() override { nUmask = umask(022); }
    void TearDown() override {
        SetChangeListener(nullptr);
        umask(nUmask);
    }
    TempDir aTmp;
    mode_t nUmask = 0;
};

TEST_F(FileCopierFaultTest, EveryFailingCallLeavesTheOldTargetOrTheWholeCopy) {
    SweepCopies(aTmp.Path(), true);
}

// A file system without unnamed files: the copy goes by way of a named
// temporary, which a failure must take away again. The copier remembers for
// good that unnamed files failed, so this runs in a process of its own.
TEST_F(FileCopierFaultTest, TheSameWithNamedTemporaries) {
    const int nResult = tamtest::RunInChild([&] {
        tamtest::WriteFile(aTmp / "first", "x");
        {
            // The third open of a copy is its unnamed file's.
            tamtest::SysFault<&SysCallTable::openat> aNoUnnamed(EOPNOTSUPP, 3);
            FileCopier aCopier(E(aTmp / "first"), E(aTmp / "first-copy"));
            if (aCopier.Execute(0) != FSYS_ERR_OK || aNoUnnamed.Failed() != 1) return 2;
        }
        SweepCopies(aTmp.Path(), false);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(nResult, 0);
}

// The two failures a journal must see told right: the rename of a copy
// that replaces a file, and a close that reports a write error of the file
// system. Both leave the old file, and are told as not copied.
TEST_F(FileCopierFaultTest, AFailedRenameOrCloseIsToldAsNotCopied) {
    struct Case {
        const char* pName;
        FaultPoint aPoint;
        uint32_t nNth;  // the call that is the copy's own
    };
    const Case aCases[] = {
        {"rename", Point<&SysCallTable::renameat>("renameat", EIO), 1},
        {"rename, disk full", Point<&SysCallTable::renameat>("renameat", ENOSPC), 1},
        // The source's, the directory's and then the copy's own.
        {"close", Point<&SysCallTable::close>("close", EIO), 2},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pName);
        tamtest::WriteFile(aTmp / "src", kNew);
        tamtest::WriteFile(aTmp / "dst", kOld);
        Outcome aOutcome;
        SetChangeListener(&aOutcome);
        FSysError nErr = FSYS_ERR_OK;
        EXPECT_TRUE(c.aPoint.Run(c.nNth, [&] {
            FileCopier aCopier(E(aTmp / "src"), E(aTmp / "dst"));
            nErr = aCopier.Execute(0);
        }));
        SetChangeListener(nullptr);
        EXPECT_EQ(nErr, c.aPoint.nErr);
        EXPECT_EQ(tamtest::ReadFile(aTmp / "dst"), kOld);
        EXPECT_EQ(aOutcome.nNotCopied, 1);
        EXPECT_EQ(aOutcome.nError, c.aPoint.nErr);
        EXPECT_EQ(aOutcome.nCopied, 0);
        EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "dst"}));
    }
}

}  // namespace
