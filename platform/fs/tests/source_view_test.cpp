// SPDX-License-Identifier: Apache-2.0
// A what-if run predicts from what its first pass saw of the sources: the
// execution after the calculation neither reads a listed directory again
// nor looks at a source again, and follows the calculation's view when
// the disk changed in between. Outside the mode the disk answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/dir.h"
#include "platform/dir_entry.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"
#include "platform/run_switches.h"
#include "tests/support/sys_fault.h"
#include "tests/support/temp_dir.h"

namespace {

using tam::os::SysCallTable;
using tamtest::TempDir;

DirEntry E(const std::string& r) {
    return DirEntry(std::string_view(r));
}

struct Copies : ChangeListener {
    std::vector<std::string> a;
    void OnFileCopied(const std::string& rSource, const std::string&, uint64_t nBytes, bool,
                      const std::string&) override {
        a.push_back(DirEntry(std::string_view(rSource)).GetName().ToStd() + " " +
                    std::to_string(nBytes));
    }
    void OnFileSkipped(const std::string& rSource, const std::string&,
                       const std::string& rReason) override {
        a.push_back(DirEntry(std::string_view(rSource)).GetName().ToStd() + " skipped " + rReason);
    }
};

class SourceViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        tamtest::WriteFile(aTmp / "old/work/a.txt", std::string(10, 'a'));
        tamtest::WriteFile(aTmp / "old/work/b.txt", std::string(20, 'b'));
        tamtest::WriteFile(aTmp / "old/work/c.txt", std::string(30, 'c'));
        ASSERT_EQ(mkdir((aTmp / "old/work/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((aTmp / "new").c_str(), 0755), 0);
    }
    void TearDown() override {
        SetChangeListener(nullptr);
        SetWhatIfMode(false);
    }

    // The calculation: each entry listed and looked at, its size added.
    uint64_t Calculate() {
        RunInstallations aRun(aTmp / "old", aTmp / "new");
        uint64_t nTotal = 0;
        const Dir aList(E(aTmp / "old/work"), FSYS_KIND_ALL);
        for (uint32_t i = 0; i < aList.Count(); ++i) {
            const FileStat aStat(aList[i]);
            if (aStat.GetKind() == FSYS_KIND_FILE) nTotal += aStat.GetSize64();
        }
        return nTotal;
    }
    // The execution: each listed file copied into a directory the run
    // makes, as the copy walk does; the source looks it takes are counted.
    void Execute(uint32_t& rReads, uint32_t& rLooks) {
        RunInstallations aRun(aTmp / "old", aTmp / "new");
        ASSERT_TRUE(E(aTmp / "new/work").MakeDir());
        tamtest::SysFault<&SysCallTable::getdents64> aReads(0, 0);
        tamtest::SysFault<&SysCallTable::fstatat> aLooks(0, 0);
        const Dir aList(E(aTmp / "old/work"), FSYS_KIND_ALL);
        for (uint32_t i = 0; i < aList.Count(); ++i) {
            if (aList.GetKind(i) != FSYS_KIND_FILE) continue;
            const DirEntry aSource = aList[i];
            FileCopier(aSource, E(aTmp / "new/work") + DirEntry(aSource.Name())).Execute();
        }
        rReads = aReads.Calls();
        rLooks = aLooks.Calls();
    }

    TempDir aTmp;
    Copies aCopies;
};

TEST_F(SourceViewTest, TheExecutionAnswersFromWhatTheCalculationSaw) {
    ASSERT_TRUE(SetChangeListener(&aCopies));
    ASSERT_TRUE(SetWhatIfMode(true));
    EXPECT_EQ(Calculate(), 60u);
    // Between the passes the source changes: the prediction stands.
    tamtest::WriteFile(aTmp / "old/work/a.txt", std::string(100, 'a'));
    ASSERT_EQ(unlink((aTmp / "old/work/b.txt").c_str()), 0);
    uint32_t nReads = 0, nLooks = 0;
    Execute(nReads, nLooks);
    EXPECT_EQ(nReads, 0u);  // the directory is not read again
    EXPECT_EQ(nLooks, 0u);  // nor any source looked at again
    EXPECT_EQ(aCopies.a, (std::vector<std::string>{"a.txt 10", "b.txt 20", "c.txt 30"}));

    // Switched off and on, the mode starts from the disk as it is now.
    ASSERT_TRUE(SetWhatIfMode(false));
    ASSERT_TRUE(SetWhatIfMode(true));
    aCopies.a.clear();
    EXPECT_EQ(Calculate(), 130u);
    Execute(nReads, nLooks);
    EXPECT_EQ(nReads, 0u);
    EXPECT_EQ(nLooks, 0u);
    EXPECT_EQ(aCopies.a, (std::vector<std::string>{"a.txt 100", "c.txt 30"}));
}

// An ordinary run keeps nothing: each pass reads and looks for itself.
TEST_F(SourceViewTest, AnOrdinaryRunAsksTheDiskEveryTime) {
    EXPECT_EQ(Calculate(), 60u);
    tamtest::WriteFile(aTmp / "old/work/a.txt", std::string(100, 'a'));
    EXPECT_EQ(Calculate(), 150u);
    RunInstallations aRun(aTmp / "old", aTmp / "new");
    tamtest::SysFault<&SysCallTable::getdents64> aReads(0, 0);
    tamtest::SysFault<&SysCallTable::fstatat> aLooks(0, 0);
    {
        const Dir aList(E(aTmp / "old/work"), FSYS_KIND_ALL);
        for (uint32_t i = 0; i < aList.Count(); ++i) (void)FileStat(aList[i]);
    }
    EXPECT_GT(aReads.Calls(), 0u);
    EXPECT_EQ(aLooks.Calls(), 4u);
}

// A look the calculation could not take is answered as it failed; a
// directory that now is another one under the same name is read afresh.
TEST_F(SourceViewTest, AFailedLookStandsAndAnotherDirectoryIsReadAgain) {
    ASSERT_TRUE(SetWhatIfMode(true));
    {
        RunInstallations aRun(aTmp / "old", aTmp / "new");
        const Dir aList(E(aTmp / "old/work"), FSYS_KIND_ALL);
        ASSERT_EQ(aList.Count(), 4u);
        // Gone after it was listed: the look fails.
        ASSERT_EQ(unlink((aTmp / "old/work/c.txt").c_str()), 0);
        EXPECT_EQ(FileStat(aList[2]).GetError(), FSysError(ENOENT));
        EXPECT_EQ(FileStat(aList[0]).GetSize64(), 10u);
        tamtest::WriteFile(aTmp / "old/work/c.txt", "back");
    }
    {
        RunInstallations aRun(aTmp / "old", aTmp / "new");
        const Dir aList(E(aTmp / "old/work"), FSYS_KIND_ALL);
        ASSERT_EQ(aList.Count(), 4u);
        EXPECT_EQ(FileStat(aList[2]).GetError(), FSysError(ENOENT));
    }
    ASSERT_EQ(rename((aTmp / "old/work").c_str(), (aTmp / "old/was").c_str()), 0);
    tamtest::WriteFile(aTmp / "old/work/d.txt", "another directory");
    {
        RunInstallations aRun(aTmp / "old", aTmp / "new");
        const Dir aList(E(aTmp / "old/work"), FSYS_KIND_ALL);
        ASSERT_EQ(aList.Count(), 1u);
        EXPECT_EQ(FileStat(aList[0]).GetSize64(), 17u);
    }
}

}  // namespace
