// SPDX-License-Identifier: Apache-2.0
// The copy task on real trees: a code file in a temporary directory, a
// source and a target installation beside it.
#include "tasks/copyfiles/migration_task_copyfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/setup_migration_plugin.h"
#include "host/function_tables.h"
#include "host/si_environment.h"
#include "platform/dir_entry.h"
#include "platform/run_policy.h"
#include "platform/run_switches.h"
#include "tasks/copyfiles/tests/copyfiles_test_util.h"
#include "tests/support/installation_pair.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using copytest::Snapshot;
using copytest::Utc;
using tamtest::WriteFile;
using Tree = std::vector<std::string>;

// The hook is a free function and cannot reach the fixture, so the file name passes through this
// variable. SetUp sets it anew for each test.
String aCodeFileName;
String CodeFileName(SetupMigrationPlugin*) {
    return aCodeFileName;
}

// Gives the task the plug-in object its constructor takes; it declines every migration it is asked
// about.
class TestPlugin : public SetupMigrationPlugin {
public:
    bool SupportMigrationFor(const String&) override { return false; }
};

class CopyFilesTask : public ::testing::Test {
protected:
    void SetUp() override {
        aMigSetupFnc.pGetCodeFileName = &CodeFileName;
        aCodeFileName = String(aCode);
        aEnv.aSourceInstallDir = String(aSrc);
        aEnv.aTargetInstallDir = String(aDst);
        fs::create_directories(aSrc);
        fs::create_directories(aDst);
        SetCaseSensitiveOverride(1);
    }
    void TearDown() override {
        aMigSetupFnc.pGetCodeFileName = nullptr;
        SetCaseSensitiveOverride(-1);
    }

    // Each call replaces the whole code file, so entries from an earlier case are gone.
    void Script(const std::string& rLines) { WriteFile(aCode, "[CopyFileTask]\n" + rLines); }
    void Put(const std::string& rRel, const std::string& rContent) {
        WriteFile(aSrc + "/" + rRel, rContent);
    }
    uint32_t Calc() { return aTask.Execute(MIGEXEC_CALC, &aEnv); }
    // The result is 0 even in the tests where single files cannot be copied; a failure shows only
    // in the target tree.
    void Run() { EXPECT_EQ(aTask.Execute(MIGEXEC_EXECUTE, &aEnv), 0u); }
    Tree Target() const { return Snapshot(aDst); }
    // The root itself is made again, so each case starts from an empty but existing target
    // installation.
    void ClearTarget() {
        fs::remove_all(aDst);
        fs::create_directories(aDst);
    }

    // Every test runs an hour east of UTC, so that local and UTC dates differ
    // around midnight; and on a case-sensitive file system unless it says so.
    copytest::ScopedTimeZone aZone{"UTC-1"};
    tamtest::InstallationPair aTmp;
    const std::string aSrc = aTmp.Old();
    const std::string aDst = aTmp.New();
    const std::string aCode = aTmp / "setup.ini";
    TestPlugin aPlugin;
    MigrationTask_CopyFiles aTask{&aPlugin};
    SiEnvironment aEnv;
};

TEST_F(CopyFilesTask, TheDocumentedExample) {
    Script(
        "work/=work/|*.bak *.tmp|24021999; 25021999|1\n"
        "lists/*.lst=lists/\n");
    Put("work/report.txt", "report");
    Put("work/old.bak", "bak");
    Put("work/sub/notes.txt", "notes");
    Put("work/sub/cache.tmp", "tmp");
    Put("work/sub/deeper/plan.txt", "plan");
    Put("work/onlyjunk/x.bak", "x");
    Put("work/feb24.txt", "24");
    Put("work/feb25.txt", "25");
    Put("work/feb26.txt", "26");
    // The three dates surround the excluded days. In local time the second file is already at
    // 00:59:59 on the 26th, yet it is excluded as the 25th; the third, one second later, is the
    // first to be copied.
    copytest::SetModified(aSrc + "/work/feb24.txt", Utc(1999, 2, 24, 12, 0));
    copytest::SetModified(aSrc + "/work/feb25.txt", Utc(1999, 2, 25, 23, 59, 59));
    copytest::SetModified(aSrc + "/work/feb26.txt", Utc(1999, 2, 26, 0, 0));
    Put("lists/a.lst", "a");
    Put("lists/b.lst", "bb");
    Put("lists/c.txt", "c");
    Put("lists/sub/d.lst", "d");

    // In order: report.txt 6, notes.txt 5, plan.txt 4, feb26.txt 2, a.lst 1 and b.lst 2, which
    // makes 20. The file in lists/sub is missing from the sum because a file pattern does not
    // descend into subdirectories.
    EXPECT_EQ(Calc(), 6u + 5 + 4 + 2 + 1 + 2);
    EXPECT_EQ(Target(), Tree{});  // calculating changes nothing
    Run();
    EXPECT_EQ(Target(),
              (Tree{"lists/", "lists/a.lst=a", "lists/b.lst=bb", "work/", "work/feb26.txt=26",
                    "work/onlyjunk/", "work/report.txt=report", "work/sub/", "work/sub/deeper/",
                    "work/sub/deeper/plan.txt=plan", "work/sub/notes.txt=notes"}));
    // The copies keep the source's modification time.
    EXPECT_EQ(fs::last_write_time(aDst + "/work/feb26.txt"),
              fs::last_write_time(aSrc + "/work/feb26.txt"));
}

// One source tree, one script entry per case; the calculated size must be
// what the execution then copies.
TEST_F(CopyFilesTask, EntryForms) {
    // The sizes run from 1 to 8 so that sums can be told apart: the whole work tree is 1+2+3+4 =
    // 10, without *.bak it is 8, and without *.tmp as well it is 4. The two matching files in
    // lists give 5+6 = 11.
    Put("work/a.txt", "a");
    Put("work/b.bak", "bb");
    Put("work/sub/c.txt", "ccc");
    Put("work/sub/d.tmp", "dddd");
    Put("lists/x.lst", "xxxxx");
    Put("lists/y.lst", "yyyyyy");
    Put("lists/z.txt", "zzzzzzz");
    Put("lists/sub/w.lst", "wwwwwwww");
    // The name matches *.lst, but a directory must not be picked up by a file pattern.
    fs::create_directories(aSrc + "/lists/dir.lst");

    const Tree aWholeWork{"work/",     "work/a.txt=a",       "work/b.bak=bb",
                          "work/sub/", "work/sub/c.txt=ccc", "work/sub/d.tmp=dddd"};
    const Tree aWorkNoBak{"work/", "work/a.txt=a", "work/sub/", "work/sub/c.txt=ccc",
                          "work/sub/d.tmp=dddd"};
    // nCalc counts the bytes read from the source, not those left in the target: where two files
    // land on one name it is still 5+6 = 11, although only 6 bytes remain.
    const struct {
        const char* pLine;
        uint32_t nCalc;
        Tree aTree;
    } aCases[] = {
        {"work/=work/", 10, aWholeWork},
        {"work/=backup",
         10,
         {"backup/", "backup/a.txt=a", "backup/b.bak=bb", "backup/sub/", "backup/sub/c.txt=ccc",
          "backup/sub/d.tmp=dddd"}},
        {"work/=work/|*.bak", 8, aWorkNoBak},
        {"\"work/\"=\"work/|*.bak\"", 8, aWorkNoBak},
        {"\"\"work/=work/|*.bak\"\"\"", 8, aWorkNoBak},
        {"work/ =   work/  |  *.bak  ", 8, aWorkNoBak},
        {"work/=work/|*.bak||0|*.txt", 8, aWorkNoBak},
        {"work/=work/|*.bak  *.tmp",
         4,
         {"work/", "work/a.txt=a", "work/sub/", "work/sub/c.txt=ccc"}},
        {"/work/=work/|*.bak", 8, aWorkNoBak},  // appended below the installation all the same
        {"lists/*.lst=lists/", 11, {"lists/", "lists/x.lst=xxxxx", "lists/y.lst=yyyyyy"}},
        {"lists/x.lst=lists/b.lst", 5, {"lists/", "lists/b.lst=xxxxx"}},
        {"lists/x.lst=lists/", 5, {"lists/", "lists/x.lst=xxxxx"}},
        // Every match lands on the one file; the last in listing order stays.
        {"lists/*.lst=lists/all.lst", 11, {"lists/", "lists/all.lst=yyyyyy"}},
        {"lists/*.lst=lists/|y*", 5, {"lists/", "lists/x.lst=xxxxx"}},
        {"lists/dir.lst=lists/", 0, {}},  // a directory is not a file
        {"lists/x.lst/=x/", 0, {}},       // nor a file a directory
        {"gone/=gone/", 0, {}},
        {"gone/*.lst=lists/", 0, {}},
        {"wo\"rk/=work/", 0, {}},
        // Empty keys and destinations leave the entry out.
        {"work/=", 0, {}},
        {"work/=|*.bak", 0, {}},
        {"work/=   |*.bak", 0, {}},
        {"work/=\"\"", 0, {}},
        {"\"\"=work/", 0, {}},
        {"=work/", 0, {}},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pLine);
        // Without this, copies from the case before would still be in the tree that is compared.
        ClearTarget();
        Script(std::string(r.pLine) + "\n");
        EXPECT_EQ(Calc(), r.nCalc);
        Run();
        EXPECT_EQ(Target(), r.aTree);
    }
}

TEST_F(CopyFilesTask, ExcludedDatesAreUtcDays) {
    // Distinct sizes tell from the sum which files were selected.
    const struct {
        const char* pName;
        uint32_t nSize;
        time_t nModified;
    } aFiles[] = {
        // Shown as 00:30 local time on the 24th: for the filter it is the 23rd.
        {"late23.txt", 1, Utc(1999, 2, 23, 23, 30)},
        {"start24.txt", 2, Utc(1999, 2, 24, 0, 0)},
        // Shown as 00:59:59 local time on the 25th.
        {"end24.txt", 4, Utc(1999, 2, 24, 23, 59, 59)},
        {"start25.txt", 8, Utc(1999, 2, 25, 0, 0)},
    };
    for (const auto& r : aFiles) {
        Put("work/" + std::string(r.pName), std::string(r.nSize, '.'));
        // The time is set after the content is written, since writing would move it to the
        // present.
        copytest::SetModified(aSrc + "/work/" + r.pName, r.nModified);
    }
    // The sum names the files: excluding the 24th removes 2+4 and leaves 9, excluding the 23rd and
    // 25th removes 1+8 and leaves 6. A date with only the year or only the month changed removes
    // nothing, so day, month and year must all match.
    const struct {
        const char* pDates;
        uint32_t nCalc;
    } aCases[] = {
        {"", 15},
        {"24021999", 9},
        {"23021999;25021999", 6},
        {"23021999; 25021999", 6},
        {" 24021999 ;", 9},  // the empty piece names no day
        {"23021999;24021999;25021999", 0},
        {"24021998", 15},
        {"24031999", 15},
        {"ab021999", 15},  // day 0
        {"2402", 15},      // year 0
        {"24-02-1999", 15},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pDates);
        ClearTarget();
        Script("work/=work/||" + std::string(r.pDates) + "\n");
        EXPECT_EQ(Calc(), r.nCalc);
        Run();
        // Adding up the files that really arrived shows that calculating and executing apply the
        // dates alike.
        uint32_t nCopied = 0;
        for (const auto& rFile : aFiles)
            if (tamtest::FileExists(aDst + "/work/" + rFile.pName)) nCopied += rFile.nSize;
        EXPECT_EQ(nCopied, r.nCalc);
    }
}

// With *.bak excluded, keep.txt is the one file left to copy, so any further directory in the
// target comes from the flag alone.
TEST_F(CopyFilesTask, DirectoryCreationFlag) {
    Put("work/keep.txt", "k");
    Put("work/onlybak/x.bak", "x");
    Put("work/nested/deeper/y.bak", "y");
    fs::create_directories(aSrc + "/work/empty");
    Put("lists/a.bak", "a");

    const Tree aPlain{"work/", "work/keep.txt=k"};
    // nested/ holds no file itself, only deeper/, and is still created. empty/ is absent although
    // the flag is set.
    const Tree aAll{"work/", "work/keep.txt=k", "work/nested/", "work/nested/deeper/",
                    "work/onlybak/"};
    // The flag is read as a number and any value other than zero turns it on: "02" does, while
    // "00", "yes" and an empty field do not.
    const struct {
        const char* pFlag;
        bool bCreate;
    } aCases[] = {{"1", true}, {"02", true},   {"65535", true}, {"0", false},
                  {"", false}, {"yes", false}, {"00", false}};
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pFlag);
        ClearTarget();
        Script("work/=work/|*.bak||" + std::string(r.pFlag) + "\n");
        // Directories add nothing to the size, so the sum is 1 whatever the flag says.
        EXPECT_EQ(Calc(), 1u);
        EXPECT_EQ(Target(), Tree{});
        Run();
        // A directory that lists nothing is never created.
        EXPECT_EQ(Target(), r.bCreate ? aAll : aPlain);
    }

    // File keys do not use the flag.
    ClearTarget();
    // The only file that matches the key is excluded, so out/ must not appear in spite of the
    // flag.
    Script("lists/*.bak=out/|*.bak||1\n");
    Run();
    EXPECT_EQ(Target(), Tree{});
}

TEST_F(CopyFilesTask, FoldsNamesWhereTheFileSystemIgnoresCase) {
    Put("docs/README.TXT", "readme");
    Put("docs/Notes.Txt", "notes");
    Put("docs/other.doc", "other");
    Put("docs/Sub/Deep.TXT", "deep");

    const struct {
        int nOverride;
        const char* pLine;
        uint32_t nCalc;
        Tree aTree;
    } aCases[] = {
        // The pattern is folded, the exclusions keep their case.
        {0,
         "docs/*.TXT=docs/|NOTES.*",
         11,
         {"docs/", "docs/notes.txt=notes", "docs/readme.txt=readme"}},
        {0, "docs/*.TXT=docs/|notes.*", 6, {"docs/", "docs/readme.txt=readme"}},
        {0,
         "docs/=d/|notes.*",
         15,
         {"d/", "d/Sub/", "d/Sub/deep.txt=deep", "d/other.doc=other", "d/readme.txt=readme"}},
        {0, "docs/README.TXT=one/Read.Me", 6, {"one/", "one/Read.Me=readme"}},
        {1, "docs/*.TXT=docs/|NOTES.*", 6, {"docs/", "docs/README.TXT=readme"}},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pLine);
        SetCaseSensitiveOverride(r.nOverride);
        ClearTarget();
        Script(std::string(r.pLine) + "\n");
        EXPECT_EQ(Calc(), r.nCalc);
        Run();
        EXPECT_EQ(Target(), r.aTree);
    }
}

TEST_F(CopyFilesTask, ReplacesAnExistingTargetAlsoWhenReadOnly) {
    Put("work/a.txt", "new a");
    Put("work/b.txt", "new b");
    WriteFile(aDst + "/work/a.txt", "old a");
    WriteFile(aDst + "/work/b.txt", "old b");
    // a.txt is the read-only case, b.txt the ordinary one beside it; both must end up with the new
    // content.
    ASSERT_EQ(chmod((aDst + "/work/a.txt").c_str(), 0444), 0);
    Script("work/=work/\n");
    Run();
    EXPECT_EQ(Target(), (Tree{"work/", "work/a.txt=new a", "work/b.txt=new b"}));
}

TEST_F(CopyFilesTask, AFailedCopyLeavesTheOldTarget) {
    Put("work/a.txt", "new a");
    Put("work/b.txt", "new b");
    Put("work/c.txt", "new c");
    WriteFile(aDst + "/work/a.txt", "old a");
    WriteFile(aDst + "/work/b.txt", "old b");
    // Three cases in one run: a.txt has an unreadable source and a read-only target, b.txt an
    // unreadable source and a writable target, and c.txt can be copied. c.txt must arrive although
    // the two before it fail.
    ASSERT_EQ(chmod((aDst + "/work/a.txt").c_str(), 0444), 0);
    ASSERT_EQ(chmod((aSrc + "/work/a.txt").c_str(), 0), 0);
    ASSERT_EQ(chmod((aSrc + "/work/b.txt").c_str(), 0), 0);
    Script("work/=work/\n");
    {
        // The inner block limits the lowered capabilities to the task's own calls; the checks
        // after it run with the original ones.
        copytest::PermissionChecks aChecks;
        if (!aChecks.Active()) GTEST_SKIP() << "file permissions cannot be made to bind";
        EXPECT_EQ(Calc(), 15u);  // sizes do not need the content
        Run();
    }
    // Nothing half-written beside them either.
    EXPECT_EQ(Target(),
              (Tree{"work/", "work/a.txt=old a", "work/b.txt=old b", "work/c.txt=new c"}));
    // A copy that fails must not leave the old file with changed permissions either.
    EXPECT_EQ(copytest::Mode(aDst + "/work/a.txt"), 0444u);
}

TEST_F(CopyFilesTask, SymbolicLinks) {
    Put("work/a.txt", "a");
    Put("work/sub/b.txt", "bb");
    Put("shared/s.txt", "shared");
    Put("shared/deep/t.txt", "tt");
    WriteFile(aTmp / "outside.txt", "outside");
    WriteFile(aTmp / "outdir/secret.txt", "secret");
    fs::create_directory_symlink(".", aSrc + "/work/loop");
    fs::create_directory_symlink("..", aSrc + "/work/sub/up");
    fs::create_directory_symlink("../../work", aSrc + "/work/sub/back");
    fs::create_directory_symlink("../..", aSrc + "/work/sub/installation");
    fs::create_directory_symlink(aTmp / "outdir", aSrc + "/work/outdir");
    fs::create_symlink("../../outside.txt", aSrc + "/work/file-link");
    fs::create_symlink("../shared/s.txt", aSrc + "/work/inside-link");
    fs::create_symlink("nothing-here", aSrc + "/work/dangling");
    // Links that stay in the source installation are followed: twice to the
    // same directory, and once more from inside it, each walked once.
    fs::create_directory_symlink("../shared", aSrc + "/work/docs");
    fs::create_directory_symlink("../shared", aSrc + "/work/docs-again");
    fs::create_directory_symlink("..", aSrc + "/shared/deep/up");
    Script("work/=work/\n");

    // In a privileged run (as the plug-in sets it up for each run), a link
    // to a file outside the source installation is left out: it could hand
    // a file only root may read to the user.
    const RunInstallations aRun(aSrc, aDst);
    const bool bRoot = IsPrivilegedRun();
    const uint32_t nLinked = bRoot ? 0 : 7;
    EXPECT_EQ(Calc(), 1u + 2 + nLinked + 6 + 6 + 2);
    Run();
    // A link to a file arrives as the file's content.
    Tree aWork{"work/",
               "work/a.txt=a",
               "work/docs/",
               "work/docs/deep/",
               "work/docs/deep/t.txt=tt",
               "work/docs/s.txt=shared",
               "work/inside-link=shared",
               "work/sub/",
               "work/sub/b.txt=bb"};
    if (!bRoot) aWork.push_back("work/file-link=outside");
    std::sort(aWork.begin(), aWork.end());
    EXPECT_EQ(Target(), aWork);
    // The key itself may be a link: the setup program wrote it.
    fs::create_directory_symlink("work", aSrc + "/linked");
    ClearTarget();
    Script("linked/=via/\n");
    EXPECT_EQ(Calc(), 1u + 2 + nLinked + 6 + 6 + 2);
    Run();
    Tree aVia;
    for (const std::string& r : aWork) aVia.push_back("via" + r.substr(4));
    EXPECT_EQ(Target(), aVia);
    // Also when it leads out of the source installation, but for a
    // privileged run, which reads nothing there for the user.
    fs::create_directory_symlink(aTmp / "outdir", aSrc + "/away");
    ClearTarget();
    Script("away/=away/\naway/*.txt=away-files/\n");
    EXPECT_EQ(Calc(), bRoot ? 0u : 12u);
    Run();
    EXPECT_EQ(Target(), bRoot ? Tree{}
                              : (Tree{"away-files/", "away-files/secret.txt=secret", "away/",
                                      "away/secret.txt=secret"}));
}

TEST_F(CopyFilesTask, UnreadableSourceDirectories) {
    Put("work/open.txt", "open");
    Put("work/locked/inside.txt", "inside");
    Put("top/inside.txt", "inside");
    // The permissions are removed while the files are already in place, and before the override is
    // lowered. All directory entries carry flag 1, so a locked directory that is missing from the
    // target is missing because it could not be listed.
    ASSERT_EQ(chmod((aSrc + "/work/locked").c_str(), 0), 0);
    ASSERT_EQ(chmod((aSrc + "/top").c_str(), 0), 0);
    Script(
        "work/=work/|||1\n"
        "top/=top/|||1\n"
        "top/*.txt=top/\n");
    // Being a local object, this ends before the fixture's members do, so the temporary directory
    // is removed with the original capabilities.
    copytest::PermissionChecks aChecks;
    if (!aChecks.Active()) GTEST_SKIP() << "file permissions cannot be made to bind";
    // Only open.txt counts: inside.txt is out of reach in both locked directories, by directory
    // key and by pattern.
    EXPECT_EQ(Calc(), 4u);
    Run();
    EXPECT_EQ(Target(), (Tree{"work/", "work/open.txt=open"}));
}

TEST_F(CopyFilesTask, UnwritableTargetDirectory) {
    Put("work/a.txt", "a");
    Put("work/sub/b.txt", "b");
    Put("lists/x.lst", "x");
    WriteFile(aDst + "/work/a.txt", "old a");
    // Without write permission on the directory, neither a.txt can be replaced nor sub/ created.
    ASSERT_EQ(chmod((aDst + "/work").c_str(), 0555), 0);
    Script(
        "work/=work/|||1\n"
        "lists/*.lst=lists/\n");
    {
        copytest::PermissionChecks aChecks;
        if (!aChecks.Active()) GTEST_SKIP() << "file permissions cannot be made to bind";
        // The calculation looks at the source alone: all three files count, although two of them
        // cannot be written.
        EXPECT_EQ(Calc(), 3u);
        Run();
    }
    // The later entry still runs.
    EXPECT_EQ(Target(), (Tree{"lists/", "lists/x.lst=x", "work/", "work/a.txt=old a"}));
}

TEST_F(CopyFilesTask, NothingToDo) {
    Put("work/a.txt", "a");
    const struct {
        const char* pName;
        const char* pCodeFile;  // null: no code file at all
    } aCases[] = {
        {"no code file", nullptr},
        {"empty code file", ""},
        {"no group", "[Other]\nwork/=work/\n"},
        {"empty group", "[CopyFileTask]\n; work/=work/\n[Other]\nwork/=work/\n"},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pName);
        // The file of the case before has to go first, or the case without a code file would still
        // find one.
        fs::remove(aCode);
        if (r.pCodeFile) WriteFile(aCode, r.pCodeFile);
        EXPECT_EQ(Calc(), 0u);
        Run();
        EXPECT_EQ(Target(), Tree{});
        EXPECT_EQ(fs::exists(aCode), r.pCodeFile != nullptr);  // never written
    }

    // From here on the script has work to do, so a result of 0 can come only from the missing
    // environment or the missing file name.
    Script("work/=work/\n");
    EXPECT_EQ(aTask.Execute(MIGEXEC_CALC, nullptr), 0u);
    EXPECT_EQ(Target(), Tree{});
    aMigSetupFnc.pGetCodeFileName = nullptr;  // the host names no code file
    EXPECT_EQ(Calc(), 0u);
}

TEST_F(CopyFilesTask, NoInstallationMeansNoWorkingDirectory) {
    Put("work/a.txt", "a");
    Script("work/=work/\n");
    const std::string aCwd = aTmp / "cwd";
    fs::create_directories(aCwd + "/work");
    // A decoy: if an empty installation path were joined with "work/", the relative result would
    // name this file. With the target empty it would be overwritten by "a"; with the source empty
    // it would be copied into the target.
    WriteFile(aCwd + "/work/a.txt", "cwd a");
    const fs::path aOld = fs::current_path();
    // The working directory belongs to the whole process and is put back below. The checks in
    // between are EXPECTs, which do not leave the test early.
    fs::current_path(aCwd);
    aEnv.aTargetInstallDir = String();
    EXPECT_EQ(Calc(), 0u);
    Run();
    aEnv.aTargetInstallDir = String(aDst);
    aEnv.aSourceInstallDir = String();
    EXPECT_EQ(Calc(), 0u);
    Run();
    fs::current_path(aOld);
    EXPECT_EQ(Snapshot(aCwd), (Tree{"work/", "work/a.txt=cwd a"}));
    EXPECT_EQ(Target(), Tree{});
}

TEST_F(CopyFilesTask, DestinationInsideTheSourceTree) {
    // Source and target are one installation here, so the results are read from the source tree
    // and aDst is not used.
    aEnv.aTargetInstallDir = aEnv.aSourceInstallDir;
    Put("work/a.txt", "a");
    Put("work/sub/b.txt", "b");
    fs::create_directory_symlink("work", aSrc + "/linked");
    // The destination is known by what it is, not by its name: reached
    // through a link, it is not walked either.
    for (const char* pKey : {"work/", "linked/"}) {
        SCOPED_TRACE(pKey);
        // Each key starts without a destination, so its first run has to create it inside the tree
        // being walked.
        fs::remove_all(aSrc + "/work/copy");
        Script(std::string(pKey) + "=work/copy/\n");
        EXPECT_EQ(Calc(), 2u);
        // From the second run on, copy/ already exists when the walk starts. If it were walked,
        // copy/copy/ would appear and grow with each run.
        for (int nRun = 0; nRun < 3; ++nRun) {
            Run();
            EXPECT_EQ(Snapshot(aSrc + "/work"),
                      (Tree{"a.txt=a", "copy/", "copy/a.txt=a", "copy/sub/", "copy/sub/b.txt=b",
                            "sub/", "sub/b.txt=b"}));
        }
    }
}

TEST_F(CopyFilesTask, EntriesDoNotShareExclusionsOrDates) {
    Put("work/a.txt", "a");
    Put("work/b.bak", "bb");
    Put("work/feb24.dat", "dddd");
    copytest::SetModified(aSrc + "/work/feb24.dat", Utc(1999, 2, 24, 12, 0));
    Script(
        "work/=first/|*.bak|24021999\n"
        "work/=second/\n");
    // The first entry selects only a.txt, 1 byte; the second selects all three, 1+2+4 = 7. If the
    // exclusion and the date stayed in force, the second would give 1 as well.
    EXPECT_EQ(Calc(), 1u + 7);
    Run();
    EXPECT_EQ(Target(), (Tree{"first/", "first/a.txt=a", "second/", "second/a.txt=a",
                              "second/b.bak=bb", "second/feb24.dat=dddd"}));
}

}  // namespace
