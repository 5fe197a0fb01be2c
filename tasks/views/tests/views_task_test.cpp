// SPDX-License-Identifier: Apache-2.0
// The content views task on real installations in temporary directories:
// discovery, calculation, transfer, and a whole run through the built
// plug-in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/si_environment.h"
#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/dir_entry.h"
#include "platform/run_switches.h"
#include "tasks/views/migration_task_kelvaneviews.h"
#include "tasks/views/migration_task_kelvaneviews_impl.h"
#include "tasks/views/tests/views_fixtures.h"
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace viewstest;
namespace fs = std::filesystem;

// A pair of installations of its own, for each case of a table.
struct FreshInstallations {
    // First, because both paths are built from it; being destroyed last, it also outlives the
    // strings and the environment.
    tamtest::TempDir aDir;
    std::string aS = aDir / "src";
    std::string aT = aDir / "tgt";
    SiEnvironment aE;
    // Only the paths are set. The directories come into being with the first file a test writes,
    // so the target starts out absent.
    FreshInstallations() {
        aE.aSourceInstallDir = String(aS);
        aE.aTargetInstallDir = String(aT);
    }
};

class ViewsTask : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(aSrc);
        fs::create_directories(aTgt);
        aEnv.aSourceInstallDir = String(aSrc);
        aEnv.aTargetInstallDir = String(aTgt);
    }
    void TearDown() override { SetCaseSensitiveOverride(-1); }

    // Returns the path it was given, so a test can make the file and name it in one line.
    std::string view(const std::string& rPath, const std::string& rURL) {
        makeViewFile(rPath, rURL);
        return rPath;
    }
    void sourceList(const std::vector<Entry>& rEntries) {
        makeViewsList(aSrc + "/config/rootstg.scs", rEntries);
    }
    // A missing list and an empty one both come back empty; a test that must tell them apart calls
    // readStream itself.
    std::vector<Entry> targetList() const {
        auto aBytes = readStream(aTgt + "/user/config/rootstg.scs", ".Views");
        return aBytes ? parseViewsStream(*aBytes) : std::vector<Entry>{};
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> a;
        for (const auto& r : aImpl.getCacheFileMap()) a.push_back(r.first.ToStd());
        return a;
    }
    std::vector<Entry> listOf(const char* pKey) const {
        std::vector<Entry> a;
        auto aIt = aImpl.getCacheFileMap().find(String(pKey));
        // A missing key gives an entry that no test expects, so comparing with an empty vector
        // proves that the key exists and has no views.
        if (aIt == aImpl.getCacheFileMap().end()) return {{"NO SUCH KEY", pKey}};
        for (const auto& r : *aIt->second) a.emplace_back(r.aViewPath.ToStd(), r.aViewInfo.ToStd());
        return a;
    }
    std::vector<Entry> views() const {
        std::vector<Entry> a;
        for (const auto& r : aImpl.getViews())
            a.emplace_back(r.aViewPath.ToStd(), r.aViewInfo.ToStd());
        return a;
    }
    // A whole run of the built plug-in from the source to the target; what
    // its preparation counted.
    uint32_t runPlugin() {
        tamtest::PluginHost aHost;
        // The third path is never created here, so the run goes without that file.
        const uint32_t nCounted = aHost.Prepare(aSrc, aTgt, aDir / "no-code-file");
        aHost.Execute();
        aHost.Kill();
        return nCounted;
    }
    // Every file and directory below the target, relative to it.
    std::vector<std::string> targetTree() const {
        std::vector<std::string> a;
        for (const auto& r : fs::recursive_directory_iterator(aTgt))
            a.push_back(fs::relative(r.path(), aTgt).string());
        // Directory iteration has no defined order; sorting makes the trees comparable with
        // literal lists.
        std::sort(a.begin(), a.end());
        return a;
    }

    // Before aSrc and aTgt, which are built from it. aImpl comes last and so is destroyed first,
    // while the directories still exist.
    tamtest::TempDir aDir;
    std::string aSrc = aDir / "src";
    std::string aTgt = aDir / "tgt";
    SiEnvironment aEnv;
    MigrationTask_KelvaneViews_Impl aImpl;
};

// Each view stands for one way of being sorted: by its URL, by where its file lies, or by whether
// the file can be read. The list names them in mixed order to show that each result keeps the
// list's order.
TEST_F(ViewsTask, DiscoverySortsViewsIntoCacheFilesAndViewsThatStay) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/INBOX");
    const std::string b = view(aSrc + "/views/b.scs", "imap://ann@h/Sent");
    const std::string c = view(aSrc + "/deep/x/c.scs", "pop3://bob@p");
    const std::string t = view(aSrc + "/views/t.scs", "private:trashcan:");
    const std::string o = view(aDir / "other/o.scs", "file:///x");
    // "src2" begins with the text of "src", so comparing plain strings would wrongly put this view
    // below the source.
    const std::string s = view(aDir / "src2/s.scs", "imap://sib@h");    // sibling, same prefix
    const std::string u = view(aSrc + "/views/u.scs", "IMAP://zed@h");  // capitals match nothing
    const std::string w = view(aSrc + "/views/w.scs", "http://web/");   // not a listed scheme
    const std::string i = aSrc + "/views/i.scs";
    // This file and j are equally unreadable. The one below the source is dropped, the one outside
    // stays listed, since its place alone decides that.
    tamtest::WriteFile(i, "not a view file");
    const std::string j = aDir / "other/j.scs";
    tamtest::WriteFile(j, "not a view file either");
    sourceList({{o, "io"},
                {a, "ia"},
                {u, "iu"},
                {s, "is"},
                {w, "iw"},
                {b, "ib"},
                {i, "ii"},
                {j, "ij"},
                {aSrc + "/views/missing.scs", "im"},
                {c, "ic"},
                {t, "it"}});

    EXPECT_TRUE(aImpl.init(&aEnv));
    EXPECT_EQ(keys(), (std::vector<std::string>{"annhimap.scs", "bobppop3.scs", "file.scs",
                                                "httpcache.scs", "sibhimap.scs", "trashcan.scs"}));
    EXPECT_EQ(listOf("annhimap.scs"), (std::vector<Entry>{{a, "ia"}, {b, "ib"}}));
    EXPECT_EQ(listOf("bobppop3.scs"), (std::vector<Entry>{{c, "ic"}}));
    EXPECT_EQ(listOf("trashcan.scs"), (std::vector<Entry>{{t, "it"}}));
    // The next three keys have no views: a view outside the source brings only its cache file's
    // name, not itself, because it is not to be copied.
    EXPECT_EQ(listOf("file.scs"), std::vector<Entry>{});
    EXPECT_EQ(listOf("sibhimap.scs"), std::vector<Entry>{});
    EXPECT_EQ(listOf("httpcache.scs"), std::vector<Entry>{});
    // Of u, w, i and the missing file there is no trace, neither here nor in the lists above.
    EXPECT_EQ(views(), (std::vector<Entry>{{o, "io"}, {s, "is"}, {j, "ij"}}));
}

TEST_F(ViewsTask, DiscoveryRunsOnceWithTheFirstEnvironment) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    sourceList({{a, ""}});
    aImpl.init(&aEnv);
    const std::vector<std::string> aFirst = keys();

    tamtest::TempDir aOther;
    view(aOther / "views/z.scs", "imap://zed@h/");
    makeViewsList(aOther / "config/rootstg.scs", {{aOther / "views/z.scs", ""}});
    SiEnvironment aEnv2;
    aEnv2.aSourceInstallDir = String(aOther.Path());
    aEnv2.aTargetInstallDir = String(aOther.Path());
    EXPECT_TRUE(aImpl.init(&aEnv2));
    EXPECT_EQ(keys(), aFirst);
    EXPECT_EQ(listOf("annhimap.scs"), (std::vector<Entry>{{a, ""}}));
}

// Even "httpcache.scs", which needs no view to be found, is left alone when there is no root
// storage file to read. The map stays empty and the target gets no directory.
TEST_F(ViewsTask, WithoutRootStorageFileNothingIsCountedOrCopied) {
    tamtest::WriteFile(aSrc + "/config/httpcache.scs", "cached pages");
    view(aSrc + "/views/a.scs", "imap://ann@h/");
    EXPECT_EQ(aImpl.calcTotalTransferSize(&aEnv), 0u);
    aImpl.transferFiles(&aEnv);
    EXPECT_TRUE(aImpl.getCacheFileMap().empty());
    EXPECT_EQ(targetTree(), std::vector<std::string>{});
}

TEST_F(ViewsTask, CalculationCountsCacheFilesAndViewsBelowTheSourceOnce) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/INBOX");
    const std::string b = view(aSrc + "/views/b.scs", "imap://ann@h/Sent");
    const std::string o = view(aDir / "other/o.scs", "file:///x");
    // a and b share the key "annhimap.scs", so a count made per view would take its 100 and 20
    // bytes twice.
    sourceList({{a, ""}, {b, ""}, {o, ""}});
    tamtest::WriteFile(aSrc + "/config/annhimap.scs", std::string(100, 'c'));
    tamtest::WriteFile(aSrc + "/store/annhimap.scs", std::string(20, 's'));
    tamtest::WriteFile(aSrc + "/config/httpcache.scs", std::string(7, 'h'));
    // Counted through o's URL, although o's own file lies outside the source and is not counted.
    tamtest::WriteFile(aSrc + "/store/file.scs", std::string(1000, 'f'));  // key of a view outside
    tamtest::WriteFile(aSrc + "/store/unrelated.scs", std::string(5000, 'u'));
    const uint32_t nViews = static_cast<uint32_t>(fs::file_size(a) + fs::file_size(b));

    // The sizes differ enough that a wrong sum shows which file was missed or doubled: 1127 bytes
    // of cache files plus the two views. The 5000 bytes of "unrelated.scs", which no key names,
    // must not appear.
    EXPECT_EQ(aImpl.calcTotalTransferSize(&aEnv), 100u + 20u + 7u + 1000u + nViews);
    // Calculation changes nothing, and a second one gives the same.
    EXPECT_EQ(targetTree(), std::vector<std::string>{});
    // The second call meets discovery already done and must neither add up on top of the first nor
    // find the views twice.
    EXPECT_EQ(aImpl.calcTotalTransferSize(&aEnv), 100u + 20u + 7u + 1000u + nViews);
}

// Covers a whole transfer into a target that already has a file at one view's place. Directories
// below the source are kept below "user", and the new list must name the places the copies really
// got.
TEST_F(ViewsTask, TransferCopiesNeverOverwritesAndListsTheNewPlaces) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/INBOX");
    const std::string b = view(aSrc + "/views/sub/b.scs", "imap://ann@h/Sent");
    const std::string c = view(aSrc + "/c.scs", "pop3://bob@p");
    const std::string o = view(aDir / "other/o.scs", "file:///x");
    sourceList({{c, "ic"}, {o, "io"}, {a, "ia"}, {b, "ib"}});
    tamtest::WriteFile(aSrc + "/config/annhimap.scs", "config cache");
    tamtest::WriteFile(aSrc + "/store/annhimap.scs", "store cache");
    tamtest::WriteFile(aSrc + "/store/bobppop3.scs", "pop cache");
    // Takes the first-choice name of a's copy, which therefore goes to "a_2.scs".
    tamtest::WriteFile(aTgt + "/user/views/a.scs", "the target's own view");

    aImpl.transferFiles(&aEnv);

    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/views/a.scs"), "the target's own view");
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/views/a_2.scs"), tamtest::ReadFile(a));
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/views/sub/b.scs"), tamtest::ReadFile(b));
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/c.scs"), tamtest::ReadFile(c));
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/config/annhimap.scs"), "config cache");
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/store/annhimap.scs"), "store cache");
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/store/bobppop3.scs"), "pop cache");
    // The whole tree is compared, so a stray file or directory would fail the test as well as a
    // missing one.
    EXPECT_EQ(targetTree(), (std::vector<std::string>{
                                "user", "user/c.scs", "user/config", "user/config/annhimap.scs",
                                "user/config/rootstg.scs", "user/store", "user/store/annhimap.scs",
                                "user/store/bobppop3.scs", "user/views", "user/views/a.scs",
                                "user/views/a_2.scs", "user/views/sub", "user/views/sub/b.scs"}));
    // Views that stayed first, then the copies in cache file order.
    EXPECT_EQ(targetList(), (std::vector<Entry>{{o, "io"},
                                                {aTgt + "/user/views/a_2.scs", "ia"},
                                                {aTgt + "/user/views/sub/b.scs", "ib"},
                                                {aTgt + "/user/c.scs", "ic"}}));
}

// A cache file that the target already has, in "config" or in "store", keeps out both the source's
// cache file and the views that belong to it. Views of other cache files are still copied and
// listed.
TEST_F(ViewsTask, ACacheFileTheTargetHasSkipsItsViews) {
    for (const char* pWhere : {"config", "store"}) {
        const FreshInstallations aRun;
        const std::string &aS = aRun.aS, &aT = aRun.aT;
        // A copy that can be changed, since aRun is const.
        SiEnvironment aE = aRun.aE;
        const std::string a = view(aS + "/views/a.scs", "imap://ann@h/");
        const std::string c = view(aS + "/views/c.scs", "pop3://bob@p");
        makeViewsList(aS + "/config/rootstg.scs", {{a, "ia"}, {c, "ic"}});
        tamtest::WriteFile(aS + "/config/annhimap.scs", "source cache");
        tamtest::WriteFile(aT + "/user/" + pWhere + "/annhimap.scs", "target cache");

        // A task of its own for each round: discovery runs only once per object, so the fixture's
        // aImpl would keep the first round's views.
        MigrationTask_KelvaneViews_Impl aTask;
        aTask.transferFiles(&aE);
        EXPECT_FALSE(tamtest::FileExists(aT + "/user/views/a.scs")) << pWhere;
        EXPECT_EQ(tamtest::ReadFile(aT + "/user/" + pWhere + "/annhimap.scs"), "target cache");
        if (std::string(pWhere) == "store") {
            // The place in "config" is free here, yet nothing is put there: the target's file in
            // "store" blocks the key in both directories.
            EXPECT_FALSE(tamtest::FileExists(aT + "/user/config/annhimap.scs"));
        }
        EXPECT_TRUE(tamtest::FileExists(aT + "/user/views/c.scs")) << pWhere;
        auto aList = readStream(aT + "/user/config/rootstg.scs", ".Views");
        // Asserted first, because the next line dereferences the optional.
        ASSERT_TRUE(aList) << pWhere;
        EXPECT_EQ(parseViewsStream(*aList), (std::vector<Entry>{{aT + "/user/views/c.scs", "ic"}}));
    }
}

TEST_F(ViewsTask, AnExistingTargetListIsLeftAlone) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    sourceList({{a, "ia"}});
    // Names a view that exists nowhere, so any rewriting or merging of the list would change the
    // file's bytes.
    makeViewsList(aTgt + "/user/config/rootstg.scs", {{"/their/view", "theirs"}});
    const std::string aBefore = tamtest::ReadFile(aTgt + "/user/config/rootstg.scs");
    aImpl.transferFiles(&aEnv);
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/config/rootstg.scs"), aBefore);
    EXPECT_TRUE(tamtest::FileExists(aTgt + "/user/views/a.scs"));  // copied, but unlisted
}

TEST_F(ViewsTask, ACaseInsensitiveTargetListsLowerCasePaths) {
    SetCaseSensitiveOverride(0);
    const std::string aT = aDir / "Target/Inst";
    aEnv.aTargetInstallDir = String(aT);
    const std::string a = view(aSrc + "/Views/Ann.scs", "imap://ann@h/");
    sourceList({{a, "Info Kept"}});
    aImpl.transferFiles(&aEnv);
    EXPECT_TRUE(tamtest::FileExists(aT + "/user/Views/Ann.scs"));
    std::string aLower = aT + "/user/Views/Ann.scs";
    std::transform(aLower.begin(), aLower.end(), aLower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    auto aList = readStream(aT + "/user/config/rootstg.scs", ".Views");
    ASSERT_TRUE(aList);
    EXPECT_EQ(parseViewsStream(*aList), (std::vector<Entry>{{aLower, "Info Kept"}}));
}

// Combines two entries that could lead a copy astray: a path that leaves the source through "..",
// and a URL that gives no cache file name.
TEST_F(ViewsTask, NothingIsWrittenOutsideTheTargetsUserDirectory) {
    // Textually below the source, but ".." leads out of it: a view that stays.
    const std::string aOut = view(aDir / "outside/v.scs", "imap://out@h/");
    const std::string aDotted = aSrc + "/views/../../outside/v.scs";
    // A URL ending in "://" gives the empty cache file name.
    const std::string e = view(aSrc + "/views/e.scs", "imap://");
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    sourceList({{aDotted, "dotted"}, {e, "ie"}, {a, "ia"}});
    // An empty name added to the config directory would give the directory itself. These 3000
    // bytes would show in the count if it were taken for a cache file.
    tamtest::WriteFile(aSrc + "/config/big", std::string(3000, 'x'));

    // Only a is left: the dotted view lies outside, and e has no usable cache file name, so
    // neither adds its size.
    const uint32_t nExpect = static_cast<uint32_t>(fs::file_size(a));
    EXPECT_EQ(aImpl.calcTotalTransferSize(&aEnv), nExpect);  // not the config directory
    aImpl.transferFiles(&aEnv);
    EXPECT_EQ(targetTree(),
              (std::vector<std::string>{"user", "user/config", "user/config/rootstg.scs",
                                        "user/store", "user/views", "user/views/a.scs"}));
    // The dotted path is listed exactly as the source wrote it, not resolved, and e is in no list.
    EXPECT_EQ(targetList(),
              (std::vector<Entry>{{aDotted, "dotted"}, {aTgt + "/user/views/a.scs", "ia"}}));
    // "outside", "src" and "tgt": nothing was created beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(aDir.Path()), fs::directory_iterator()), 3);
}

TEST_F(ViewsTask, BadRootStorageFilesOnlyShrinkWhatIsFound) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    tamtest::WriteFile(aSrc + "/config/httpcache.scs", "http");
    const std::vector<std::pair<const char*, std::string>> aRoots = {
        {"text file", "TEXT"},
        {"empty stream", ""},
        {"header only", le32(1)},
        {"promises four billion", viewsStream({{a, "ia"}}, 0xFFFFFFFF)},
        {"string past the end", le32(1) + le32(1) + std::string("\xff\xff", 2) + a},
    };
    for (const auto& [pWhat, rBytes] : aRoots) {
        tamtest::TempDir aRun;
        SiEnvironment aE;
        aE.aSourceInstallDir = String(aSrc);
        aE.aTargetInstallDir = String(aRun.Path());
        fs::remove(aSrc + "/config/rootstg.scs");
        if (rBytes == "TEXT")
            tamtest::WriteFile(aSrc + "/config/rootstg.scs", "not storage");
        else
            makeStorageFile(aSrc + "/config/rootstg.scs", {{".Views", rBytes}});
        MigrationTask_KelvaneViews_Impl aTask;
        const bool bHasView = std::string(pWhat) == "promises four billion";
        EXPECT_EQ(aTask.calcTotalTransferSize(&aE), 4u + (bHasView ? fs::file_size(a) : 0u))
            << pWhat;
        aTask.transferFiles(&aE);
        EXPECT_EQ(tamtest::ReadFile(aRun / "user/config/httpcache.scs"), "http") << pWhat;
        EXPECT_EQ(tamtest::FileExists(aRun / "user/views/a.scs"), bHasView) << pWhat;
        EXPECT_EQ(tamtest::FileExists(aRun / "user/config/rootstg.scs"), bHasView) << pWhat;
    }
}

TEST_F(ViewsTask, ATargetWhoseUserDirectoryCannotBeMadeGetsNothing) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    sourceList({{a, ""}});
    // A plain file named "user" makes it impossible to create the directory. The transfer must
    // then leave that file as it is and put nothing elsewhere.
    tamtest::WriteFile(aTgt + "/user", "a file where the directory should be");
    aImpl.transferFiles(&aEnv);
    EXPECT_EQ(targetTree(), std::vector<std::string>{"user"});
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user"), "a file where the directory should be");
}

// makeTargetPath turns a view's path into its place below the target's "user" directory. It
// creates the directories on the way but not the file, and chooses a free name.
TEST_F(ViewsTask, MakeTargetPath) {
    const DirEntry aS{String(aSrc)}, aD{String(aTgt)};
    DirEntry aOut(FSYS_FLAG_CURRENT);
    tamtest::WriteFile(aSrc + "/x/y.scs", "v");
    EXPECT_TRUE(aImpl.makeTargetPath(aS, aD, DirEntry{String(aSrc + "/x/y.scs")}, aOut));
    EXPECT_EQ(aOut.Text(), aTgt + "/user/x/y.scs");
    EXPECT_TRUE(tamtest::FileExists(aTgt + "/user/x"));
    // With the first choice taken, the same call has to answer "y_2.scs", the number going before
    // the extension.
    tamtest::WriteFile(aTgt + "/user/x/y.scs", "taken");
    EXPECT_TRUE(aImpl.makeTargetPath(aS, aD, DirEntry{String(aSrc + "/x/y.scs")}, aOut));
    EXPECT_EQ(aOut.Text(), aTgt + "/user/x/y_2.scs");

    // Views not below the source are refused, and nothing is made for them.
    DirEntry aKept(FSYS_FLAG_ABSROOT);
    for (const DirEntry& rView : {aS, aS[1], DirEntry{String(aDir / "else/v")}})
        EXPECT_FALSE(aImpl.makeTargetPath(aS, aD, rView, aKept)) << rView.Text();
    EXPECT_EQ(aKept.Text(), "/");
    // Leading ".." of relative paths never count as lying below the source.
    EXPECT_FALSE(
        aImpl.makeTargetPath(DirEntry{String("..")}, aD, DirEntry{String("../../v")}, aKept));
    // Holds just what the first half of the test made; the refused views added no directory.
    EXPECT_EQ(targetTree(), (std::vector<std::string>{"user", "user/x", "user/x/y.scs"}));
}

// Drives the task through its public Execute with one object for all calls. The order matters: the
// calls that must do nothing come first, so the empty tree proves it.
TEST_F(ViewsTask, TaskObjectModes) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    sourceList({{a, ""}});
    MigrationTask_KelvaneViews aTask(nullptr);
    EXPECT_EQ(aTask.Execute(MIGEXEC_CALC, nullptr), 0u);
    // A value outside the enumeration is neither calculation nor execution and gives 0.
    EXPECT_EQ(aTask.Execute(static_cast<MigrationExecType>(7), &aEnv), 0u);
    EXPECT_EQ(targetTree(), std::vector<std::string>{});
    EXPECT_EQ(aTask.Execute(MIGEXEC_CALC, &aEnv), static_cast<uint32_t>(fs::file_size(a)));
    // Execution returns 0 although it copies; only calculation returns a size.
    EXPECT_EQ(aTask.Execute(MIGEXEC_EXECUTE, &aEnv), 0u);
    EXPECT_TRUE(tamtest::FileExists(aTgt + "/user/views/a.scs"));
}

// The shell example of docs/storage-format.md, between its marker and the
// end of its code block.
std::string documentedExample() {
    const std::string aDoc =
        tamtest::ReadFile(std::string(TAM_SOURCE_DIR) + "/docs/storage-format.md");
    // Must match the document to the letter, line ends included; the text after it is the script
    // itself.
    const std::string aBegin = "<!-- example: installation -->\n```sh\n";
    const size_t nStart = aDoc.find(aBegin);
    if (nStart == std::string::npos) return {};
    const size_t nBody = nStart + aBegin.size();
    const size_t nEnd = aDoc.find("```", nBody);
    // Without a closing fence the result is empty, as with a missing marker, so the caller's
    // assertion catches both.
    return nEnd == std::string::npos ? std::string() : aDoc.substr(nBody, nEnd - nBody);
}

TEST_F(ViewsTask, AnInstallationMadeWithTheSqliteToolAsDocumented) {
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "no sqlite3 tool";
    const std::string aScript = documentedExample();
    ASSERT_FALSE(aScript.empty()) << "the example is missing from docs/storage-format.md";
    tamtest::WriteFile(aDir / "make.sh", aScript);
    ASSERT_EQ(std::system(("cd '" + aDir.Path() + "' && sh ./make.sh").c_str()), 0);

    aImpl.transferFiles(&aEnv);
    EXPECT_EQ(listOf("annmailexampleorgimap.scs"),
              (std::vector<Entry>{{aSrc + "/views/inbox.scs", "left pane"}}));
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/views/inbox.scs"),
              tamtest::ReadFile(aSrc + "/views/inbox.scs"));
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/store/annmailexampleorgimap.scs"), "cached INBOX");
    EXPECT_EQ(targetList(), (std::vector<Entry>{{aTgt + "/user/views/inbox.scs", "left pane"}}));
}

// Runs everything through the plug-in host, so the views task works beside the transfer of the
// profile and both have to leave their results in one target.
TEST_F(ViewsTask, AWholeRunThroughThePlugin) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    const std::string o = view(aDir / "other/o.scs", "pop3://o@h/");
    sourceList({{o, "io"}, {a, "ia"}});
    tamtest::WriteFile(aSrc + "/store/annhimap.scs", std::string(300, 's'));
    tamtest::WriteFile(aSrc + "/tamlynerc", "[INet]\nHomepage=http://home/\nMailPassword=pw\n");
    // The profile's bytes are not in the sum: only the 300 of the cache file and the view below
    // the source are.
    EXPECT_EQ(runPlugin(), 300u + static_cast<uint32_t>(fs::file_size(a)));
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/views/a.scs"), tamtest::ReadFile(a));
    EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/store/annhimap.scs"), std::string(300, 's'));
    EXPECT_EQ(targetList(), (std::vector<Entry>{{o, "io"}, {aTgt + "/user/views/a.scs", "ia"}}));
    // Read through Config rather than compared as text, so the test asks for the values and not
    // for the file's exact layout.
    Config aProfile{String(aTgt + "/user/tamlynerc")};
    aProfile.SetGroup(String("INet"));
    EXPECT_EQ(aProfile.ReadKey(String("Homepage")).ToStd(), "http://home/");
    EXPECT_EQ(aProfile.ReadKey(String("MailPassword")).ToStd(), "pw");
}

// Another SQLite client may keep a view file's text in UTF-16; read after
// the views list, which is UTF-8, it still leads to its cache file.
TEST_F(ViewsTask, AViewFileKeptInUtf16IsReadAfterTheList) {
    for (const char* pEncoding : {"UTF-16le", "UTF-16be"}) {
        SCOPED_TRACE(pEncoding);
        // Both sides are cleared, or the second round would find the first one's cache file in the
        // target and skip the view.
        fs::remove_all(aSrc);
        fs::remove_all(aTgt);
        const std::string a = aSrc + "/views/a.scs";
        makeStorageFileWithSqlite(a, {{"own.props", ownProps("imap://ann@h/")}}, pEncoding);
        sourceList({{a, "ia"}});
        tamtest::WriteFile(aSrc + "/store/annhimap.scs", "cached");
        // 6 is the length of "cached". That it is counted at all shows that the view's URL was
        // read from the UTF-16 file, since only the URL leads to "annhimap.scs".
        EXPECT_EQ(runPlugin(), 6u + static_cast<uint32_t>(fs::file_size(a)));
        EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/store/annhimap.scs"), "cached");
        EXPECT_EQ(targetList(), (std::vector<Entry>{{aTgt + "/user/views/a.scs", "ia"}}));
    }
}

// What the task tells the listener of: counted sizes and skipped places.
struct CountAndSkipRecorder : ChangeListener {
    uint64_t nCounted = 0;
    std::vector<std::string> aCounted;
    std::vector<std::pair<std::string, std::string>> aSkipped;  // target, reason
    void OnFileCounted(const std::string& rPath, uint64_t nBytes) override {
        nCounted += nBytes;
        aCounted.push_back(rPath);
    }
    void OnFileSkipped(const std::string&, const std::string& rTarget,
                       const std::string& rReason) override {
        aSkipped.emplace_back(rTarget, rReason);
    }
    // The placements an earlier run made, as its journal would name them:
    // (source, target) and the source's identity then.
    struct Placed {
        std::string aSource, aTarget;
        SourceIdentity aIdentity;
    };
    std::vector<Placed> aPlaced;
    bool IsAlreadyPlaced(const std::string& rSource, const std::string& rTarget,
                         const SourceIdentity& rIdentity) override {
        for (const Placed& r : aPlaced)
            if (r.aSource == rSource && r.aTarget == rTarget &&
                r.aIdentity.nInode == rIdentity.nInode && r.aIdentity.nSize == rIdentity.nSize &&
                r.aIdentity.nMTimeSec == rIdentity.nMTimeSec &&
                r.aIdentity.nMTimeNsec == rIdentity.nMTimeNsec)
                return true;
        return false;
    }
};

class ListeningViewsTask : public ViewsTask {
protected:
    void SetUp() override {
        // The base makes the directories first; the recorder is set last, so it hears only what
        // the test itself causes.
        ViewsTask::SetUp();
        SetChangeListener(&aRecorder);
    }
    void TearDown() override {
        // The listener is a plain pointer to a member of this fixture, so it has to be taken back
        // before the fixture is destroyed.
        SetChangeListener(nullptr);
        ViewsTask::TearDown();
    }
    CountAndSkipRecorder aRecorder;
};

// Through the loaded plug-in: on a first run a view whose first-choice name
// in the target is taken, even by a copy byte for byte the view, gets a new
// name beside it and is listed there; only a run that goes on after a cut
// one, whose listener confirms that copy as its own, lists the copy there.
TEST_F(ViewsTask, AFirstRunGivesATakenNameANewOneThroughThePlugin) {
    for (const bool bGoesOn : {false, true}) {
        SCOPED_TRACE(bGoesOn ? "a run that goes on after a cut one" : "a first run");
        fs::remove_all(aSrc);
        fs::remove_all(aTgt);
        const std::string a = view(aSrc + "/views/a.scs", "news://h/group");
        sourceList({{a, "ia"}});
        tamtest::WriteFile(aTgt + "/user/views/a.scs", tamtest::ReadFile(a));
        CountAndSkipRecorder aJournal;
        SourceIdentity aIdentity;
        ASSERT_TRUE(IdentifySource(DirEntry(std::string_view(a)), aIdentity));
        aJournal.aPlaced.push_back({a, aTgt + "/user/views/a.scs", aIdentity});
        SetChangeListener(&aJournal);
        {
            const RunModes aModes({.bSkipPlaced = bGoesOn});
            runPlugin();
        }
        SetChangeListener(nullptr);
        const std::string aListed = bGoesOn ? "/user/views/a.scs" : "/user/views/a_2.scs";
        EXPECT_EQ(targetList(), (std::vector<Entry>{{aTgt + aListed, "ia"}}));
        EXPECT_EQ(tamtest::FileExists(aTgt + "/user/views/a_2.scs"), !bGoesOn);
        EXPECT_EQ(tamtest::ReadFile(aTgt + "/user/views/a.scs"), tamtest::ReadFile(a));
    }
}

// A views list that names itself as a view (it has an "own.props" stream,
// so it reads as one) would have its copy made where the new list goes,
// which then could not be written: it is neither counted nor copied.
TEST_F(ViewsTask, AViewsListThatListsItselfNeverTakesTheNewListsPlace) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    const std::string aList = aSrc + "/config/rootstg.scs";
    // Both streams are in one file: ".Views" makes it the list, "own.props" makes it pass for a
    // view of the same cache file as a.
    makeStorageFile(aList, {{".Views", viewsStream({{aList, "itself"}, {a, "ia"}})},
                            {"own.props", ownProps("imap://ann@h/")}});
    {
        tamtest::PluginHost aHost;
        // The size of a alone; the list's own size would show here if it were taken for a view.
        EXPECT_EQ(aHost.Prepare(aSrc, aTgt, aDir / "no-code-file"),
                  static_cast<uint32_t>(fs::file_size(a)));
        aHost.Execute();
        aHost.Kill();
    }
    EXPECT_EQ(targetList(), (std::vector<Entry>{{aTgt + "/user/views/a.scs", "ia"}}));
    // A copy of the source's list would have brought this stream along, so its absence shows that
    // the list was newly written.
    EXPECT_FALSE(readStream(aTgt + "/user/config/rootstg.scs", "own.props"));
    EXPECT_EQ(targetTree(), (std::vector<std::string>{
                                "user", "user/config", "user/config/rootstg.scs", "user/store",
                                "user/tamlynerc", "user/views", "user/views/a.scs"}));
}

// A run stopped between the copies of the views and the writing of the
// list leaves copies that no list names. The run that goes on after it
// lists such a copy at the view's first-choice name instead of copying the
// view again beside it, but only where the listener confirms that the cut
// run placed that very file from this unchanged source (skip mode), and the
// target has no list yet: on any other run, and for anything else at that
// name, the name is the target's and the view goes beside it under a new
// one, as on a first run.
TEST_F(ListeningViewsTask, ACutRunsViewCopiesAreListedNotCopiedAgain) {
    enum Confirmed { kNo, kYes, kStale };
    struct Case {
        const char* pWhat;
        bool bSameContent;
        bool bTargetHasList;
        Confirmed eConfirmed;
        bool bSkipMode;
        const char* pListedName;  // of the view's copy, when listed
    };
    const Case aCases[] = {
        {"a copy byte for byte the view, on a first run", true, false, kNo, false, "a_2.scs"},
        {"the same in a rerun that has no word of it", true, false, kNo, true, "a_2.scs"},
        {"the cut run's copy, confirmed", true, false, kYes, true, "a.scs"},
        {"confirmed, but the run is no rerun", true, false, kYes, false, "a_2.scs"},
        {"confirmed for the source as it was before", true, false, kStale, true, "a_2.scs"},
        {"another file at its name", false, false, kNo, true, "a_2.scs"},
        {"the cut run's copy, and the target has a list", true, true, kYes, true, nullptr},
    };
    for (const Case& r : aCases) {
        const FreshInstallations aRun;
        const std::string &aS = aRun.aS, &aT = aRun.aT;
        SiEnvironment aE = aRun.aE;
        const std::string a = view(aS + "/views/a.scs", "news://h/group");
        makeViewsList(aS + "/config/rootstg.scs", {{a, "ia"}});
        tamtest::WriteFile(aT + "/user/views/a.scs",
                           r.bSameContent ? tamtest::ReadFile(a) : std::string("their view"));
        if (r.bTargetHasList)
            makeViewsList(aT + "/user/config/rootstg.scs", {{"/their/view", "theirs"}});
        aRecorder.aSkipped.clear();
        aRecorder.aPlaced.clear();
        if (r.eConfirmed != kNo) {
            SourceIdentity aIdentity;
            ASSERT_TRUE(IdentifySource(DirEntry(std::string_view(a)), aIdentity));
            if (r.eConfirmed == kStale) ++aIdentity.nMTimeSec;
            aRecorder.aPlaced.push_back({a, aT + "/user/views/a.scs", aIdentity});
        }

        {
            const RunModes aModes({.bSkipPlaced = r.bSkipMode});
            MigrationTask_KelvaneViews_Impl aTask;
            aTask.transferFiles(&aE);
        }
        const auto aBytes = readStream(aT + "/user/config/rootstg.scs", ".Views");
        ASSERT_TRUE(aBytes) << r.pWhat;
        if (r.pListedName) {
            EXPECT_EQ(parseViewsStream(*aBytes),
                      (std::vector<Entry>{{aT + "/user/views/" + r.pListedName, "ia"}}))
                << r.pWhat;
        } else {
            EXPECT_EQ(parseViewsStream(*aBytes), (std::vector<Entry>{{"/their/view", "theirs"}}))
                << r.pWhat;
        }
        const bool bReused =
            r.bSameContent && r.eConfirmed == kYes && r.bSkipMode && !r.bTargetHasList;
        EXPECT_EQ(tamtest::FileExists(aT + "/user/views/a_2.scs"), !bReused) << r.pWhat;
        EXPECT_EQ(tamtest::ReadFile(aT + "/user/views/a.scs"),
                  r.bSameContent ? tamtest::ReadFile(a) : std::string("their view"))
            << r.pWhat;
        const bool bToldReused =
            std::count(aRecorder.aSkipped.begin(), aRecorder.aSkipped.end(),
                       std::make_pair(aT + "/user/views/a.scs", std::string("already placed")));
        EXPECT_EQ(bToldReused, bReused) << r.pWhat;
    }
}

// Calculation tells each counted file with its size, and the sizes add up
// to the count; the transfer tells what it leaves alone on purpose.
TEST_F(ListeningViewsTask, CountsAndSkipsAreTold) {
    const std::string a = view(aSrc + "/views/a.scs", "imap://ann@h/");
    const std::string c = view(aSrc + "/views/c.scs", "pop3://bob@p");
    sourceList({{a, "ia"}, {c, "ic"}});
    tamtest::WriteFile(aSrc + "/config/annhimap.scs", std::string(700, 'c'));
    tamtest::WriteFile(aSrc + "/store/annhimap.scs", std::string(300, 's'));
    // 700 + 300 bytes of cache files and the two views. "bobppop3.scs" is a key too, but has no
    // file in the source and is not told.
    const uint32_t nTotal = aImpl.calcTotalTransferSize(&aEnv);
    EXPECT_EQ(aRecorder.nCounted, nTotal);
    // Sorted because the test asks which files were told, not in what order.
    std::sort(aRecorder.aCounted.begin(), aRecorder.aCounted.end());
    EXPECT_EQ(aRecorder.aCounted, (std::vector<std::string>{aSrc + "/config/annhimap.scs",
                                                            aSrc + "/store/annhimap.scs", a, c}));

    // Put there only after the calculation, so the skips can come from the transfer alone.
    tamtest::WriteFile(aTgt + "/user/store/annhimap.scs", "the target's own");
    makeViewsList(aTgt + "/user/config/rootstg.scs", {{"/their/view", "theirs"}});
    aImpl.transferFiles(&aEnv);
    // Here the order does count: cache files are handled before the list. The source's cache file
    // in "config" is held back as well, but the one skip names the target's file that caused it.
    EXPECT_EQ(aRecorder.aSkipped, (std::vector<std::pair<std::string, std::string>>{
                                      {aTgt + "/user/store/annhimap.scs", "the target has one"},
                                      {aTgt + "/user/config/rootstg.scs", "the target has one"}}));
}

}  // namespace
