// SPDX-License-Identifier: Apache-2.0
#include "platform/dir_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/run_switches.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

// Checks DirEntry in two halves: paths as values (normalising, levels, ancestors, comparing,
// appending), which need no disk, and operations on real entries made in a TempDir (creating,
// deleting, existence, free names, case detection). Tests build an entry from text with E, act on
// it, and turn it back into text with T to compare. Some of them touch state shared by the whole
// process, namely the working directory, the change listener and the case override, and each puts
// it back so that the tests after it are not affected.
std::string T(const DirEntry& r) {
    // The last argument caps the length of the text; see the GetFull test, where a cap of 3 turns
    // "/a/b" into "/a/".
    return r.GetFull(FSYS_STYLE_HOST, false, 0xFFF7).ToStd();
}

// The path is normalised as it is parsed, so what the tests hand on to the disk or to += no longer
// holds "." or an inner "..".
DirEntry E(const std::string& r) {
    return DirEntry(String(r), FSYS_STYLE_HOST);
}

// A path strictly inside a base, whole levels compared: how the tasks ask.
bool IsSubPath(const DirEntry& rPath, const DirEntry& rBase) {
    uint16_t n = rPath.Level();
    // A base at the same level or deeper cannot contain the path; this also makes a path not lie
    // inside itself.
    if (rBase.Level() >= n) return false;
    // rPath[k] is the ancestor k levels up. For "/a/b/c" (level 4) in "/a", k = 1 gives "/a/b" and
    // k = 2 gives "/a", a match. The loop stops below n because from there on an absolute path
    // just stays at the root and a relative one climbs to "." and "..".
    for (uint16_t k = 1; k < n; ++k)
        if (rPath[k] == rBase) return true;
    return false;
}

struct NormCase {
    const char* pIn;
    const char* pText;
    // The root counts as one level, as does each name and each leading ".."; "." has none. So
    // "/a/b/c" has 4 and "../b" has 2.
    uint16_t nLevel;
    bool bAbs;
};

TEST(DirEntryTest, Normalisation) {
    // A ".." takes away the name before it. With no name left, an absolute path drops it, as
    // "/a/../../b" becomes "/b", while a relative one must keep it, as "a/../../b" becomes "../b".
    const NormCase aCases[] = {
        {"/a/./b//c/", "/a/b/c", 4, true},
        {"/a/../../b", "/b", 2, true},
        {"a/../../b", "../b", 2, false},
        {"", ".", 0, false},
        {".", ".", 0, false},
        {"./", ".", 0, false},
        {"./.", ".", 0, false},
        {"/", "/", 1, true},
        {"//", "/", 1, true},
        {"/..", "/", 1, true},
        {"/./..//.", "/", 1, true},
        {"a/b/..", "a", 1, false},
        {"a/..", ".", 0, false},
        {"..", "..", 1, false},
        {"../..", "../..", 2, false},
        {"../a/../..", "../..", 2, false},
        {"a//b", "a/b", 2, false},
        {"/a/b/", "/a/b", 3, true},
        {"a/./b/./", "a/b", 2, false},
        {"...", "...", 1, false},
        {".hidden/x", ".hidden/x", 2, false},
        {"/opt/tam lyne/x y", "/opt/tam lyne/x y", 4, true},
    };
    for (const NormCase& r : aCases) {
        DirEntry a = E(r.pIn);
        EXPECT_EQ(T(a), r.pText) << '"' << r.pIn << '"';
        EXPECT_EQ(a.Level(), r.nLevel) << '"' << r.pIn << '"';
        EXPECT_EQ(a.IsAbs(), r.bAbs) << '"' << r.pIn << '"';
        // The other constructors and styles give the same entry.
        EXPECT_EQ(DirEntry(std::string_view(r.pIn)), a);
        EXPECT_EQ(DirEntry(r.pIn), a);
        EXPECT_EQ(DirEntry(String(r.pIn), FSYS_STYLE_PORTABLE), a);
        EXPECT_EQ(DirEntry(String(r.pIn), FSYS_STYLE_STORED), a);
    }
    // Entries built from a flag, or from nothing, must match the ones parsed from text.
    EXPECT_EQ(T(DirEntry(FSYS_FLAG_CURRENT)), ".");
    EXPECT_EQ(T(DirEntry(FSYS_FLAG_ABSROOT)), "/");
    EXPECT_EQ(T(DirEntry()), ".");
}

TEST(DirEntryTest, GetFull) {
    DirEntry a = E("/a/b");
    EXPECT_EQ(a.GetFull(FSYS_STYLE_HOST, false, 0xFFF7).ToStd(), "/a/b");
    EXPECT_EQ(a.GetFull(FSYS_STYLE_STORED, false, 0xFFF7).ToStd(), "/a/b");
    // The second argument asks for a closing slash; the root already ends in one and must not get
    // a second.
    EXPECT_EQ(a.GetFull(FSYS_STYLE_HOST, true).ToStd(), "/a/b/");
    EXPECT_EQ(E("/").GetFull(FSYS_STYLE_HOST, true).ToStd(), "/");
    EXPECT_EQ(E("/").GetFull().ToStd(), "/");
    // The cap cuts the text by length, not at a component, so a capped result need not name the
    // same entry.
    EXPECT_EQ(a.GetFull(FSYS_STYLE_HOST, false, 3).ToStd(), "/a/");
    // 70001 characters are more than the cap of 0xFFF7 (65527), so the result must have exactly
    // that length.
    std::string aLong = "/" + std::string(70000, 'x');
    EXPECT_EQ(E(aLong).GetFull(FSYS_STYLE_HOST, false, 0xFFF7).Len(), 0xFFF7);
}

TEST(DirEntryTest, AncestorsAndLevels) {
    struct Case {
        const char* pPath;
        uint16_t nLevel;
        const char* pAncestor;
    };
    // An absolute path stops at the root however many levels are asked for. A relative one goes on
    // upwards: "a/b" gives "a", then ".", then "..", and from there one more ".." for each level.
    const Case aCases[] = {
        {"/a/b/c", 0, "/a/b/c"},
        {"/a/b/c", 1, "/a/b"},
        {"/a/b/c", 2, "/a"},
        {"/a/b/c", 3, "/"},
        {"/a/b/c", 4, "/"},
        {"/a/b/c", 100, "/"},
        {"/", 1, "/"},
        {"a/b", 1, "a"},
        {"a/b", 2, "."},
        {"a/b", 3, ".."},
        {".", 1, ".."},
        {".", 2, "../.."},
        {"../a", 1, ".."},
        // Above a leading "..", the parent is one more "..".
        {"../a", 2, "../.."},
        {"..", 1, "../.."},
        {"../../x", 1, "../.."},
        {"../../x", 2, "../../.."},
    };
    for (const Case& r : aCases)
        EXPECT_EQ(T(E(r.pPath)[r.nLevel]), r.pAncestor) << r.pPath << " [" << r.nLevel << "]";
    // Level() - 1 steps up from an absolute path is the root.
    DirEntry a = E("/x/y/z");
    // Level() is 4 here, root included, so index 3 steps over the three names.
    EXPECT_EQ(a[a.Level() - 1], E("/"));
    // GetPath gives the same as one level up.
    EXPECT_EQ(E("/x/y/z").GetPath(), E("/x/y"));
}

TEST(DirEntryTest, EqualityAndSubPathsCompareWholeComponents) {
    EXPECT_EQ(E("/a/b"), E("/a//b/"));
    EXPECT_EQ(E("/a/b"), E("/a/./c/../b"));
    EXPECT_FALSE(E("/a/b") == E("/a/bc"));
    // A relative and an absolute path differ even when their names are the same.
    EXPECT_FALSE(E("a") == E("/a"));
    EXPECT_FALSE(E("A") == E("a"));

    struct Case {
        const char* pPath;
        const char* pBase;
        bool bInside;
    };
    // "/ab" in "/a" is the case that comparing text beginnings would get wrong. The entries with
    // ".." are judged by their normalised form: "/a/../b" is "/b" and so outside, "/a/b/../../a/c"
    // is "/a/c" and so inside.
    const Case aCases[] = {
        {"/a/b", "/a", true},
        {"/a/b/c", "/a", true},
        {"/a", "/a", false},
        {"/a", "/a/b", false},
        {"/ab", "/a", false},
        {"/ab/c", "/a", false},
        {"/a/../b", "/a", false},
        {"/a/b", "/a/", true},
        {"/x", "/", true},
        {"a/b", "a", true},
        {"../x", "..", true},
        {"../../x", "..", false},
        {"/a/b/../../a/c", "/a", true},
    };
    for (const Case& r : aCases)
        EXPECT_EQ(IsSubPath(E(r.pPath), E(r.pBase)), r.bInside) << r.pPath << " in " << r.pBase;
}

TEST(DirEntryTest, NamesAndParents) {
    struct Case {
        const char* pPath;
        const char* pName;
        const char* pParent;
    };
    const Case aCases[] = {
        {"/a/b.txt", "b.txt", "/a"}, {"/a", "a", "/"},     {"/", "", "/"}, {"a", "a", "."},
        {"../x", "x", ".."},         {"/a/b/", "b", "/a"},
    };
    for (const Case& r : aCases) {
        DirEntry a = E(r.pPath);
        // GetName and GetPath leave the entry as it is, so they are asked first; CutName below
        // changes it.
        EXPECT_EQ(a.GetName(FSYS_STYLE_HOST).ToStd(), r.pName) << r.pPath;
        EXPECT_EQ(T(a.GetPath()), r.pParent) << r.pPath;
        // Returns the last name and leaves the parent behind. The root has no name, so the result
        // is empty and the entry stays "/".
        String aCut = a.CutName(FSYS_STYLE_HOST);
        EXPECT_EQ(aCut.ToStd(), r.pName) << r.pPath;
        EXPECT_EQ(T(a), r.pParent) << r.pPath;
    }
    // "." has no name to cut; its parent lies above it.
    DirEntry aCurrent = E(".");
    EXPECT_EQ(aCurrent.GetName().ToStd(), "");
    EXPECT_EQ(T(aCurrent.GetPath()), "..");
    EXPECT_EQ(aCurrent.CutName().ToStd(), "");
    EXPECT_EQ(T(aCurrent), ".");
    // CutName takes a ".." off the end as if it were a name, which leaves a shorter path. Going up
    // by index does the opposite: one level above ".." is "../..".
    DirEntry aUp = E("../..");
    EXPECT_EQ(aUp.CutName().ToStd(), "..");
    EXPECT_EQ(T(aUp), "..");
}

TEST(DirEntryTest, Append) {
    struct Case {
        const char* pBase;
        const char* pAdd;
        const char* pResult;
    };
    // The right-hand entry is normalised by itself first, then its root or leading ".." is
    // dropped. So "x/../../etc/" becomes "../etc", and "/t" plus that is "/t/etc".
    const Case aCases[] = {
        {"/a", "b", "/a/b"},
        {"/a", "b/c/", "/a/b/c"},
        {"/a", ".", "/a"},
        {"/a", "", "/a"},
        {".", "x", "x"},
        {"/", "x", "/x"},
        {"/inst", "user/", "/inst/user"},
        {"/a", "b/../c", "/a/c"},
        // Nothing climbs out of the left-hand path: neither an absolute
        // entry nor "..".
        {"/a", "/b", "/a/b"},
        {"/a", "/", "/a"},
        {"x", "/y/z", "x/y/z"},
        {"/a/b", "../c", "/a/b/c"},
        {"/a", "../../..", "/a"},
        {"/t", "x/../../etc/", "/t/etc"},
        {"/t", "x/y/../../..", "/t"},
        {"a", "../..", "a"},
        {"../a", "../b", "../a/b"},
        {".", "../x", "x"},
        {"/", "../x", "/x"},
    };
    for (const Case& r : aCases) {
        DirEntry a = E(r.pBase);
        // += changes the left-hand entry, so operator+ is checked on freshly made ones and must
        // give the same text.
        a += E(r.pAdd);
        EXPECT_EQ(T(a), r.pResult) << r.pBase << " += " << r.pAdd;
        EXPECT_EQ(T(E(r.pBase) + E(r.pAdd)), r.pResult);
    }
    // Parts may be added one after another; the closing slash of "user/" leaves no empty component
    // between them.
    DirEntry aProfile = E("/target");
    aProfile += E("user/");
    aProfile += E("tamlynerc");
    EXPECT_EQ(T(aProfile), "/target/user/tamlynerc");
}

// Runs a test body in the given working directory and goes back afterwards.
class WorkingDirectory {
public:
    // The old directory is noted before the change. Failing ends the whole run, because relative
    // paths would otherwise be resolved in some other place without any sign of it.
    explicit WorkingDirectory(const std::string& rDir) {
        char aBuf[PATH_MAX];
        if (!getcwd(aBuf, sizeof aBuf) || chdir(rDir.c_str()) != 0) std::abort();
        aOld = aBuf;
    }
    ~WorkingDirectory() {
        // A destructor has no good way to report failure, and the following tests would run in the
        // wrong directory, so this aborts too.
        if (chdir(aOld.c_str()) != 0) std::abort();
    }

private:
    std::string aOld;
};

TEST(DirEntryTest, ToAbs) {
    TempDir aTmp;
    ASSERT_EQ(mkdir((aTmp / "sub").c_str(), 0755), 0);
    // Declared after aTmp and therefore destroyed before it, so the process has left the directory
    // by the time aTmp goes.
    WorkingDirectory aCwd(aTmp / "sub");
    // A leading ".." counts here: from "sub", "../z" is a sibling of "sub". Appending with +=
    // would not do, as it drops the ".." and would give "sub/z". An absolute path stays as it is.
    const std::pair<const char*, std::string> aCases[] = {
        {"x/y", aTmp / "sub/x/y"},
        {".", aTmp / "sub"},
        {"../z", aTmp / "z"},
        {"/abs/p", "/abs/p"},
    };
    for (const auto& [pIn, rOut] : aCases) {
        DirEntry a = E(pIn);
        EXPECT_TRUE(a.ToAbs()) << pIn;
        EXPECT_EQ(T(a), rOut) << pIn;
        EXPECT_TRUE(a.IsAbs());
    }
}

// Keeps the reported paths in the order of the calls, so a test can check the order as well as the
// set.
struct Recorder : ChangeListener {
    std::vector<std::string> aCreated;
    void OnDirectoryCreated(const std::string& rPath) override { aCreated.push_back(rPath); }
};

TEST(DirEntryTest, MakeDirCreatesMissingAncestors) {
    TempDir aTmp;
    Recorder aRecorder;
    // The listener is set for the process and points at a local object, so it has to be taken away
    // before this body ends.
    SetChangeListener(&aRecorder);
    // EXPECT and not ASSERT: a fatal failure would return at once and leave the listener pointing
    // at a dead object.
    EXPECT_TRUE(E(aTmp / "a/b/c").MakeDir(false));
    SetChangeListener(nullptr);
    struct stat aSt {};
    ASSERT_EQ(stat((aTmp / "a/b/c").c_str(), &aSt), 0);
    EXPECT_TRUE(S_ISDIR(aSt.st_mode));
    // Each new directory is reported, parents before children. The temporary directory existed
    // already and is not among them.
    EXPECT_EQ(aRecorder.aCreated,
              (std::vector<std::string>{aTmp / "a", aTmp / "a/b", aTmp / "a/b/c"}));

    EXPECT_TRUE(E(aTmp / "a/b").MakeDir(false));  // exists already
    EXPECT_TRUE(E(aTmp / "a/b/c/").MakeDir(false));

    tamtest::WriteFile(aTmp / "file", "x");
    EXPECT_FALSE(E(aTmp / "file").MakeDir(false));      // a file is in the way
    EXPECT_FALSE(E(aTmp / "file/sub").MakeDir(false));  // an ancestor is a file
    EXPECT_FALSE(E(aTmp / "file/sub").Exists());
}

TEST(DirEntryTest, KillDeletesOneEntry) {
    TempDir aTmp;
    tamtest::WriteFile(aTmp / "f", "x");
    EXPECT_EQ(E(aTmp / "f").Kill(0), FSYS_ERR_OK);
    EXPECT_FALSE(E(aTmp / "f").Exists());
    EXPECT_NE(E(aTmp / "f").Kill(0), FSYS_ERR_OK);  // nothing left to delete

    ASSERT_EQ(mkdir((aTmp / "empty").c_str(), 0755), 0);
    EXPECT_EQ(E(aTmp / "empty").Kill(0), FSYS_ERR_OK);
    EXPECT_FALSE(E(aTmp / "empty").Exists());

    ASSERT_EQ(mkdir((aTmp / "full").c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "full/x", "x");
    // A directory with something in it is refused, and its content must still be there afterwards.
    EXPECT_NE(E(aTmp / "full").Kill(0), FSYS_ERR_OK);
    EXPECT_TRUE(E(aTmp / "full/x").Exists());

    // A link goes, what it points at stays.
    ASSERT_EQ(symlink((aTmp / "full/x").c_str(), (aTmp / "link").c_str()), 0);
    EXPECT_EQ(E(aTmp / "link").Kill(0), FSYS_ERR_OK);
    EXPECT_TRUE(E(aTmp / "full/x").Exists());
    EXPECT_EQ(tamtest::Stat(aTmp / "link").st_ino, 0u);
}

TEST(DirEntryTest, ExistsFollowsLinks) {
    TempDir aTmp;
    tamtest::WriteFile(aTmp / "file", "x");
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    // The targets are relative and so are looked up from the directory that holds the link,
    // whatever the working directory is.
    ASSERT_EQ(symlink("file", (aTmp / "to-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", (aTmp / "to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (aTmp / "dangling").c_str()), 0);
    const std::pair<const char*, bool> aCases[] = {
        {"file", true},      {"dir", true},      {"to-file", true}, {"to-dir", true},
        {"dangling", false}, {"missing", false}, {"file/x", false}, {"dir/../file", true},
    };
    // "dir/../file" is already reduced to "file" when E builds the entry, so "dir" plays no part
    // in the look. "file/x" is false because a file has nothing beneath it.
    for (auto [pName, bExists] : aCases) EXPECT_EQ(E(aTmp / pName).Exists(1), bExists) << pName;
}

TEST(DirEntryTest, MakeShortNameCountsUp) {
    struct Case {
        std::vector<const char*> aTaken;  // names present before
        const char* pName;
        const char* pResult;
    };
    // The counter starts at 2, goes before the last dot, and the lowest free number wins, even in
    // a gap: with "a.txt" and "a_3.txt" taken the result is "a_2.txt". A dot at the very beginning
    // starts no extension, so ".hidden" becomes ".hidden_2".
    const Case aCases[] = {
        {{}, "a.txt", "a.txt"},
        {{"a.txt"}, "a.txt", "a_2.txt"},
        {{"a.txt", "a_2.txt"}, "a.txt", "a_3.txt"},
        {{"a.txt", "a_3.txt"}, "a.txt", "a_2.txt"},
        {{"noext"}, "noext", "noext_2"},
        {{".hidden"}, ".hidden", ".hidden_2"},
        {{"arch.tar.gz"}, "arch.tar.gz", "arch.tar_2.gz"},
        {{"trail."}, "trail.", "trail_2."},
        {{"View"}, "View", "View_2"},
    };
    for (const Case& r : aCases) {
        // A fresh directory for each case, so that names from one case do not count as taken in
        // the next.
        TempDir aTmp;
        for (const char* p : r.aTaken) tamtest::WriteFile(aTmp / p, "x");
        // The entry names the directory to search; on success the free name has been added to it.
        DirEntry a = E(aTmp.Path());
        EXPECT_TRUE(a.MakeShortName(String(r.pName), FSYS_KIND_NONE, true, FSYS_STYLE_PORTABLE))
            << r.pName;
        EXPECT_EQ(T(a), aTmp / r.pResult);
        EXPECT_FALSE(a.Exists());  // a name only: nothing is created
        // The names tried, one by one, are the ones it went through.
        const uint32_t nTried = static_cast<uint32_t>(r.aTaken.size()) + 1;
        bool bFound = false;
        // Candidate 1 is the name itself, candidate 2 the one with "_2". With k names taken, one
        // of the first k + 1 candidates must be free, so the search needs to go no further than
        // nTried.
        for (uint32_t n = 1; n <= nTried && !bFound; ++n)
            bFound = aTmp / DirEntry::ShortNameCandidate(r.pName, n) == T(a);
        EXPECT_TRUE(bFound) << r.pName;
    }
}

TEST(DirEntryTest, MakeShortNameCountsDanglingLinksAndDirectoriesAsTaken) {
    TempDir aTmp;
    // Exists follows links and would call this name free. It is nevertheless occupied, as the link
    // itself sits there, so the search has to look at the entry and go on past the directory "v_2"
    // to "v_3".
    ASSERT_EQ(symlink("nowhere", (aTmp / "v").c_str()), 0);
    ASSERT_EQ(mkdir((aTmp / "v_2").c_str(), 0755), 0);
    DirEntry a = E(aTmp.Path());
    EXPECT_TRUE(a.MakeShortName(String("v")));
    EXPECT_EQ(T(a), aTmp / "v_3");
}

TEST(DirEntryTest, MakeShortNameRefusesWhatIsNoFileName) {
    TempDir aTmp;
    // Empty and dot names, separators, an embedded NUL (hence the explicit length 3) and a name
    // one byte over the limit. On each refusal the entry must stay as it was.
    const std::string aBad[] = {
        "", ".", "..", "a/b", "/x", "x/", std::string("a\0b", 3), std::string(NAME_MAX + 1, 'n')};
    for (const std::string& r : aBad) {
        DirEntry a = E(aTmp.Path());
        EXPECT_FALSE(a.MakeShortName(String(r))) << r;
        EXPECT_EQ(T(a), aTmp.Path());
    }
    // With no directory to look in there is no answer, so the call fails and does not return the
    // name as free.
    DirEntry aMissing = E(aTmp / "no/such/dir");
    EXPECT_FALSE(aMissing.MakeShortName(String("a.txt")));
    EXPECT_EQ(T(aMissing), aTmp / "no/such/dir");
}

TEST(DirEntryTest, MakeShortNameKeepsLongNamesWithinTheLimit) {
    TempDir aTmp;
    // Exactly NAME_MAX bytes long, so "_2" fits only if the stem gives up at least two bytes; the
    // extension must survive whole.
    std::string aName = std::string(NAME_MAX - 4, 'n') + ".ext";
    tamtest::WriteFile(aTmp / aName, "x");
    DirEntry a = E(aTmp.Path());
    ASSERT_TRUE(a.MakeShortName(String(aName)));
    std::string aNew = a.GetName().ToStd();
    EXPECT_LE(aNew.size(), size_t(NAME_MAX));
    EXPECT_EQ(aNew.substr(aNew.size() - 6), "_2.ext");
    tamtest::WriteFile(T(a), "x");  // the name is usable

    // A stem of two-byte characters is shortened by whole characters.
    std::string aWide;
    while (aWide.size() + 2 <= NAME_MAX) aWide += "\xC3\xA9";
    // With NAME_MAX at 255 the name has 127 characters in 254 bytes. Adding "_2" makes 256, one
    // byte too many, but a whole character of two bytes has to go, which leaves 252 + 2 = 254.
    tamtest::WriteFile(aTmp / aWide, "x");
    DirEntry b = E(aTmp.Path());
    ASSERT_TRUE(b.MakeShortName(String(aWide)));
    std::string aWideNew = b.GetName().ToStd();
    EXPECT_LE(aWideNew.size(), size_t(NAME_MAX));
    EXPECT_EQ(aWideNew.substr(aWideNew.size() - 2), "_2");
    // A9 is the second byte of the character; a C3 in this place would mean it had been cut in
    // half.
    EXPECT_EQ(aWideNew[aWideNew.size() - 3], '\xA9');

    // An extension that leaves no room for a counter before it.
    for (const std::string& rName :
         {"." + std::string(NAME_MAX - 1, 'e'), "a." + std::string(NAME_MAX - 2, 'e')}) {
        tamtest::WriteFile(aTmp / rName, "x");
        DirEntry c = E(aTmp.Path());
        // Where the counter ends up is left open here: the name must merely be found, keep to the
        // limit and be free.
        EXPECT_TRUE(c.MakeShortName(String(rName))) << rName.size();
        EXPECT_LE(c.GetName().Len(), NAME_MAX);
        EXPECT_FALSE(c.Exists());
    }
}

TEST(DirEntryTest, MakeShortNameGivesUpAfterItsBound) {
    TempDir aTmp;
    tamtest::WriteFile(aTmp / "v.scv", "");
    // Starts at 2 because the plain "v.scv" is the first try; together they occupy every candidate
    // up to the bound.
    for (uint32_t n = 2; n <= FSYS_SHORTNAME_MAX_TRIES; ++n)
        tamtest::WriteFile(aTmp / ("v_" + std::to_string(n) + ".scv"), "");
    DirEntry a = E(aTmp.Path());
    EXPECT_FALSE(a.MakeShortName(String("v.scv")));
    EXPECT_EQ(T(a), aTmp.Path());

    // The last name within the bound is still found.
    std::string aLast = "v_" + std::to_string(FSYS_SHORTNAME_MAX_TRIES) + ".scv";
    // Frees just the last candidate, which catches a bound that is off by one. The entry can be
    // used again because the failed call left it unchanged.
    ASSERT_EQ(unlink((aTmp / aLast).c_str()), 0);
    EXPECT_TRUE(a.MakeShortName(String("v.scv")));
    EXPECT_EQ(T(a), aTmp / aLast);
}

class CaseSensitivityTest : public ::testing::Test {
protected:
    // The override holds for the whole process, so it is lifted after each test, also after one
    // that ended early on a fatal failure.
    void TearDown() override { SetCaseSensitiveOverride(-1); }
};

TEST_F(CaseSensitivityTest, OverrideAndDetection) {
    TempDir aTmp;
    tamtest::WriteFile(aTmp / "Mixed.txt", "x");
    DirEntry aDir = E(aTmp.Path());
    DirEntry aFile = E(aTmp / "Mixed.txt");
    // Nothing exists at this path, nor at its parents inside the temporary directory, yet the
    // question must still get an answer.
    DirEntry aMissing = E(aTmp / "not/there/yet");

    // The test directories live on a file system that tells case apart.
    EXPECT_TRUE(aDir.IsCaseSensitive(FSYS_STYLE_HOST));
    EXPECT_TRUE(aFile.IsCaseSensitive(FSYS_STYLE_HOST));
    EXPECT_TRUE(aMissing.IsCaseSensitive(FSYS_STYLE_HOST));
    ASSERT_EQ(mkdir((aTmp / "Empty").c_str(), 0755), 0);
    EXPECT_TRUE(E(aTmp / "Empty").IsCaseSensitive(FSYS_STYLE_HOST));
    // Two names that differ only in case are two files here.
    TempDir aTwo;
    // "Ab" with its case swapped is "aB", which exists here as a file of its own. Finding the
    // swapped name is therefore no proof that the file system folds case.
    tamtest::WriteFile(aTwo / "Ab", "1");
    tamtest::WriteFile(aTwo / "aB", "2");
    EXPECT_TRUE(E(aTwo.Path()).IsCaseSensitive(FSYS_STYLE_HOST));

    // 0 makes names compare without case and 1 with it, whatever the disk does; -1 goes back to
    // detection.
    SetCaseSensitiveOverride(0);
    EXPECT_FALSE(aDir.IsCaseSensitive());
    EXPECT_FALSE(aFile.IsCaseSensitive());
    SetCaseSensitiveOverride(1);
    EXPECT_TRUE(aDir.IsCaseSensitive());
    SetCaseSensitiveOverride(-1);
    EXPECT_TRUE(aDir.IsCaseSensitive());
}

// The machines that run the tests have no file system that folds case;
// TAM_TEST_FOLDING_DIR names a writable directory on one (a FAT image
// mounted through fusefat, say) to try detection there.
TEST_F(CaseSensitivityTest, DetectsAFoldingFileSystem) {
    const char* pDir = std::getenv("TAM_TEST_FOLDING_DIR");
    if (!pDir) GTEST_SKIP() << "no TAM_TEST_FOLDING_DIR";
    const std::string aDir = pDir;
    tamtest::WriteFile(aDir + "/Probe.TXT", "x");
    EXPECT_FALSE(E(aDir).IsCaseSensitive());
    EXPECT_FALSE(E(aDir + "/Probe.TXT").IsCaseSensitive());
    EXPECT_FALSE(E(aDir + "/not/there").IsCaseSensitive());
    // The directory comes from outside and is not a TempDir, so the test removes what it made
    // there.
    unlink((aDir + "/Probe.TXT").c_str());
    // An empty directory is asked about through its own name.
    ASSERT_EQ(mkdir((aDir + "/EmptyDir").c_str(), 0755), 0);
    EXPECT_FALSE(E(aDir + "/EmptyDir").IsCaseSensitive());
    rmdir((aDir + "/EmptyDir").c_str());
}

// Run by the test below in a child process whose environment asks for a
// file system that ignores case.
TEST_F(CaseSensitivityTest, InChildWithEnvironment) {
    if (!std::getenv("TAM_CASE_SENSITIVE")) GTEST_SKIP() << "run by the test below";
    TempDir aTmp;
    tamtest::WriteFile(aTmp / "Mixed.txt", "x");
    // Must hold for both values the parent passes. With "0" it would fail if the variable were
    // read, as the file system itself tells case apart.
    EXPECT_TRUE(E(aTmp / "Mixed.txt").IsCaseSensitive());
}

// A host's environment cannot change how names are compared: the old
// setting by environment variable is not read, whatever its value.
TEST_F(CaseSensitivityTest, EnvironmentChangesNothing) {
    if (std::getenv("TAM_CASE_SENSITIVE")) GTEST_SKIP();
    for (const char* pValue : {"0", "1"}) {
        int nExit = tamtest::RunInChild([&]() {
            // Set in the child, so the environment of the process running the other tests stays as
            // it is.
            setenv("TAM_CASE_SENSITIVE", pValue, 1);
            // Replaces the child with a new run of this same program, limited to the one test, so
            // the variable is there from the very start. The exit code is 0 when that test does
            // not fail.
            execl("/proc/self/exe", "dir_entry_test",
                  "--gtest_filter=CaseSensitivityTest.InChildWithEnvironment", nullptr);
            // Reached only if execl failed, since it does not return on success; 99 then makes the
            // check below fail.
            return 99;
        });
        EXPECT_EQ(nExit, 0) << "TAM_CASE_SENSITIVE=" << pValue;
    }
}

}  // namespace
