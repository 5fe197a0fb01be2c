// SPDX-License-Identifier: Apache-2.0
// Installations nobody has looked at for years: links in odd places, odd
// names, very deep trees, huge profiles and views lists, and paths and URLs
// built to lead out of the target installation. Each run, in a child
// process, must end normally, change nothing outside the target
// installation (the whole temporary directory around it is compared before
// and after), keep every file the target held, leave no temporary file and
// still transfer what can be transferred.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_entry.h"
#include "tasks/views/kelvane_view_file_impl.h"
#include "tasks/views/tests/views_fixtures.h"
#include "tests/robustness/robust_support.h"

namespace {

using namespace robust;
namespace fs = std::filesystem;
using tamtest::ReadFile;
using tamtest::WriteFile;
using namespace std::string_literals;

class Hostile : public ::testing::Test {
protected:
    // Trees deeper than PATH_MAX are beyond what TempDir can remove.
    ~Hostile() override { RemoveTree(aLayout.aRoot); }

    // One whole run with the checks that hold for every hostile installation;
    // leaves the target as it is afterwards in aAfter.
    void MigrateAndCheck() {
        const std::set<std::string> aNotOutside = {"new"};
        const Tree aOutsideBefore = Snapshot(aLayout.aRoot, aNotOutside);
        aBefore = Snapshot(aLayout.aTarget);
        ASSERT_EQ(DescribeStatus(MigrateInChild(aLayout)), "exited 0");
        EXPECT_EQ(Diff(aOutsideBefore, Snapshot(aLayout.aRoot, aNotOutside)), "");
        aAfter = Snapshot(aLayout.aTarget);
        aSourceAfter = Snapshot(aLayout.aSource);
        for (const auto& [rPath, rNode] : aBefore)
            EXPECT_TRUE(aAfter.count(rPath)) << "lost: " << Printable(rPath);
        EXPECT_EQ(Temporaries(aAfter), std::vector<std::string>{});
    }

    // The source file rSourceRel arrived at rTargetRel, byte for byte.
    void ExpectCopied(const std::string& rSourceRel, const std::string& rTargetRel) {
        const Tree& aSource = aSourceAfter;
        ASSERT_TRUE(aSource.count(rSourceRel)) << Printable(rSourceRel);
        auto it = aAfter.find(rTargetRel);
        ASSERT_TRUE(it != aAfter.end()) << "not copied: " << Printable(rTargetRel);
        EXPECT_EQ(it->second.cKind, 'f') << Printable(rTargetRel);
        EXPECT_EQ(it->second.nHash, aSource.at(rSourceRel).nHash) << Printable(rTargetRel);
        EXPECT_EQ(it->second.nSize, aSource.at(rSourceRel).nSize) << Printable(rTargetRel);
    }

    void CodeFile(const std::string& rEntries) {
        WriteFile(aLayout.aCodeFile, "[CopyFileTask]\n" + rEntries);
    }
    std::string ListedPath(const std::string& rTargetRel) const {
        return aLayout.Target(rTargetRel);
    }

    Layout aLayout;
    Tree aBefore;
    Tree aAfter;
    Tree aSourceAfter;
};

TEST_F(Hostile, LinkLoopsAndLinksOutOfTheSource) {
    MakeInstallations(aLayout);
    WriteFile(aLayout.aRoot + "/outside/secret.txt", "a file outside both installations");
    fs::create_directory_symlink(".", aLayout.Source("work/loop"));
    fs::create_directory_symlink("../..", aLayout.Source("work/sub/up"));
    fs::create_directory_symlink("../../outside", aLayout.Source("work/out"));
    fs::create_directory_symlink("/", aLayout.Source("work/root"));
    fs::create_symlink("../../outside/secret.txt", aLayout.Source("work/outside-file.txt"));
    fs::create_symlink("self.txt", aLayout.Source("work/self.txt"));
    // A view reached through a link to a directory outside the source.
    viewstest::makeViewFile(aLayout.aRoot + "/outside-views/linked.scs", "imap://linked@host/");
    fs::create_directory_symlink("../outside-views", aLayout.Source("linked-views"));
    viewstest::makeViewsList(aLayout.Source("config/rootstg.scs"),
                             {{aLayout.Source("linked-views/linked.scs"), "linked"},
                              {aLayout.Source("work/loop/loop/loop/a.txt"), "through the loop"}});
    CodeFile("work/=work/|||1\nwork/loop/=loop-copy/\n");
    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());

    ExpectCopied("work/a.txt", "work/a.txt");
    ExpectCopied("work/sub/b.txt", "work/sub/b.txt");
    // A link to a file is copied as the file, except, as root, one that
    // leads out of the source installation; links to directories that loop
    // or lead out are not followed.
    const bool bPrivileged = geteuid() == 0;
    if (bPrivileged) {
        EXPECT_FALSE(aAfter.count("work/outside-file.txt"));
    } else {
        EXPECT_EQ(aAfter.at("work/outside-file.txt").nHash,
                  HashOf("a file outside both installations"));
    }
    for (const char* p : {"work/loop", "work/out", "work/root", "work/sub/up", "work/self.txt"})
        EXPECT_FALSE(aAfter.count(p)) << p;
    // The key that is a link is followed once, to the directory it names.
    ExpectCopied("work/a.txt", "loop-copy/a.txt");
    EXPECT_FALSE(aAfter.count("loop-copy/loop"));
    for (const auto& [rPath, rNode] : aAfter) EXPECT_NE(rNode.cKind, 'l') << Printable(rPath);

    // The view is inside the source by its path and is copied from where the
    // link leads (not by root: the file lies outside); the entry through the
    // loop is a file, not a view.
    EXPECT_EQ(aAfter.count("user/linked-views/linked.scs"), bPrivileged ? 0u : 1u);
    std::vector<std::string> aListed;
    for (const auto& [rPath, rInfo] : ViewsListOf(aLayout.Target(kViewsList)))
        aListed.push_back(rInfo);
    EXPECT_EQ(aListed,
              bPrivileged ? std::vector<std::string>{} : std::vector<std::string>{"linked"});
}

TEST_F(Hostile, DanglingLinks) {
    MakeInstallations(aLayout);
    fs::create_symlink("nowhere.txt", aLayout.Source("work/dangling.txt"));
    fs::create_directory_symlink("/nonexistent/directory", aLayout.Source("work/dangling-dir"));
    fs::create_symlink("gone.scs", aLayout.Source("views/dangling.scs"));
    fs::remove(aLayout.Source("store/" + InboxCacheName()));
    fs::create_symlink("missing-cache", aLayout.Source("store/" + InboxCacheName()));
    fs::remove(aLayout.Source("user/database/contacts.sdb"));
    fs::create_symlink("missing.sdb", aLayout.Source("user/database/contacts.sdb"));
    viewstest::makeViewsList(aLayout.Source("config/rootstg.scs"),
                             {{aLayout.Source("views/dangling.scs"), "dangling"},
                              {aLayout.Source("views/inbox.scs"), "inbox"}});
    // In the target, a dangling link where a copy goes, pointing outside it:
    // the copy replaces the link and is not written through it; run by root,
    // the link is left alone.
    fs::remove(aLayout.Target("work/a.txt"));
    fs::create_symlink("../../outside/made-through-a-link.txt", aLayout.Target("work/a.txt"));
    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());

    if (geteuid() == 0)
        EXPECT_EQ(aAfter.at("work/a.txt").cKind, 'l');
    else
        ExpectCopied("work/a.txt", "work/a.txt");
    ExpectCopied("work/sub/b.txt", "work/sub/b.txt");
    EXPECT_FALSE(aAfter.count("work/dangling.txt"));
    EXPECT_FALSE(aAfter.count("work/dangling-dir"));
    EXPECT_FALSE(aAfter.count("user/database/_address.sdb"));
    ExpectCopied("database/contacts.dbf", "user/database/address/address.dbf");
    // The inbox's cache file in store is dangling, the one in config is not.
    ExpectCopied("config/" + InboxCacheName(), "user/config/" + InboxCacheName());
    EXPECT_FALSE(aAfter.count("user/store/" + InboxCacheName()));
    EXPECT_EQ(
        ViewsListOf(aLayout.Target(kViewsList)),
        (std::vector<std::pair<std::string, std::string>>{{ListedPath(kInboxView), "inbox"}}));
}

TEST_F(Hostile, NamesWithBlanksLineBreaksAndBytesThatAreNotUtf8) {
    MakeInstallations(aLayout);
    const std::vector<std::string> aNames = {
        "a b.txt", "line\nbreak.txt", "\xFF\xFE\xE9.txt", " leading",  "trailing ", "tab\there",
        "\r\n",    "quote\"d",        "back\\slash",      "semi;colon"};
    for (const std::string& r : aNames) WriteFile(aLayout.Source("work/" + r), "content of " + r);
    WriteFile(aLayout.Source("work/dir with\nbreak \xE9/inner file.txt"), "inner");
    const std::string aView = "views/my view \xE9\n.scs";
    const std::string aURL = "imap://J\xF6rg M\xFCller@h\xF6st/IN BOX";
    viewstest::makeViewFile(aLayout.Source(aView), aURL);
    const std::string aCache = KelvaneViewFile_Impl::OwnURL2FileName(String(aURL)).ToStd();
    WriteFile(aLayout.Source("config/" + aCache), "cache of an odd URL");
    viewstest::makeViewsList(aLayout.Source("config/rootstg.scs"),
                             {{aLayout.Source(aView), "odd \xE9 info\n"}});
    WriteFile(aLayout.Source("tamlynerc"),
              "[User]\nUser-Name=Br\xFC"
              "ck \x80 \x01 end\n"
              "[Database]\nAddressbook=$(inst)/user/data base/con tacts.sdb;con tacts\n"
              "[Common]\nAddressBookFields=F\xFCrst=Vorname\n");
    WriteFile(aLayout.Source("database/con tacts.dbf"), "odd table");
    WriteFile(aLayout.Source("database/con tacts.dbt"), "odd memo");
    WriteFile(aLayout.Source("user/data base/con tacts.sdb"), "odd sdb");
    CodeFile("work/=work/\nwork/a b.txt=single/a b copy.txt\n");
    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());

    for (const std::string& r : aNames) ExpectCopied("work/" + r, "work/" + r);
    ExpectCopied("work/dir with\nbreak \xE9/inner file.txt",
                 "work/dir with\nbreak \xE9/inner file.txt");
    ExpectCopied("work/a b.txt", "single/a b copy.txt");
    ExpectCopied(aView, "user/" + aView);
    ExpectCopied("config/" + aCache, "user/config/" + aCache);
    EXPECT_EQ(ViewsListOf(aLayout.Target(kViewsList)),
              (std::vector<std::pair<std::string, std::string>>{
                  {ListedPath("user/" + aView), "odd \xE9 info\n"}}));
    ExpectCopied("database/con tacts.dbf", "user/database/address/address.dbf");
    ExpectCopied("user/data base/con tacts.sdb", "user/database/_address.sdb");
    // Profile values are converted from the old character set, the column
    // map is carried as it is.
    EXPECT_NE(ReadFile(aLayout.Target(kProfile))
                  .find("User-Name=Br\xC3\xBC"
                        "ck \xE2\x82\xAC \x01 end\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(aLayout.Target("user/database/addrconvrc"))
                  .find("LogicColumnToLangColumn=F\xFCrst=Vorname\n"),
              std::string::npos);
}

// Makes rBase/<name>/<name>/... nLevels deep below rBase, with a file at
// every level, through directory descriptors so that the tree may be deeper
// than a path can name. Returns the relative path of every file.
std::vector<std::string> MakeDeepTree(const std::string& rBase, unsigned nLevels,
                                      const std::string& rName) {
    std::vector<std::string> aFiles;
    fs::create_directories(rBase);
    int nDir = open(rBase.c_str(), O_RDONLY | O_DIRECTORY);
    std::string aRel;
    for (unsigned i = 0; i < nLevels && nDir >= 0; ++i) {
        const std::string aLevel = rName + std::to_string(i);
        mkdirat(nDir, aLevel.c_str(), 0755);
        const int nNext = openat(nDir, aLevel.c_str(), O_RDONLY | O_DIRECTORY);
        close(nDir);
        nDir = nNext;
        aRel += (aRel.empty() ? "" : "/") + aLevel;
        const int nFile = openat(nDir, "f.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string aContent = "level " + std::to_string(i);
        if (nFile >= 0 && write(nFile, aContent.data(), aContent.size()) > 0)
            aFiles.push_back(aRel + "/f.txt");
        if (nFile >= 0) close(nFile);
    }
    if (nDir >= 0) close(nDir);
    return aFiles;
}

TEST_F(Hostile, ADirectoryTree200LevelsDeep) {
    MakeInstallations(aLayout);
    const std::vector<std::string> aFiles = MakeDeepTree(aLayout.Source("deep"), 200, "d");
    ASSERT_EQ(aFiles.size(), 200u);
    CodeFile("deep/=deep/|||1\n");
    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());
    for (const std::string& r : aFiles) ExpectCopied("deep/" + r, "deep/" + r);
}

TEST_F(Hostile, ATree200LevelsDeepWhosePathsOutgrowWhatTheSystemTakes) {
    MakeInstallations(aLayout);
    const std::string aName(40, 'n');
    const std::vector<std::string> aFiles = MakeDeepTree(aLayout.Source("deep"), 200, aName);
    ASSERT_EQ(aFiles.size(), 200u);
    CodeFile("deep/=deep/|||1\n");
    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());
    // Copied as deep as the system can name the paths (with room for the
    // temporary name a copy is made under), and nothing beyond.
    size_t nCopied = 0;
    for (const std::string& r : aFiles) {
        const size_t nLength = aLayout.Target("deep/" + r).size();
        if (nLength + std::string_view(".tam-copy-XXXXXX").size() < PATH_MAX) {
            ExpectCopied("deep/" + r, "deep/" + r);
            ++nCopied;
        } else if (nLength >= PATH_MAX) {
            EXPECT_FALSE(aAfter.count("deep/" + r)) << nLength;
        }
    }
    EXPECT_GT(nCopied, 50u);
    EXPECT_LT(nCopied, 150u);
}

TEST_F(Hostile, ProfilesOfTenMegabytes) {
    MakeInstallations(aLayout);
    // Lines of every kind before the groups that count: plain entries, a line
    // of a megabyte (longer than any value the runtime holds), NUL bytes, CRs,
    // lines that look like groups but are not.
    std::string aJunk = "[Junk]\n";
    aJunk += "Huge=" + std::string(1 << 20, 'h') + "\n";
    aJunk += "Nul=a\0b\0c\n[not a group\nCr=\r\r\n=no key\n"s;
    aJunk.reserve(10 << 20);
    for (unsigned n = 0; aJunk.size() < (10u << 20); ++n)
        aJunk += "Key" + std::to_string(n) + "=" + std::string(60, 'v') + "\n";
    WriteFile(aLayout.Source("tamlynerc"), aJunk + ReadFile(aLayout.Source("tamlynerc")));
    const std::string aPadding = "[Padding]\n" + aJunk.substr(7);
    const std::string aTargetBefore = aPadding + ReadFile(aLayout.Target(kProfile));
    WriteFile(aLayout.Target(kProfile), aTargetBefore);
    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());

    const std::string aProfile = ReadFile(aLayout.Target(kProfile));
    // What the target had stays byte for byte; the entries arrive.
    EXPECT_EQ(aProfile.compare(0, aPadding.size(), aPadding), 0);
    for (const char* pLine :
         {"User-Id=42\n", "User-FirstName=Ann\n", "Homepage=http://ann.example.org/\n",
          "DNS=10.0.0.1\n", "Work-Path=/home/ann/work\n",
          "Template-Path=/opt/new/template;/home/ann/tpl\n", "[Window]\nSize=800x600\n"})
        EXPECT_NE(aProfile.find(pLine), std::string::npos) << pLine;
    ExpectCopied("work/a.txt", "work/a.txt");
    ExpectCopied("database/contacts.dbf", "user/database/address/address.dbf");
}

// The old suite died within a transaction on its views list: SQLite's
// journal lies beside config/rootstg.scs, and the file holds pages of the
// unfinished transaction. The views move as any SQLite client would read
// the list after rolling the journal back, and the old installation stays
// exactly as it was, journal included.
TEST_F(Hostile, AViewsListLeftWithTheJournalOfAKilledWriter) {
    MakeInstallations(aLayout);
    const std::string aList = aLayout.Source("config/rootstg.scs");
    const auto aListed = ViewsListOf(aList);
    ASSERT_EQ(aListed.size(), 3u);
    const std::optional<std::string> aClean = ReadFile(aList);
    const int nStatus = RunInChild([&] {
        sqlite3* pDb = nullptr;
        if (sqlite3_open(aList.c_str(), &pDb) != SQLITE_OK) return 1;
        // A cache this small spills the changed pages into the file.
        if (sqlite3_exec(pDb,
                         "PRAGMA cache_size = 1; BEGIN;"
                         " UPDATE streams SET data = zeroblob(length(data));"
                         " INSERT INTO streams VALUES ('/', 'spill', zeroblob(1000000));",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            return 2;
        kill(getpid(), SIGKILL);
        return 3;
    });
    ASSERT_EQ(DescribeStatus(nStatus), "killed by signal 9");
    ASSERT_TRUE(fs::exists(aList + "-journal"));
    ASSERT_NE(ReadFile(aList), aClean) << "the transaction has not reached the file";
    const Tree aSourceBefore = Snapshot(aLayout.aSource);

    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());
    EXPECT_EQ(Diff(aSourceBefore, aSourceAfter), "");
    ExpectCopied("views/inbox.scs", kInboxView);
    ExpectCopied("views/news.scs", kNewsView);
    EXPECT_EQ(ViewsListOf(aLayout.Target(kViewsList)).size(), 3u);
}

TEST_F(Hostile, ARootStorageFileListing100000Views) {
    MakeInstallations(aLayout);
    std::vector<viewstest::Entry> aList = {{aLayout.Source("views/inbox.scs"), "inbox"}};
    for (unsigned i = 0; i < 100; ++i)
        WriteFile(aLayout.aRoot + "/elsewhere/v" + std::to_string(i), "a view elsewhere");
    for (unsigned i = 0; i < 100000; ++i)
        aList.emplace_back(aLayout.aRoot + "/elsewhere/v" + std::to_string(i % 100),
                           "info-" + std::to_string(i));
    aList.emplace_back(aLayout.Source("views/news.scs"), "news");
    viewstest::makeViewsList(aLayout.Source("config/rootstg.scs"), aList);
    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());

    // The views that stay, in their order, then the copied ones.
    const auto aWritten = ViewsListOf(aLayout.Target(kViewsList));
    ASSERT_EQ(aWritten.size(), 100002u);
    for (size_t i = 0; i < 100000; ++i)
        if (aWritten[i].second != aList[i + 1].second || aWritten[i].first != aList[i + 1].first) {
            ADD_FAILURE() << "entry " << i << ": " << aWritten[i].second;
            break;
        }
    EXPECT_EQ(aWritten[100000], (viewstest::Entry{ListedPath(kInboxView), "inbox"}));
    EXPECT_EQ(aWritten[100001], (viewstest::Entry{ListedPath(kNewsView), "news"}));
    ExpectCopied("views/inbox.scs", kInboxView);
}

TEST_F(Hostile, ViewPathsAndURLsBuiltToLeaveTheTarget) {
    MakeInstallations(aLayout);
    WriteFile(aLayout.aRoot + "/outside/a.txt", "outside");
    viewstest::makeViewFile(aLayout.aRoot + "/outside/escape.scs", "imap://out@side/");
    WriteFile(aLayout.Target("user/views/theirs.scs"), "a view of the target's own");
    std::vector<viewstest::Entry> aList = {
        {aLayout.Source("views/../../outside/escape.scs"), "climbs out"},
        {aLayout.Source("views/./dots.scs"), "dots"},
        {aLayout.aSource + "//views///slashes.scs", "slashes"},
        {aLayout.Target("user/views/theirs.scs"), "the target's"},
        {aLayout.aSource, "the source itself"}};
    viewstest::makeViewFile(aLayout.Source("views/dots.scs"), "imap://dots@host/");
    viewstest::makeViewFile(aLayout.Source("views/slashes.scs"), "imap://slashes@host/");
    const std::vector<std::string> aURLs = {
        "imap://..@../", "news:../../../../etc/passwd", "private:searchfolder:imap://../../x/",
        "private:trashcan:../../../", "imap://%2e%2e%2f%2e%2e@host/", "imap://a/..@c/",
        "pop3://" + std::string(3000, '.') + "@host", "imap://" + std::string(400, 'x') + "@host/",
        "imap://", "file:///../../../etc/", "vim://../@../../:99/",
        // The name of the views list itself.
        "news:rootstg"};
    for (size_t i = 0; i < aURLs.size(); ++i) {
        const std::string aView = "views/h" + std::to_string(i) + ".scs";
        viewstest::makeViewFile(aLayout.Source(aView), aURLs[i]);
        aList.emplace_back(aLayout.Source(aView), "hostile-" + std::to_string(i));
        const std::string aName = KelvaneViewFile_Impl::OwnURL2FileName(String(aURLs[i])).ToStd();
        if (aName.empty()) continue;
        ASSERT_TRUE(DirEntry::IsPlainFileName(aName)) << aName;
        // config/rootstg.scs is there already: the views list itself.
        if (aName != "rootstg.scs")
            WriteFile(aLayout.Source("config/" + aName), "cache of " + aURLs[i]);
        WriteFile(aLayout.Source("store/" + aName), "store of " + aURLs[i]);
    }
    viewstest::makeViewsList(aLayout.Source("config/rootstg.scs"), aList);
    WriteFile(aLayout.Source("tamlynerc"),
              ReadFile(aLayout.Source("tamlynerc")) +
                  "[Database]\nAddressbook=$(inst)/../outside/a.txt;../../../outside/a\n");
    CodeFile(
        "../outside/=escaped-key/\n"
        "work/=../../../escaped/\n"
        "work/=/abs/escaped/\n"
        "work/a.txt=../../a-escaped.txt\n"
        "lists/*.lst=..\n"
        "work/=nul\0/../../x/\n"s);
    ASSERT_NO_FATAL_FAILURE(MigrateAndCheck());

    // Climbing and absolute destinations stay below the target.
    ExpectCopied("work/a.txt", "escaped/a.txt");
    ExpectCopied("work/a.txt", "abs/escaped/a.txt");
    ExpectCopied("work/a.txt", "a-escaped.txt");
    EXPECT_FALSE(aAfter.count("escaped-key"));
    EXPECT_FALSE(aAfter.count("nul"));
    EXPECT_EQ(aAfter.at("user/views/theirs.scs"), aBefore.at("user/views/theirs.scs"));
    ExpectCopied("views/dots.scs", "user/views/dots.scs");
    ExpectCopied("views/slashes.scs", "user/views/slashes.scs");
    // Every hostile view is copied below user/views, under its own name,
    // except those whose URL names no cache file or names the views list.
    for (size_t i = 0; i < aURLs.size(); ++i) {
        const std::string aView = "views/h" + std::to_string(i) + ".scs";
        const std::string aName = KelvaneViewFile_Impl::OwnURL2FileName(String(aURLs[i])).ToStd();
        if (!aName.empty() && aName != "rootstg.scs") {
            ExpectCopied(aView, "user/" + aView);
        } else {
            EXPECT_FALSE(aAfter.count("user/" + aView)) << aURLs[i];
        }
    }
    EXPECT_FALSE(aAfter.count("user/store/rootstg.scs"));
    // Whatever was written lies below the target installation; the list
    // names the views that stay as they were and copies below user/.
    const auto aWritten = ViewsListOf(aLayout.Target(kViewsList));
    ASSERT_FALSE(aWritten.empty());
    for (const auto& [rPath, rInfo] : aWritten) {
        if (rInfo == "climbs out" || rInfo == "the target's" || rInfo == "the source itself") {
            bool bAsListed = false;
            for (const auto& [rSourcePath, rSourceInfo] : aList)
                bAsListed = bAsListed || (rSourceInfo == rInfo && rSourcePath == rPath);
            EXPECT_TRUE(bAsListed) << Printable(rPath);
        } else {
            EXPECT_TRUE(rPath.starts_with(aLayout.Target("user/views/"))) << Printable(rPath);
        }
    }
    for (const auto& [rPath, rNode] : aAfter) EXPECT_NE(rNode.cKind, 'l') << Printable(rPath);
}

}  // namespace
