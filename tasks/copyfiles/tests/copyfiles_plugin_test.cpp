// SPDX-License-Identifier: Apache-2.0
// The copy task inside the built plug-in, driven by a substitute host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/run_switches.h"
#include "tasks/copyfiles/tests/copyfiles_test_util.h"
#include "tests/support/installation_pair.h"
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::string>;

// The files below rRoot as "path:size", leaving out "user/", which belongs to
// the other tasks.
Tree CopiedFiles(const std::string& rRoot) {
    // Directories are left out, so an empty one in the target would go unnoticed here.
    Tree aFiles;
    for (const auto& rEntry : fs::recursive_directory_iterator(rRoot)) {
        std::string aRel = fs::relative(rEntry.path(), rRoot).string();
        // rfind with start 0 tests the prefix only: "user/x" is dropped, while "work/user/x" would
        // stay.
        if (rEntry.is_regular_file() && aRel.rfind("user/", 0) != 0)
            aFiles.push_back(aRel + ":" + std::to_string(rEntry.file_size()));
    }
    // The directory iterator promises no order, so the list is sorted before it is compared with a
    // literal one.
    std::sort(aFiles.begin(), aFiles.end());
    return aFiles;
}

TEST(CopyFilesPlugin, ExecuteCalcIsTheSumOfTheSelectedFiles) {
    copytest::ScopedTimeZone aZone("UTC-1");
    tamtest::InstallationPair aTmp;
    const std::string aSrc = aTmp.Old(), aDst = aTmp.New(), aCode = aTmp / "setup.ini";
    fs::create_directories(aDst);
    const struct {
        const char* pPath;
        size_t nSize;
    } aFiles[] = {
        {"work/report.txt", 1000}, {"work/old.bak", 20000},     {"work/sub/notes.txt", 300},
        {"work/sub/feb24.txt", 4}, {"lists/a.lst", 50},         {"lists/b.lst", 6000},
        {"lists/c.txt", 70},       {"lists/sub/d.lst", 800000}, {"single.cfg", 9},
    };
    for (const auto& r : aFiles)
        tamtest::WriteFile(aSrc + "/" + r.pPath, std::string(r.nSize, 'x'));
    copytest::SetModified(aSrc + "/work/sub/feb24.txt", copytest::Utc(1999, 2, 24, 12, 0));
    tamtest::WriteFile(aCode,
                       "[Other]\n"
                       "junk/=junk/\n"
                       "[CopyFileTask]\n"
                       "work/=work/|*.bak|24021999|1\n"
                       "lists/*.lst=lists/\n"
                       "missing/=missing/\n"
                       "work/=all/\n"
                       "\"single.cfg\"=\"cfg/renamed.cfg\"\n");

    tamtest::PluginHost aHost;
    const uint32_t nExpected = (1000 + 300) + (50 + 6000) + 0 + (1000 + 20000 + 300 + 4) + 9;
    EXPECT_EQ(aHost.Prepare(aSrc, aDst, aCode), nExpected);
    EXPECT_EQ(CopiedFiles(aDst), Tree{});
    EXPECT_EQ(aHost.Execute(), 0u);
    EXPECT_EQ(CopiedFiles(aDst),
              (Tree{"all/old.bak:20000", "all/report.txt:1000", "all/sub/feb24.txt:4",
                    "all/sub/notes.txt:300", "cfg/renamed.cfg:9", "lists/a.lst:50",
                    "lists/b.lst:6000", "work/report.txt:1000", "work/sub/notes.txt:300"}));
    // The copies leave the sum as it was.
    EXPECT_EQ(aHost.Calc(), nExpected);
}

// The threads of this process now.
size_t Threads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& r : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The plug-in stays on its host's thread unless the host switches the copy
// workers on: then they place the copies during Execute, and are gone when
// it returns.
TEST(CopyFilesPlugin, StartsNoThreadUnlessTheHostAsks) {
    struct Counter : ChangeListener {
        size_t nMost = 0, nCopied = 0;
        void OnFileCopied(const std::string&, const std::string&, uint64_t, bool,
                          const std::string&) override {
            ++nCopied;
            nMost = std::max(nMost, Threads());
        }
    };
    for (const unsigned nWorkers : {0u, 4u}) {
        SCOPED_TRACE(nWorkers);
        tamtest::InstallationPair aTmp;
        const std::string aSrc = aTmp.Old(), aDst = aTmp.New(), aCode = aTmp / "setup.ini";
        fs::create_directories(aDst);
        for (int i = 0; i < 100; ++i)
            tamtest::WriteFile(aSrc + "/work/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                               std::string(size_t(i) * 100, 'x'));
        tamtest::WriteFile(aCode, "[CopyFileTask]\nwork/=work/\n");
        const size_t nBefore = Threads();
        ASSERT_EQ(nBefore, 1u);
        ASSERT_TRUE(SetCopyWorkers(nWorkers));
        Counter aCounter;
        SetChangeListener(&aCounter);
        {
            tamtest::PluginHost aHost;
            aHost.Prepare(aSrc, aDst, aCode);
            aHost.Execute();
            EXPECT_EQ(Threads(), nBefore);
        }
        SetChangeListener(nullptr);
        SetCopyWorkers(0);
        EXPECT_EQ(aCounter.nCopied, 100u);
        EXPECT_EQ(aCounter.nMost, nWorkers == 0 ? nBefore : nBefore + nWorkers);
        EXPECT_EQ(CopiedFiles(aDst).size(), 100u);
    }
}

// What the plug-in tells of what it leaves out.
struct LeftOutRecorder : ChangeListener {
    std::vector<std::string> aNotTransferred;
    void OnNotTransferred(const std::string& rPath, const std::string& rTarget, int,
                          const std::string& rReason) override {
        aNotTransferred.push_back(rPath + " -> " + rTarget + ": " + rReason);
    }
};

// A copy-script entry whose own directory is a link, out of the source
// installation even (an installation's template/ pointing at a shared
// folder): the key exists, so its tree is walked, as the copy task's rules
// say, and links inside it may lead anywhere in it. A run as root reads
// nothing outside the source installation for the user: it says so instead
// of dropping the entry in silence.
TEST(CopyFilesPlugin, AnEntrysLinkedDirectoryIsWalkedWhereverItLeads) {
    tamtest::InstallationPair aTmp;
    const std::string aSrc = aTmp.Old(), aDst = aTmp.New(), aCode = aTmp / "setup.ini";
    fs::create_directories(aDst);
    fs::create_directories(aSrc);
    tamtest::WriteFile(aTmp / "shared/templates/letter.stw", "letter");
    tamtest::WriteFile(aTmp / "shared/templates/sub/memo.stw", "memo");
    tamtest::WriteFile(aTmp / "elsewhere/x.stw", "x");
    fs::create_directory_symlink("sub", aTmp / "shared/templates/again");
    fs::create_directory_symlink("../../elsewhere", aTmp / "shared/templates/out");
    fs::create_directory_symlink("../shared/templates", aSrc + "/template");
    tamtest::WriteFile(aCode, "[CopyFileTask]\ntemplate/=user/template/\n");
    ASSERT_EQ(chmod(aTmp.Dir().Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(aDst.c_str(), 0777), 0);

    // Unprivileged, as an ordinary user runs it.
    const int nResult = tamtest::RunUnprivileged(aTmp.Dir().Path(), [&] {
        LeftOutRecorder aRecorder;
        SetChangeListener(&aRecorder);
        tamtest::PluginHost aHost;
        if (aHost.Prepare(aSrc, aDst, aCode) != 10) return 1;
        aHost.Execute();
        SetChangeListener(nullptr);
        // The link inside it to its own subdirectory is followed; the one
        // out of it is not, and is told.
        const std::vector<std::string> aWanted{
            aSrc + "/template/out -> " + aDst +
            "/user/template/out: a link out of the source installation, which the walk does "
            "not follow"};
        return aRecorder.aNotTransferred == aWanted ? 0 : 2;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(CopiedFiles(aDst), Tree{});  // below user/, as the script says
    EXPECT_EQ(tamtest::ReadFile(aDst + "/user/template/letter.stw"), "letter");
    EXPECT_EQ(tamtest::ReadFile(aDst + "/user/template/sub/memo.stw"), "memo");
    // Its second link to sub/ is not walked again.
    EXPECT_FALSE(tamtest::FileExists(aDst + "/user/template/again"));
    EXPECT_FALSE(tamtest::FileExists(aDst + "/user/template/out"));

    if (geteuid() != 0) return;
    fs::remove_all(aDst + "/user");
    LeftOutRecorder aRecorder;
    SetChangeListener(&aRecorder);
    {
        tamtest::PluginHost aHost;
        EXPECT_EQ(aHost.Prepare(aSrc, aDst, aCode), 0u);
        aHost.Execute();
    }
    SetChangeListener(nullptr);
    EXPECT_FALSE(tamtest::FileExists(aDst + "/user/template"));
    EXPECT_EQ(aRecorder.aNotTransferred,
              std::vector<std::string>{aSrc + "/template -> " + aDst +
                                       "/user/template: a link out of the source installation, "
                                       "which a run as root does not follow"});
}

// Only spaces around a value are dropped before its quotes are removed (the
// blanks of the form key = "value"), never tabs: a tab at its end keeps a
// destination from ending in "/", and a tab before its opening quote keeps
// the quote.
TEST(CopyFilesPlugin, OnlySpacesAroundAValueAreDropped) {
    tamtest::InstallationPair aTmp;
    const std::string aSrc = aTmp.Old(), aDst = aTmp.New(), aCode = aTmp / "setup.ini";
    fs::create_directories(aDst);
    tamtest::WriteFile(aSrc + "/lists/a.lst", "a");
    tamtest::WriteFile(aSrc + "/lists/b.lst", "bb");
    tamtest::WriteFile(aSrc + "/lists/c.lst", "ccc");
    tamtest::WriteFile(aCode,
                       "[CopyFileTask]\n"
                       "lists/a.lst = \"spaced/\"  \n"
                       "lists/b.lst=tabbed/\t\n"
                       "lists/c.lst=\t\"quoted/\"\n");
    tamtest::PluginHost aHost;
    EXPECT_EQ(aHost.Prepare(aSrc, aDst, aCode), 6u);
    aHost.Execute();
    EXPECT_EQ(CopiedFiles(aDst), (Tree{"\t\"quoted/c.lst:3", "spaced/a.lst:1", "tabbed/\t:2"}));
}

}  // namespace
