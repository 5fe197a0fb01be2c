// SPDX-License-Identifier: Apache-2.0
// Config's save when a system call fails or memory runs out: the profile
// holds its old text or the whole new one, never anything between, nothing
// is left beside it, and the listener hears which.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>

#include "platform/change_listener.h"
#include "platform/config.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/sys_fault.h"
#include "tests/support/test_util.h"

namespace {

using tam::os::SysCallTable;
using tamtest::FaultPoint;
using tamtest::Point;
using tamtest::TempDir;

constexpr char kOld[] = "[User]\nname=old\n[Other]\nkeep=this\n";

size_t OpenFiles() {
    return tamtest::Names("/proc/self/fd").size();
}

struct Saves : ChangeListener {
    int nSaved = 0;
    int nNotSaved = 0;
    int nError = 0;
    void OnProfileSaved(const std::string&, bool, const std::string&) override { ++nSaved; }
    void OnProfileNotSaved(const std::string&, int nErr) override {
        ++nNotSaved;
        nError = nErr;
    }
};

// The changes of a save: kOld becomes kNew.
void Change(Config& r) {
    r.SetGroup(String("User"));
    r.WriteKey(String("name"), String("new"));
    r.WriteKey(String("city"), String("Graz"));
}

class ConfigFaultTest : public ::testing::Test {
protected:
    void TearDown() override { SetChangeListener(nullptr); }
    TempDir aTmp;
};

// The steps of a save, each failing with an errno the field can give.
const FaultPoint kSaveCalls[] = {
    Point<&SysCallTable::openat>("openat", EACCES),
    Point<&SysCallTable::fstatat>("fstatat", EIO),
    Point<&SysCallTable::writev>("writev", ENOSPC),
    Point<&SysCallTable::fchmod>("fchmod", EPERM),
    Point<&SysCallTable::fdatasync>("fdatasync", EIO),
    Point<&SysCallTable::close>("close", EIO),
    Point<&SysCallTable::renameat>("renameat", EIO),
};

// A profile that exists, or one that a first save made: its old text and
// the text that Change makes of it.
struct Start {
    std::string aOld, aNew;
};

Start Prepare(const std::string& rFile, bool bExisting) {
    if (bExisting) {
        tamtest::WriteFile(rFile, kOld);
    } else {
        Config aConfig{String(rFile)};
        aConfig.SetGroup(String("User"));
        aConfig.WriteKey(String("name"), String("old"));
        aConfig.SetGroup(String("Other"));
        aConfig.WriteKey(String("keep"), String("this"));
    }
    Start aStart{tamtest::TryReadFile(rFile).value_or("?"), std::string()};
    {
        Config aConfig{String(rFile)};
        Change(aConfig);
    }
    aStart.aNew = tamtest::TryReadFile(rFile).value_or("?");
    tamtest::WriteFile(rFile, aStart.aOld);
    return aStart;
}

TEST_F(ConfigFaultTest, EveryFailingCallLeavesTheOldTextOrTheNew) {
    uint32_t nRun = 0;
    for (const FaultPoint& rPoint : kSaveCalls) {
        for (bool bExisting : {true, false}) {
            bool bFailedOnce = false;
            for (uint32_t nNth = 1;; ++nNth) {
                SCOPED_TRACE(std::string(rPoint.pName) + " #" + std::to_string(nNth) +
                             (bExisting ? "" : ", made by a save"));
                const std::string aDir = aTmp / std::to_string(++nRun);
                ASSERT_EQ(mkdir(aDir.c_str(), 0755), 0);
                const std::string aFile = aDir + "/tamlynerc";
                const Start aStart = Prepare(aFile, bExisting);
                ASSERT_NE(aStart.aOld, aStart.aNew);
                Saves aSaves;
                SetChangeListener(&aSaves);
                const size_t nOpen = OpenFiles();
                bool bSaved = false;
                bool bFailed = false;
                {
                    Config aConfig{String(aFile)};
                    Change(aConfig);
                    bFailed = rPoint.Run(nNth, [&] { bSaved = aConfig.Flush(); });
                    EXPECT_EQ(OpenFiles(), nOpen);
                    EXPECT_EQ(tamtest::ReadFile(aFile), bSaved ? aStart.aNew : aStart.aOld);
                    EXPECT_EQ(aSaves.nSaved, bSaved ? 1 : 0);
                    EXPECT_EQ(aSaves.nNotSaved, bSaved ? 0 : 1);
                    if (!bSaved) {
                        EXPECT_EQ(aSaves.nError, rPoint.nErr);
                    }
                    EXPECT_EQ(tamtest::Names(aDir), std::set<std::string>{"tamlynerc"});
                    // What failed is saved by the next try.
                }
                EXPECT_EQ(tamtest::ReadFile(aFile), aStart.aNew);
                SetChangeListener(nullptr);
                bFailedOnce = bFailedOnce || !bSaved;
                if (!bFailed) break;
                ASSERT_LT(nNth, 100u) << "the sweep does not end";
            }
            EXPECT_TRUE(bFailedOnce) << rPoint.pName;
        }
    }
}

// A full disk when the text is written, and a sync that reports a lost
// write: the old profile stays, and the failure is told with its errno.
TEST_F(ConfigFaultTest, AFailedWriteOrSyncKeepsTheOldFile) {
    const FaultPoint aCases[] = {
        Point<&SysCallTable::writev>("writev", ENOSPC),
        Point<&SysCallTable::fdatasync>("fdatasync", EIO),
    };
    for (const FaultPoint& rPoint : aCases) {
        SCOPED_TRACE(rPoint.pName);
        tamtest::WriteFile(aTmp / "tamlynerc", kOld, 0640);
        Saves aSaves;
        SetChangeListener(&aSaves);
        Config aConfig{String(aTmp / "tamlynerc")};
        Change(aConfig);
        bool bSaved = true;
        EXPECT_TRUE(rPoint.Run(1, [&] { bSaved = aConfig.Flush(); }));
        EXPECT_FALSE(bSaved);
        EXPECT_EQ(tamtest::ReadFile(aTmp / "tamlynerc"), kOld);
        EXPECT_EQ(tamtest::Mode(aTmp / "tamlynerc"), 0640u);
        EXPECT_EQ(aSaves.nNotSaved, 1);
        EXPECT_EQ(aSaves.nError, rPoint.nErr);
        EXPECT_EQ(aSaves.nSaved, 0);
        EXPECT_EQ(tamtest::Names(aTmp.Path()), std::set<std::string>{"tamlynerc"});
        SetChangeListener(nullptr);
    }
}

// Memory that runs out at any allocation of a save, once or for good: the
// save fails as a full disk would, and the profile is as it was.
TEST_F(ConfigFaultTest, EveryFailingAllocationLeavesTheOldTextOrTheNew) {
    uint32_t nRun = 0;
    for (bool bLasting : {false, true}) {
        bool bFailedOnce = false;
        for (uint64_t nNth = 1;; ++nNth) {
            SCOPED_TRACE("allocation #" + std::to_string(nNth) + (bLasting ? " on" : ""));
            const std::string aDir = aTmp / std::to_string(++nRun);
            ASSERT_EQ(mkdir(aDir.c_str(), 0755), 0);
            const std::string aFile = aDir + "/tamlynerc";
            const Start aStart = Prepare(aFile, true);
            const size_t nOpen = OpenFiles();
            bool bSaved = false;
            bool bHit = false;
            {
                Config aConfig{String(aFile)};
                Change(aConfig);
                {
                    tamtest::AllocFault aFault(nNth, bLasting);
                    bSaved = aConfig.Flush();
                    bHit = aFault.Hit();
                }
                EXPECT_EQ(OpenFiles(), nOpen);
                EXPECT_EQ(tamtest::ReadFile(aFile), bSaved ? aStart.aNew : aStart.aOld);
                EXPECT_EQ(tamtest::Names(aDir), std::set<std::string>{"tamlynerc"});
            }
            // Nothing of the document was spoiled: the next save has it all.
            EXPECT_EQ(tamtest::ReadFile(aFile), aStart.aNew);
            bFailedOnce = bFailedOnce || !bSaved;
            if (!bHit) break;
            ASSERT_LT(nNth, 1000u) << "the sweep does not end";
        }
        EXPECT_TRUE(bFailedOnce);
    }
}

}  // namespace
