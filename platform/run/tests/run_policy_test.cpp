// SPDX-License-Identifier: Apache-2.0
#include "platform/run_policy.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/copy_queue.h"
#include "platform/dir.h"
#include "platform/dir_entry.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"
#include "platform/run_switches.h"
#include "platform/stop_request.h"
#include "platform/sys_calls.h"
#include "tests/support/sys_fault.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;
namespace fs = std::filesystem;

DirEntry E(const std::string& r) {
    return DirEntry(std::string_view(r));
}

// What did not happen, and what was about to.
struct Outcomes : ChangeListener {
    std::vector<std::string> aEvents;
    std::vector<std::string> aMissingTemporaries;  // announced, yet there already
    void OnFileNotCopied(const std::string&, const std::string& rTarget, uint64_t,
                         int nError) override {
        aEvents.push_back("not copied " + rTarget + " " + std::to_string(nError));
    }
    void OnFileSkipped(const std::string&, const std::string& rTarget,
                       const std::string& rReason) override {
        aEvents.push_back("skipped " + rTarget + " " + rReason);
    }
    void OnFileCopied(const std::string&, const std::string& rTarget, uint64_t, bool,
                      const std::string&) override {
        aEvents.push_back("copied " + rTarget);
    }
    void OnDirectoryCreating(const std::string& rPath) override {
        struct stat aSt {};
        if (lstat(rPath.c_str(), &aSt) == 0) aMissingTemporaries.push_back(rPath);
        aCreating.push_back(rPath);
    }
    std::vector<std::string> aCreating;
    void OnDirectoryCreated(const std::string& rPath) override {
        aEvents.push_back("made " + rPath);
    }
    void OnDirectoryNotCreated(const std::string& rPath, int nError) override {
        aEvents.push_back("not made " + rPath + " " + std::to_string(nError));
    }
    void OnDirectoryFound(const std::string& rPath) override {
        aEvents.push_back("found " + rPath);
    }
    void OnProfileSaved(const std::string& rFile, bool, const std::string&) override {
        aEvents.push_back("saved " + rFile);
    }
    void OnProfileNotSaved(const std::string& rFile, int nError) override {
        aEvents.push_back("not saved " + rFile + " " + std::to_string(nError));
    }
    void OnFileModeChanged(const std::string& rPath, uint32_t, uint32_t) override {
        aEvents.push_back("mode " + rPath);
    }
    void OnFilePlacing(const std::string& rTarget, const std::string& rTemporary) override {
        struct stat aSt {};
        if (!rTemporary.empty() && lstat(rTemporary.c_str(), &aSt) == 0)
            aMissingTemporaries.push_back(rTemporary);
        aEvents.push_back("placing " + rTarget + (rTemporary.empty() ? "" : " by a temporary"));
    }
};

bool SaveProfile(const std::string& rPath) {
    Config aConfig{String(rPath)};
    aConfig.SetGroup(String("User"));
    aConfig.WriteKey(String("User-Id"), String("42"));
    return aConfig.Flush();
}

class RunPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { SetChangeListener(&aOutcomes); }
    void TearDown() override {
        SetChangeListener(nullptr);
        ClearRunInstallations();
        ClearStopRequest();
    }
    TempDir aTmp;
    Outcomes aOutcomes;
};

// Failures of directories and profile saves are told, with the errno; a
// save announces its temporary before the temporary exists.
TEST_F(RunPolicyTest, DirectoriesAndProfilesTellWhatFailed) {
    tamtest::WriteFile(aTmp / "file", "a file where a directory would go");
    const std::string t = aTmp.Path();
    EXPECT_FALSE(E(aTmp / "file/sub/deeper").MakeDir());
    EXPECT_FALSE(SaveProfile(aTmp / "file/tamlynerc"));
    EXPECT_TRUE(SaveProfile(aTmp / "new/tamlynerc"));
    // The profile could not be read (ENOTDIR): its changes are not saved,
    // neither by Flush nor by the destructor's try, and each says why the
    // file was not read.
    const std::string n = std::to_string(ENOTDIR), e = std::to_string(ENOTDIR);
    EXPECT_EQ(
        aOutcomes.aEvents,
        (std::vector<std::string>{
            "not made " + t + "/file " + n, "not saved " + t + "/file/tamlynerc " + e,
            "not saved " + t + "/file/tamlynerc " + e, "made " + t + "/new",
            "placing " + t + "/new/tamlynerc by a temporary", "saved " + t + "/new/tamlynerc"}));
    EXPECT_EQ(aOutcomes.aMissingTemporaries, std::vector<std::string>{});
    // Every directory is announced before it exists; none is tried where a
    // file stands in the way.
    EXPECT_EQ(aOutcomes.aCreating, (std::vector<std::string>{t + "/new"}));
    EXPECT_EQ(tamtest::Names(aTmp / "new"), std::set<std::string>{"tamlynerc"});
}

// Another process makes the directory between MakeDir's look and its mkdir:
// mkdir then meets EEXIST. The directory is there, which is what was asked,
// but this run did not make it: the listener hears so, and never that it
// was made, so that undo leaves it.
int (*pRealMkdirat)(int, const char*, mode_t) = nullptr;
int MkdiratAfterAnother(int nDir, const char* pPath, mode_t nMode) {
    if (std::string_view(pPath).ends_with("raced")) pRealMkdirat(nDir, pPath, 0755);
    return pRealMkdirat(nDir, pPath, nMode);
}

TEST_F(RunPolicyTest, ADirectoryMadeMeanwhileBySomeoneElseIsNotTheRunsOwn) {
    const std::string t = aTmp.Path();
    pRealMkdirat = tam::os::aSysCalls.mkdirat;
    tam::os::aSysCalls.mkdirat = &MkdiratAfterAnother;
    const bool bMade = E(aTmp / "new/raced").MakeDir();
    tam::os::aSysCalls.mkdirat = pRealMkdirat;
    EXPECT_TRUE(bMade);
    EXPECT_TRUE(fs::is_directory(aTmp / "new/raced"));
    EXPECT_EQ(aOutcomes.aCreating, (std::vector<std::string>{t + "/new", t + "/new/raced"}));
    EXPECT_EQ(aOutcomes.aEvents,
              (std::vector<std::string>{"made " + t + "/new", "found " + t + "/new/raced"}));
}

// After a stop request nothing changes and nothing is told as failed.
TEST_F(RunPolicyTest, AStopRequestRefusesEveryChangeQuietly) {
    tamtest::WriteFile(aTmp / "src", "content");
    tamtest::WriteFile(aTmp / "ro", "x", 0444);
    tamtest::WriteFile(aTmp / "tamlynerc", "[User]\nUser-Id=1\n");
    const std::set<std::string> aBefore = tamtest::Names(aTmp.Path());
    RequestStop();
    EXPECT_FALSE(E(aTmp / "dir").MakeDir());
    EXPECT_FALSE(SaveProfile(aTmp / "tamlynerc"));
    EXPECT_EQ(FileCopier(E(aTmp / "src"), E(aTmp / "dst")).Execute(), FSysError(ECANCELED));
    EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aTmp / "ro"), false), FSysError(ECANCELED));
    EXPECT_EQ(aOutcomes.aEvents, std::vector<std::string>{});
    EXPECT_EQ(tamtest::Names(aTmp.Path()), aBefore);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "tamlynerc"), "[User]\nUser-Id=1\n");
    EXPECT_EQ(tamtest::Mode(aTmp / "ro"), 0444u);
}

// Run as root, nothing is written through a link inside the target and no
// source outside the source installation is read; each refusal is told.
TEST_F(RunPolicyTest, APrivilegedRunFollowsNoLinkInTheTarget) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string s = aTmp / "old", t = aTmp / "new", o = aTmp / "outside";
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(o.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t + "/user").c_str(), 0755), 0);
    ASSERT_EQ(chown((t + "/user").c_str(), 12345, 12345), 0);
    tamtest::WriteFile(s + "/file", "from the old installation");
    tamtest::WriteFile(o + "/secret", "root's", 0600);
    tamtest::WriteFile(o + "/passwd", "root:x:0:0\n", 0644);
    ASSERT_EQ(symlink((o + "/secret").c_str(), (s + "/out").c_str()), 0);
    ASSERT_EQ(symlink("file", (s + "/in").c_str()), 0);
    ASSERT_EQ(symlink(o.c_str(), (t + "/user/work").c_str()), 0);
    ASSERT_EQ(symlink((o + "/passwd").c_str(), (t + "/user/tamlynerc").c_str()), 0);
    ASSERT_EQ(symlink((o + "/passwd").c_str(), (t + "/user/linked.txt").c_str()), 0);
    SetRunInstallations(s, t);
    ASSERT_TRUE(IsPrivilegedRun());
    uid_t nUid = 0;
    gid_t nGid = 0;
    ASSERT_TRUE(GetTargetOwner(nUid, nGid));
    EXPECT_EQ(nUid, 12345u);

    EXPECT_NE(FileCopier(E(s + "/file"), E(t + "/user/work/file")).Execute(), FSYS_ERR_OK);
    EXPECT_NE(FileCopier(E(s + "/file"), E(t + "/user/linked.txt")).Execute(), FSYS_ERR_OK);
    EXPECT_NE(FileCopier(E(s + "/out"), E(t + "/user/out")).Execute(), FSYS_ERR_OK);
    EXPECT_EQ(FileCopier(E(s + "/in"), E(t + "/user/in")).Execute(), FSYS_ERR_OK);
    EXPECT_FALSE(E(t + "/user/work/sub").MakeDir());
    EXPECT_FALSE(SaveProfile(t + "/user/tamlynerc"));
    EXPECT_NE(FileStat::SetReadOnlyFlag(E(t + "/user/work/secret"), true), FSYS_ERR_OK);
    EXPECT_TRUE(E(t + "/user/made/deeper").MakeDir());
    EXPECT_TRUE(SaveProfile(t + "/user/made/tamlynerc"));

    const std::string l = std::to_string(ELOOP);
    EXPECT_EQ(
        aOutcomes.aEvents,
        (std::vector<std::string>{
            "not copied " + t + "/user/work/file " + l, "not copied " + t + "/user/linked.txt " + l,
            "not copied " + t + "/user/out " + std::to_string(EACCES), "placing " + t + "/user/in",
            "copied " + t + "/user/in", "not made " + t + "/user/work/sub " + l,
            "not saved " + t + "/user/tamlynerc " + l, "not saved " + t + "/user/tamlynerc " + l,
            "made " + t + "/user/made", "made " + t + "/user/made/deeper",
            "placing " + t + "/user/made/tamlynerc by a temporary",
            "saved " + t + "/user/made/tamlynerc"}));
    EXPECT_EQ(tamtest::Names(o), (std::set<std::string>{"secret", "passwd"}));
    EXPECT_EQ(tamtest::ReadFile(o + "/passwd"), "root:x:0:0\n");
    EXPECT_EQ(tamtest::Mode(o + "/secret"), 0600u);
    for (const char* p : {"/user/in", "/user/made", "/user/made/deeper", "/user/made/tamlynerc"}) {
        EXPECT_EQ(tamtest::Stat(t + p).st_uid, 12345u) << p;
        EXPECT_EQ(tamtest::Stat(t + p).st_gid, 12345u) << p;
    }
    EXPECT_EQ(tamtest::Mode(t + "/user/made/tamlynerc"), 0600u);
}

// Sources in a directory a listing holds are judged as any other: a file
// by where its directory lies, a link by where it leads. Alike when the
// copy workers open the sources, and where the kernel has no openat2 (the
// source is then looked at as a path first and reopened, as on old
// kernels).
TEST_F(RunPolicyTest, APrivilegedRunReadsOnlyTheSourceInstallationFromListedDirectories) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string s = aTmp / "old", t = aTmp / "new", o = aTmp / "outside";
    for (const std::string& r : {s, s + "/work", t, t + "/user", o})
        ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    tamtest::WriteFile(s + "/work/file", "from the old installation");
    tamtest::WriteFile(o + "/secret", "root's", 0600);
    ASSERT_EQ(symlink((o + "/secret").c_str(), (s + "/work/out").c_str()), 0);
    ASSERT_EQ(symlink("file", (s + "/work/in").c_str()), 0);
    ASSERT_EQ(symlink((s + "/work").c_str(), (o + "/back").c_str()), 0);
    SetRunInstallations(s, t);
    ASSERT_TRUE(IsPrivilegedRun());
    struct Case {
        std::string aListed, aName;
        bool bCopied;
    };
    const Case aCases[] = {
        {s + "/work", "file", true},
        {s + "/work", "in", true},
        {s + "/work", "out", false},
        {o, "secret", false},
        // The same directory listed by a path through a link outside.
        {o + "/back", "file", true},
    };
    enum Way { kOnThisThread, kByWorkers, kWithoutOpenat2 };
    for (const Way eWay : {kOnThisThread, kByWorkers, kWithoutOpenat2})
        for (const Case& c : aCases) {
            SCOPED_TRACE(eWay);
            aOutcomes.aEvents.clear();
            const Dir aListing(E(c.aListed), FSYS_KIND_ALL);
            ASSERT_GT(aListing.Count(true), 0u) << c.aListed;
            const std::string aTo = t + "/user/" + c.aName;
            FSysError nResult = FSysError(-1);
            if (eWay == kByWorkers) {
                ASSERT_TRUE(SetCopyWorkers(4));
                {
                    CopyQueue aQueue;
                    aQueue.Copy(E(c.aListed + "/" + c.aName), E(aTo),
                                [&nResult](FSysError n) { nResult = n; });
                }
                SetCopyWorkers(0);
            } else if (eWay == kWithoutOpenat2) {
                tamtest::SysFault<&tam::os::SysCallTable::openat2> aOld(ENOSYS, 1, 0);
                nResult = FileCopier(E(c.aListed + "/" + c.aName), E(aTo)).Execute();
                // Asked once: the kernel has none, and the old way stays.
                if (c.aListed == s + "/work" && c.aName == "file") {
                    EXPECT_GT(aOld.Failed(), 0u);
                }
            } else {
                nResult = FileCopier(E(c.aListed + "/" + c.aName), E(aTo)).Execute();
            }
            EXPECT_EQ(nResult == FSYS_ERR_OK, c.bCopied) << c.aListed << " " << c.aName;
            const std::vector<std::string> aWanted =
                c.bCopied
                    ? std::vector<std::string>{"placing " + aTo, "copied " + aTo}
                    : std::vector<std::string>{"not copied " + aTo + " " + std::to_string(EACCES)};
            EXPECT_EQ(aOutcomes.aEvents, aWanted) << c.aListed << " " << c.aName;
            if (c.bCopied) {
                EXPECT_EQ(tamtest::ReadFile(aTo), "from the old installation");
            }
            unlink(aTo.c_str());
        }
    EXPECT_EQ(tamtest::Names(t + "/user"), std::set<std::string>{});
}

// A host run as root that hands the run on (SetPrivilegedRun) and becomes
// the target owner keeps the rules with the owner's rights: a source file
// is opened at once, a link is judged by where it leads, and a file the
// owner could read outside the source is not read, not by a copy, not as a
// profile. Nothing is written through a link in the target.
TEST_F(RunPolicyTest, AHandedOnRunKeepsTheRulesAsTheTargetOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand privilege on";
    constexpr uid_t kOwner = 12345;
    const std::string s = aTmp / "old", t = aTmp / "new", o = aTmp / "outside";
    for (const std::string& r : {s, s + "/work", t, t + "/user", o})
        ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    tamtest::WriteFile(s + "/work/file", "from the old installation");
    tamtest::WriteFile(o + "/theirs", "[User]\nUser-Id=theirs\n", 0644);
    ASSERT_EQ(symlink((o + "/theirs").c_str(), (s + "/work/out").c_str()), 0);
    ASSERT_EQ(symlink("file", (s + "/work/in").c_str()), 0);
    ASSERT_EQ(symlink((o + "/theirs").c_str(), (s + "/tamlynerc").c_str()), 0);
    ASSERT_EQ(symlink((o + "/theirs").c_str(), (t + "/user/tamlynerc").c_str()), 0);
    for (const std::string& r : {s, s + "/work", t, t + "/user", o + "/theirs"})
        ASSERT_EQ(lchown(r.c_str(), kOwner, kOwner), 0);
    for (const char* p : {"/work/file", "/work/out", "/work/in", "/tamlynerc"})
        ASSERT_EQ(lchown((s + p).c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(lchown((t + "/user/tamlynerc").c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0755), 0);

    const int nResult = tamtest::RunInChild([&] {
        if (!SetPrivilegedRun(true)) return 10;
        if (setgroups(0, nullptr) != 0 || setresgid(kOwner, kOwner, kOwner) != 0 ||
            setresuid(kOwner, kOwner, kOwner) != 0)
            return tamtest::kChildSkipped;
        const RunInstallations aRun(s, t);
        if (!IsPrivilegedRun()) return 11;
        const Dir aListing(E(s + "/work"), FSYS_KIND_ALL);
        if (aListing.Count(true) != 3) return 12;
        if (FileCopier(E(s + "/work/file"), E(t + "/user/file")).Execute() != FSYS_ERR_OK)
            return 13;
        if (FileCopier(E(s + "/work/in"), E(t + "/user/in")).Execute() != FSYS_ERR_OK) return 14;
        if (FileCopier(E(s + "/work/out"), E(t + "/user/out")).Execute() != FSysError(EACCES))
            return 15;
        {
            Config aSource{String(s + "/tamlynerc")};
            aSource.SetGroup(String("User"));
            if (!aSource.ReadKey(String("User-Id")).IsEmpty()) return 16;
        }
        if (SaveProfile(t + "/user/tamlynerc")) return 17;
        return 0;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot switch users here";
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(tamtest::ReadFile(t + "/user/file"), "from the old installation");
    EXPECT_EQ(tamtest::ReadFile(t + "/user/in"), "from the old installation");
    EXPECT_FALSE(fs::exists(t + "/user/out"));
    EXPECT_EQ(tamtest::ReadFile(o + "/theirs"), "[User]\nUser-Id=theirs\n");
    EXPECT_TRUE(fs::is_symlink(t + "/user/tamlynerc"));
}

// Without privilege the policy changes nothing: a link in the target's
// place is replaced, as it always was.
TEST_F(RunPolicyTest, WithoutPrivilegeNothingChanges) {
    tamtest::WriteFile(aTmp / "src", "content", 0644);
    tamtest::WriteFile(aTmp / "elsewhere", "keep", 0666);
    ASSERT_EQ(symlink("elsewhere", (aTmp / "link").c_str()), 0);
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0777), 0);
    const int nResult = tamtest::RunUnprivileged(aTmp.Path(), [&] {
        SetRunInstallations(aTmp.Path(), aTmp.Path());
        if (IsPrivilegedRun()) return 1;
        return FileCopier(E(aTmp / "src"), E(aTmp / "link")).Execute() == FSYS_ERR_OK ? 0 : 2;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "link"), "content");
    EXPECT_EQ(tamtest::ReadFile(aTmp / "elsewhere"), "keep");
}

}  // namespace
