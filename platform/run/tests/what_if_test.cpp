// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/dir.h"
#include "platform/dir_entry.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"
#include "platform/run_policy.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

DirEntry E(const std::string& r) {
    return DirEntry(std::string_view(r));
}

// Every event but those that only a real run has (placing, keeping).
struct Events : ChangeListener {
    // One text per event in order of arrival, so two runs compare with a plain ==, and a swapped
    // order shows as well as a missing event.
    std::vector<std::string> a;
    void OnCopyProgress(uint64_t nDone, uint64_t nTotal) override {
        // Reports in mid-copy are dropped, so how a copy is cut into steps does not matter; a
        // 20-byte file leaves "progress 20".
        if (nDone == nTotal) a.push_back("progress " + std::to_string(nDone));
    }
    void OnFileCopied(const std::string& rSource, const std::string& rTarget, uint64_t nBytes,
                      bool bReplaced, const std::string&) override {
        a.push_back("copied " + rSource + " " + rTarget + " " + std::to_string(nBytes) +
                    (bReplaced ? " replaced" : ""));
    }
    void OnFileNotCopied(const std::string&, const std::string& rTarget, uint64_t,
                         int nError) override {
        a.push_back("not copied " + rTarget + " " + std::to_string(nError));
    }
    void OnDirectoryCreated(const std::string& rPath) override { a.push_back("made " + rPath); }
    void OnDirectoryNotCreated(const std::string& rPath, int nError) override {
        a.push_back("not made " + rPath + " " + std::to_string(nError));
    }
    void OnFileModeChanged(const std::string& rPath, uint32_t nOld, uint32_t nNew) override {
        a.push_back("mode " + rPath + " " + std::to_string(nOld) + " " + std::to_string(nNew));
    }
    void OnProfileSaved(const std::string& rFile, bool bReplaced, const std::string&) override {
        a.push_back("saved " + rFile + (bReplaced ? " replaced" : ""));
    }
    void OnProfileNotSaved(const std::string& rFile, int nError) override {
        a.push_back("not saved " + rFile + " " + std::to_string(nError));
    }
    void OnProfileEntryWritten(const std::string& rFile, const std::string& rGroup,
                               const std::string& rKey, const std::optional<std::string>& rOld,
                               const std::string& rNew) override {
        // A key that had no value before shows "-" as its old one, so Count in the new list.ini
        // ends in "Views/Count - -> 2".
        a.push_back("entry " + rFile + " " + rGroup + "/" + rKey + " " + rOld.value_or("-") +
                    " -> " + rNew);
    }
};

// Everything about every entry below rRoot but its access time.
std::map<std::string, std::string> Status(const std::string& rRoot) {
    // Keyed by path, as the order in which a directory is iterated is unspecified and must not
    // decide the comparison.
    std::map<std::string, std::string> aRes;
    for (const auto& r : std::filesystem::recursive_directory_iterator(rRoot)) {
        struct stat aSt {};
        // lstat, so that a symbolic link is described itself and not through what it points to.
        lstat(r.path().c_str(), &aSt);
        // The inode number gives away a file replaced by an identical one, and the change time a
        // mode or time that was altered and put back, since no call sets it to a chosen value.
        // Access time stays out because reading the contents here may move it.
        aRes[r.path().string()] =
            std::to_string(aSt.st_mode) + " " + std::to_string(aSt.st_size) + " " +
            std::to_string(aSt.st_uid) + " " + std::to_string(aSt.st_ino) + " " +
            std::to_string(aSt.st_mtim.tv_sec) + "." + std::to_string(aSt.st_mtim.tv_nsec) + " " +
            std::to_string(aSt.st_ctim.tv_sec) + "." + std::to_string(aSt.st_ctim.tv_nsec) + " " +
            (S_ISREG(aSt.st_mode) ? tamtest::TryReadFile(r.path()).value_or("?") : "");
    }
    return aRes;
}

// One small migration's worth of changes, with the checks a task makes
// between them; what those checks saw, as text.
std::vector<std::string> SmallMigration(const std::string& t) {
    std::vector<std::string> aSeen;
    // The fixture has no views directory, so in what-if mode every later step below it works in a
    // directory that is not on disk.
    E(t + "/new/user/views").MakeDir();
    FileCopier(E(t + "/old/view.scs"), E(t + "/new/user/views/view.scs")).Execute();
    // A free name beside what was copied, as the views task chooses one.
    DirEntry aFree = E(t + "/new/user/views");
    // Depends on the copy just before: view.scs is taken by then, so the name chosen is
    // view_2.scs. The caller checks this text as element 0, so it has to stay the first one
    // pushed.
    aFree.MakeShortName(String("view.scs"));
    aSeen.push_back("free " + aFree.Text());
    FileCopier(E(t + "/old/view.scs"), aFree).Execute();
    aSeen.push_back(std::string("exists ") + (aFree.Exists() ? "yes" : "no"));
    // In a what-if run there is no such file to measure; the size must still come out as the 20
    // bytes of the source.
    aSeen.push_back("size " + std::to_string(FileStat(aFree).GetSize64()));
    // The fixture already put an a.txt here, so this is the case of a copy onto an existing file.
    FileCopier(E(t + "/old/view.scs"), E(t + "/new/work/a.txt")).Execute();
    FileStat::SetReadOnlyFlag(aFree, true);
    aSeen.push_back(std::string("read-only ") + (FileStat::GetReadOnlyFlag(aFree) ? "yes" : "no"));
    // From here three steps that cannot succeed: a source that does not exist, a target that is a
    // directory, and a directory below a regular file. Both runs have to report the same errors
    // for them.
    FileCopier(E(t + "/old/missing"), E(t + "/new/work/b.txt")).Execute();
    FileCopier(E(t + "/old/view.scs"), E(t + "/new/program")).Execute();
    E(t + "/new/work/a.txt/sub").MakeDir();
    {
        // Declared before the profiles, so it outlives them all, the writers in the inner scope as
        // well as the reader after it.
        Config::Session aSession;
        {
            Config aProfile{String(t + "/new/user/tamlynerc")};
            aProfile.SetGroup(String("User"));
            // User-Id is 0 in the fixture's file and User-Name is absent, which covers both a
            // changed and an added key.
            aProfile.WriteKey(String("User-Id"), String("42"));
            aProfile.WriteKey(String("User-Name"), String("Ann"));
            Config aNew{String(t + "/new/user/views/list.ini")};
            aNew.SetGroup(String("Views"));
            aNew.WriteKey(String("Count"), String("2"));
            aNew.Flush();
        }
        // The next task of the run reads what the earlier ones wrote.
        Config aAgain{String(t + "/new/user/views/list.ini")};
        aAgain.SetGroup(String("Views"));
        aSeen.push_back("read " + aAgain.ReadKey(String("Count")).ToStd());
    }
    aSeen.push_back(std::string("killed ") + std::to_string(E(t + "/new/user/old.txt").Kill()));
    // The answer is turned round: "yes" means that Exists no longer finds the file.
    aSeen.push_back(std::string("gone ") + (E(t + "/new/user/old.txt").Exists() ? "no" : "yes"));
    return aSeen;
}

// Gives each test a fresh tree with old as the source and new as the target. The listener and the
// mode are process-wide, so TearDown resets both even after a failed assertion; otherwise the next
// test would start with a pointer to an Events object that is gone.
class WhatIfTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string t = aTmp.Path();
        // Parents come before their children, because mkdir makes one level at a time.
        for (const char* p : {"/old", "/new", "/new/user", "/new/work", "/new/program"})
            ASSERT_EQ(mkdir((t + p).c_str(), 0755), 0);
        // Exactly 20 bytes; the sizes, the progress and the copy events expected below rest on
        // that length.
        tamtest::WriteFile(t + "/old/view.scs", "a view of 20 bytes..", 0640);
        tamtest::WriteFile(t + "/new/work/a.txt", "the target's own");
        tamtest::WriteFile(t + "/new/user/tamlynerc", "[User]\nUser-Id=0\n", 0600);
        tamtest::WriteFile(t + "/new/user/old.txt", "stale");
    }
    void TearDown() override {
        SetChangeListener(nullptr);
        SetWhatIfMode(false);
    }
    TempDir aTmp;
};

// A what-if run tells what a real run then does, sees what it would have
// made, and leaves every entry as it was, times and all.
TEST_F(WhatIfTest, TellsWhatARealRunDoesAndChangesNothing) {
    const std::string t = aTmp.Path();
    // Taken before the listener and the mode are set, and compared before the real run, which
    // changes the tree. The what-if run has to come first so that both start from the same files.
    const auto aBefore = Status(t);
    Events aWhatIf, aReal;
    SetChangeListener(&aWhatIf);
    SetWhatIfMode(true);
    // If the mode were not on, the first SmallMigration would change the tree for real.
    ASSERT_TRUE(IsWhatIfMode());
    const std::vector<std::string> aSeenWhatIf = SmallMigration(t);
    SetWhatIfMode(false);
    EXPECT_EQ(Status(t), aBefore);

    SetChangeListener(&aReal);
    const std::vector<std::string> aSeenReal = SmallMigration(t);
    SetChangeListener(nullptr);
    EXPECT_EQ(aSeenWhatIf, aSeenReal);
    EXPECT_EQ(aWhatIf.a, aReal.a);
    // Pins one answer to a literal value, and the count below rules out two event lists that agree
    // because both are nearly empty.
    EXPECT_EQ(aSeenReal[0], "free " + t + "/new/user/views/view_2.scs");
    EXPECT_GE(aReal.a.size(), 15u);
}

// What-if judges the rights of the process as a real run meets them.
TEST_F(WhatIfTest, TellsWhatWouldFailForWantOfPermission) {
    const std::string t = aTmp.Path();
    // The child needs search permission on every directory along the path. chmod sets the bits
    // exactly, whereas the mode given to mkdir is narrowed by the umask.
    ASSERT_EQ(chmod(t.c_str(), 0755), 0);
    for (const char* p : {"/old", "/new", "/new/user", "/new/program"})
        ASSERT_EQ(chmod((t + p).c_str(), 0755), 0);
    ASSERT_EQ(chmod((t + "/old/view.scs").c_str(), 0644), 0);
    // Of the target directories this is the one the child may write to, so the run has a copy that
    // succeeds beside those refused with EACCES.
    ASSERT_EQ(chmod((t + "/new/work").c_str(), 0777), 0);
    const int nResult = tamtest::RunUnprivileged(t, [&] {
        std::vector<std::string> aRuns[2];
        // What-if goes first: after a real pass new.txt would exist, and the what-if pass would
        // meet another tree.
        for (bool bWhatIf : {true, false}) {
            Events aEvents;
            SetChangeListener(&aEvents);
            SetWhatIfMode(bWhatIf);
            FileCopier(E(t + "/old/view.scs"), E(t + "/new/user/view.scs")).Execute();
            E(t + "/new/user/views").MakeDir();
            FileCopier(E(t + "/old/view.scs"), E(t + "/new/work/new.txt")).Execute();
            SetWhatIfMode(false);
            SetChangeListener(nullptr);
            aRuns[bWhatIf ? 0 : 1] = aEvents.a;
        }
        // Spelled out, so that two runs that are wrong in the same way still fail. The refused
        // copy has no progress line before it.
        const std::vector<std::string> aExpected = {
            "not copied " + t + "/new/user/view.scs " + std::to_string(EACCES),
            "not made " + t + "/new/user/views " + std::to_string(EACCES), "progress 20",
            "copied " + t + "/old/view.scs " + t + "/new/work/new.txt 20"};
        // The verdict leaves the child as its exit code, which the parent then checks.
        return aRuns[0] == aRuns[1] && aRuns[0] == aExpected ? 0 : 1;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
}

// A what-if copy judges its source as the real copy meets it, whether the
// source's directory is held by a listing or not, as root and as a user
// who owns the files or not.
TEST_F(WhatIfTest, JudgesTheSourceAsARealCopyMeetsIt) {
    const std::string t = aTmp.Path();
    ASSERT_EQ(chmod(t.c_str(), 0755), 0);
    const std::string s = t + "/src";
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    tamtest::WriteFile(s + "/readable", "anyone may read this", 0644);
    tamtest::WriteFile(s + "/owners", "only its owner", 0600);
    // Mode 0000 stops an ordinary user but not root, so the same file tells the two passes of this
    // test apart.
    tamtest::WriteFile(s + "/nobody", "no one but root", 0000);
    // A plain open of a fifo for reading waits until someone writes, so it must be judged by its
    // kind.
    ASSERT_EQ(mkfifo((s + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((s + "/dir").c_str(), 0755), 0);
    // The link text is relative and resolves from the link's own directory, thus to the readable
    // file next to it.
    ASSERT_EQ(symlink("readable", (s + "/link").c_str()), 0);
    ASSERT_EQ(chmod((t + "/new/work").c_str(), 0777), 0);
    // A user's own files: given to the user the child becomes.
    if (geteuid() == 0) {
        ASSERT_EQ(chown((s + "/owners").c_str(), 65534, 65534), 0);
    }
    // Called once as the user running the test and once in the unprivileged child. The second call
    // finds the targets the first one left, but its two passes meet the same ones, since what-if
    // runs first and writes nothing.
    auto fRuns = [&]() {
        std::vector<std::string> aRuns[2];
        for (const bool bWhatIf : {true, false}) {
            Events aEvents;
            SetChangeListener(&aEvents);
            SetWhatIfMode(bWhatIf);
            for (const bool bListed : {false, true}) {
                // Holds the listing open for one whole round of copies and drops it at the end of
                // that round.
                std::optional<Dir> aListing;
                if (bListed) aListing.emplace(E(s), FSYS_KIND_ALL);
                for (const char* p :
                     {"readable", "owners", "nobody", "fifo", "dir", "link", "missing"}) {
                    // The suffix gives the listed round its own targets, so it does not replace
                    // files made by the unlisted one.
                    const std::string aTo = t + "/new/work/" + p + (bListed ? "-listed" : "");
                    // The copy runs while this text is being built, so its events are stored ahead
                    // of its result, as in "nobody 13" for EACCES on Linux.
                    aEvents.a.push_back(
                        p + std::string(" ") +
                        std::to_string(FileCopier(E(s + "/" + p), E(aTo)).Execute()));
                }
            }
            SetWhatIfMode(false);
            SetChangeListener(nullptr);
            aRuns[bWhatIf ? 0 : 1] = aEvents.a;
        }
        return std::make_pair(aRuns[0], aRuns[1]);
    };
    const auto [aWhatIf, aReal] = fRuns();
    EXPECT_EQ(aWhatIf, aReal);
    const int nResult = tamtest::RunUnprivileged(t, [&] {
        const auto [aUserWhatIf, aUserReal] = fRuns();
        // Another user's file cannot be read; the user's own can.
        const bool bRefused = std::find(aUserReal.begin(), aUserReal.end(),
                                        "nobody " + std::to_string(EACCES)) != aUserReal.end();
        // Without bRefused a child that could still read everything would pass, as its two runs
        // would agree too.
        return aUserWhatIf == aUserReal && bRefused ? 0 : 1;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
}

// Inside a directory the run would have made, nothing is but what the run
// would have put there; and a what-if run looks at a file once for the
// questions asked of it in a row, at once outside the mode.
TEST_F(WhatIfTest, LooksAtEachFileOnceAndAtNewDirectoriesNotAtAll) {
    const std::string t = aTmp.Path();
    SetWhatIfMode(true);
    ASSERT_TRUE(E(t + "/new/made/deeper").MakeDir());
    // Something that came from elsewhere meanwhile is not what the run sees.
    ASSERT_EQ(mkdir((t + "/new/made").c_str(), 0755), 0);
    tamtest::WriteFile(t + "/new/made/elsewhere", "x");
    // OverlayFind sees that the parent is marked as made by the run and holds no such name, so it
    // answers kGone without asking the disk.
    EXPECT_FALSE(E(t + "/new/made/elsewhere").Exists());
    EXPECT_TRUE(E(t + "/new/made/deeper").Exists());
    EXPECT_EQ(FileStat(E(t + "/new/made/elsewhere")).GetKind(), FSYS_KIND_NONE);

    const std::string aFile = t + "/new/work/a.txt";
    EXPECT_EQ(FileStat(E(aFile)).GetSize64(), 16u);
    tamtest::WriteFile(aFile, "longer than it was");
    // The disk now has 18 bytes, but the last look was at this same path and its 16 are handed out
    // again.
    EXPECT_EQ(FileStat(E(aFile)).GetSize64(), 16u);
    EXPECT_TRUE(E(aFile).Exists());
    // One look is remembered, so asking about another file replaces it; the next question about
    // a.txt reads the disk and gets 18.
    EXPECT_EQ(FileStat(E(t + "/old/view.scs")).GetSize64(), 20u);
    EXPECT_EQ(FileStat(E(aFile)).GetSize64(), 18u);
    SetWhatIfMode(false);
    tamtest::WriteFile(aFile, "short");
    // Outside the mode LastLook refuses to answer, so each change shows at once: 5 bytes, then 15.
    EXPECT_EQ(FileStat(E(aFile)).GetSize64(), 5u);
    tamtest::WriteFile(aFile, "a little longer");
    EXPECT_EQ(FileStat(E(aFile)).GetSize64(), 15u);
    EXPECT_TRUE(E(t + "/new/made/elsewhere").Exists());
}

// The overlay of 100,000 files stays within a few MiB: what the heap hands
// out, and the blocks it maps for large requests.
TEST_F(WhatIfTest, TheOverlayOf100000FilesIsSmall) {
    const std::string t = aTmp.Path();
    SetWhatIfMode(true);
    auto fInUse = [] {
        const struct mallinfo2 a = mallinfo2();
        return a.uordblks + a.hblkhd;
    };
    // Measured with the mode already on, so that the difference is what the loop adds.
    const size_t nBefore = fInUse();
    for (unsigned n = 0; n < 100000; ++n) {
        // A hundred files to a folder: number 12345 goes to folder-123, and number 99999 to
        // folder-999.
        const std::string aDir = t + "/new/user/work/folder-" + std::to_string(n / 100);
        if (n % 100 == 0) {
            ASSERT_TRUE(E(aDir).MakeDir());
        }
        ASSERT_EQ(FileCopier(E(t + "/old/view.scs"),
                             E(aDir + "/document-number-" + std::to_string(n) + ".txt"))
                      .Execute(),
                  FSYS_ERR_OK);
    }
    const size_t nUsed = fInUse() - nBefore;
    // About 101,000 entries take 25 blocks of 4096 times 20 bytes, a table of 262,144 slots of 4
    // bytes, and some ten name blocks of 256 KiB, together near 5.5 MiB. Four more bytes an entry
    // would use up most of what is left.
    EXPECT_LT(nUsed, size_t(6) << 20);
    const std::string aOne = t + "/new/user/work/folder-123/document-number-12345.txt";
    EXPECT_TRUE(E(aOne).Exists());
    EXPECT_EQ(FileStat(E(aOne)).GetSize64(), 20u);
    // This name is in the overlay, but under another folder; a look-up has to match the directory
    // number as well as the name.
    EXPECT_FALSE(E(t + "/new/user/work/folder-123/document-number-99999.txt").Exists());
    SetWhatIfMode(false);
    // Leaving the mode drops the overlay, and as nothing was written, the disk has neither the
    // file nor its folders.
    EXPECT_FALSE(E(aOne).Exists());
    EXPECT_FALSE(E(t + "/new/user/work").Exists());
}

}  // namespace
