// SPDX-License-Identifier: Apache-2.0
#include "platform/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

// Tests Config against real files in a temporary directory. Typically a test writes a profile's
// text, opens a Config on it, selects a group, reads or writes keys, and then checks the bytes,
// inode, mode or names on disk. Writes stay in memory until Flush or until the Config is
// destroyed, so most writing tests close the object in an inner block before they look at the
// file. The change listener is shared state set through SetChangeListener, and the recorders
// collect what a save reports to it. Cases where permission bits must count run in an unprivileged
// helper, because root would ignore those bits.
std::string S(const String& r) {
    return r.ToStd();
}

class ConfigTest : public ::testing::Test {
protected:
    // The recorders are locals of the test bodies, so the registered pointer must not outlast
    // them. Clearing it here covers a test that ends before its own reset.
    void TearDown() override { SetChangeListener(nullptr); }
    std::string Profile() const { return aTmp / "tamlynerc"; }
    // gtest builds a new fixture for each test, so no test sees another's directory. Several tests
    // compare the full set of names in it, so they depend on it holding only what they put there.
    TempDir aTmp;
};

struct ReadCase {
    const char* pWhat;
    std::string aFile;
    const char* pGroup;
    const char* pKey;
    // An empty string is expected both for a key that is absent and for one whose value is empty;
    // ReadKey without a default does not tell the two apart.
    std::string aValue;
};

// A line splits at its first =. Blanks and tabs around the key are dropped, while the value keeps
// everything up to the line end except a CR that closes the line. So "  key \t=  value \t" gives
// the key "key" and the value "  value \t", and "a=b=c" has the key "a", which is why asking for
// "a=b" finds nothing.
TEST_F(ConfigTest, ReadsTheTextForm) {
    const ReadCase aCases[] = {
        {"plain", "[G]\nkey=value\n", "G", "key", "value"},
        {"blanks and tabs around the key", "[G]\n  key \t=  value \t\n", "G", "key", "  value \t"},
        {"key ends at the first =", "[G]\nkey=a=b\n", "G", "key", "a=b"},
        {"key with = further on", "[G]\na=b=c\n", "G", "a=b", ""},
        {"CR before LF dropped", "[G]\r\nkey=v\r\n", "G", "key", "v"},
        {"CR inside the value kept", "[G]\nkey=a\rb\n", "G", "key", "a\rb"},
        {"empty value", "[G]\nkey=\nnext=1\n", "G", "key", ""},
        {"no final newline", "[G]\nkey=last", "G", "key", "last"},
        {"no final newline, CRLF", "[G]\r\nkey=last\r", "G", "key", "last"},
        {"group ignores case", "[gRoUp]\nkey=v\n", "Group", "key", "v"},
        {"key ignores case", "[G]\nUser-Id=42\n", "G", "USER-ID", "42"},
        {"blanks inside brackets", "[ G ]\nk=v\n", "G", "k", "v"},
        {"comments and blank lines", "; c\n\n[G]\n# c\n\n  ; c\nk=v\n", "G", "k", "v"},
        {"commented key", "[G]\n;k=v\n", "G", "k", ""},
        {"no inline comments", "[G]\nk=a ; b # c\n", "G", "k", "a ; b # c"},
        {"other group", "[H]\nk=v\n[G]\nj=1\n", "G", "k", ""},
        {"first of two", "[G]\nk=1\nk=2\n", "G", "k", "1"},
        {"second section", "[G]\na=1\n[H]\nk=2\n[G]\nk=3\n", "G", "k", "3"},
        {"missing group", "[H]\nk=v\n", "G", "k", ""},
        {"empty file", "", "G", "k", ""},
        {"bytes kept", "[G]\nk=\xE9\t\"x\"\n", "G", "k", "\xE9\t\"x\""},
        {"keys with blanks inside", "[G]\nUser Name=x\n", "G", "user name", "x"},
        {"group line with trailing text", "[G] ; note\nk=v\n", "G", "k", "v"},
    };
    for (const ReadCase& r : aCases) {
        // The same path is rewritten for each row, and a new Config is opened after that, so no
        // row depends on the one before.
        tamtest::WriteFile(Profile(), r.aFile);
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String(r.pGroup));
        EXPECT_EQ(S(aConfig.ReadKey(String(r.pKey))), r.aValue) << r.pWhat;
    }
}

TEST_F(ConfigTest, MissingFileReadsEmpty) {
    Config aConfig{String(aTmp / "missing")};
    aConfig.SetGroup(String("G"));
    EXPECT_EQ(aConfig.GetKeyCount(), 0);
    EXPECT_EQ(S(aConfig.ReadKey(String("k"))), "");
    EXPECT_EQ(S(aConfig.ReadKey(String("k"), String("d"))), "d");
    // The cast selects the overload that reads by position. An index past the end gives an empty
    // string, here already at 0 because there are no keys.
    EXPECT_EQ(S(aConfig.ReadKey(uint16_t(0))), "");
    EXPECT_EQ(S(aConfig.GetKeyName(0)), "");
    EXPECT_FALSE(aConfig.HasGroup(String("G")));
    EXPECT_TRUE(aConfig.Flush());
    // Stat reports inode 0 for a path that does not exist; other tests use the same check.
    EXPECT_EQ(tamtest::Stat(aTmp / "missing").st_ino, 0u);  // reading creates nothing
}

// Both sections whose names differ only in case form one group, and positions run on through them.
// The [Other] section between them, the line without = and the line with an empty key take no
// position, so the count is 3 and the valid indexes are 0 to 2.
TEST_F(ConfigTest, KeysByIndexInFileOrderAcrossSections) {
    tamtest::WriteFile(Profile(),
                       "[CopyFileTask]\n\"work/\"=work/|*.bak|24021999|1\nlists/*.lst=lists/\n"
                       "[Other]\nx=1\n[copyfiletask]\n  Third = 3\nbroken line\n=novalue\n");
    Config aConfig{String(Profile())};
    aConfig.SetGroup(String("CopyFileTask"));
    EXPECT_EQ(S(aConfig.GetGroup()), "CopyFileTask");
    EXPECT_EQ(S(aConfig.GetFileName()), Profile());
    EXPECT_TRUE(aConfig.HasGroup(String("other")));
    ASSERT_EQ(aConfig.GetKeyCount(), 3);
    EXPECT_EQ(S(aConfig.GetKeyName(0)), "\"work/\"");
    EXPECT_EQ(S(aConfig.ReadKey(uint16_t(0))), "work/|*.bak|24021999|1");
    EXPECT_EQ(S(aConfig.GetKeyName(1)), "lists/*.lst");
    EXPECT_EQ(S(aConfig.ReadKey(uint16_t(1))), "lists/");
    EXPECT_EQ(S(aConfig.GetKeyName(2)), "Third");  // spelling kept, blanks not
    // The blank after = belongs to the value, although the blanks around the key "Third" were
    // dropped.
    EXPECT_EQ(S(aConfig.ReadKey(uint16_t(2))), " 3");
    // The default is returned only when the key is missing; here the key is found despite its
    // different case, so "d" is ignored.
    EXPECT_EQ(S(aConfig.ReadKey(String("LISTS/*.LST"), String("d"))), "lists/");
    EXPECT_EQ(S(aConfig.ReadKey(String("missing"), String("d"))), "d");
    // Index 3 is one past the last key: name and value are both empty, not an error.
    EXPECT_EQ(S(aConfig.GetKeyName(3)), "");
    EXPECT_EQ(S(aConfig.ReadKey(uint16_t(3))), "");
}

struct Write {
    const char* pGroup;
    const char* pKey;
    const char* pValue;
};

// The writes of one case run in order through a single Config and reach the disk together when it
// is destroyed, so aAfter shows their combined effect.
struct RewriteCase {
    const char* pWhat;
    std::string aBefore;
    std::vector<Write> aWrites;
    std::string aAfter;
};

// Holds what a careless rewrite would tidy away: blanks around =, a trailing blank, comments, an
// unknown line and blank lines. The unknown line after a=1 also separates "after the last key"
// from "at the end of the section".
const std::string kMixed =
    "; head comment\n"
    "\n"
    "[Other]\n"
    "x = 1 \n"
    "\n"
    "[G]\n"
    "# note\n"
    "a=1\n"
    "unknown line\n"
    "\n"
    "[Tail]\n"
    "z=9\n";

// Replacing a value leaves the text before the = as it was. A new key goes after the group's last
// key, or after the group's last header line if it has no keys. A new group goes at the end, with
// one blank line before it unless the file is empty or already ends in a blank line. Added lines
// use the line ending the file already has.
TEST_F(ConfigTest, RewritesOnlyWhatChanged) {
    // In the "duplicate sections" row, b is replaced where it stands in the second [G], c=4
    // follows it because b is the group's last key, and a is replaced back in the first [G]. In
    // "two groups, several keys", User-Name is written after the Paths group was created but still
    // lands below User-Id.
    const RewriteCase aCases[] = {
        {"replace a value",
         kMixed,
         {{"G", "a", "2"}},
         "; head comment\n\n[Other]\nx = 1 \n\n[G]\n# note\na=2\nunknown line\n\n[Tail]\nz=9\n"},
        {"new key after the group's last key",
         kMixed,
         {{"G", "b", "new"}},
         "; head comment\n\n[Other]\nx = 1 \n\n[G]\n# note\na=1\nb=new\nunknown line\n\n"
         "[Tail]\nz=9\n"},
        {"new group at the end", kMixed, {{"New", "k", "v"}}, kMixed + "\n[New]\nk=v\n"},
        {"key spelt differently",
         "[Group]\n  Key =1\n",
         {{"GROUP", "key", "2"}},
         "[Group]\n  Key =2\n"},
        {"value with blanks", "[G]\na=1\n", {{"G", "a", " v "}}, "[G]\na= v \n"},
        {"empty value", "[G]\na=1\n", {{"G", "a", ""}}, "[G]\na=\n"},
        {"CRLF replace", "[G]\r\na=1\r\n", {{"G", "a", "2"}}, "[G]\r\na=2\r\n"},
        {"CRLF new key", "[G]\r\na=1\r\n", {{"G", "b", "3"}}, "[G]\r\na=1\r\nb=3\r\n"},
        {"CRLF new group", "[G]\r\na=1\r\n", {{"N", "k", "v"}}, "[G]\r\na=1\r\n\r\n[N]\r\nk=v\r\n"},
        {"no final newline, replace", "[G]\na=1", {{"G", "a", "2"}}, "[G]\na=2"},
        {"no final newline, new last key", "[G]\na=1", {{"G", "b", "3"}}, "[G]\na=1\nb=3\n"},
        {"no final newline, key inside",
         "[G]\na=1\n[H]\nx=1",
         {{"G", "b", "3"}},
         "[G]\na=1\nb=3\n[H]\nx=1"},
        {"no final newline, new group", "[G]\na=1", {{"N", "k", "v"}}, "[G]\na=1\n\n[N]\nk=v\n"},
        {"no final newline, CRLF", "[G]\r\na=1", {{"G", "b", "2"}}, "[G]\r\na=1\r\nb=2\r\n"},
        {"duplicate sections",
         "[G]\na=1\n[H]\nh=1\n[G]\nb=2\n",
         {{"G", "b", "3"}, {"G", "c", "4"}, {"G", "a", "5"}},
         "[G]\na=5\n[H]\nh=1\n[G]\nb=3\nc=4\n"},
        {"new key after the group's last key, not after a later section's group line",
         "[G]\na=1\n[H]\nh=1\n[G]\n; none here\n",
         {{"G", "c", "4"}},
         "[G]\na=1\nc=4\n[H]\nh=1\n[G]\n; none here\n"},
        {"group without keys in two sections",
         "[G]\n[H]\nh=1\n[G]\n",
         {{"G", "a", "1"}},
         "[G]\n[H]\nh=1\n[G]\na=1\n"},
        {"blanks and CR as the last line: one blank line before a new group",
         "[G]\r\na=1\r\n \t\r\n",
         {{"N", "k", "v"}},
         "[G]\r\na=1\r\n \t\r\n[N]\r\nk=v\r\n"},
        {"a CR alone as the last line",
         "[G]\r\na=1\r\n\r\n",
         {{"N", "k", "v"}},
         "[G]\r\na=1\r\n\r\n[N]\r\nk=v\r\n"},
        {"group without keys", "[G]\n\n[H]\nx=1\n", {{"G", "a", "1"}}, "[G]\na=1\n\n[H]\nx=1\n"},
        {"group last, without keys", "[G]\n", {{"G", "a", "1"}}, "[G]\na=1\n"},
        {"empty file", "", {{"G", "a", "1"}}, "[G]\na=1\n"},
        {"blank lines at the end", "[G]\na=1\n\n\n", {{"N", "k", "v"}}, "[G]\na=1\n\n\n[N]\nk=v\n"},
        {"two groups, several keys",
         "",
         {{"User", "User-Id", "1"}, {"Paths", "Work", "/w"}, {"User", "User-Name", "n"}},
         "[User]\nUser-Id=1\nUser-Name=n\n\n[Paths]\nWork=/w\n"},
        {"keys before any group stay", "top=1\n[G]\na=1\n", {{"G", "a", "2"}}, "top=1\n[G]\na=2\n"},
        {"a commented key is not the key", "[G]\n;a=1\n", {{"G", "a", "2"}}, "[G]\na=2\n;a=1\n"},
        {"empty value present", "[G]\na=\n", {{"G", "a", ""}}, "[G]\na=\n"},
    };
    for (const RewriteCase& r : aCases) {
        tamtest::WriteFile(Profile(), r.aBefore);
        {
            // The block matters: destroying the Config at its end saves the file, which is
            // compared only afterwards.
            Config aConfig{String(Profile())};
            for (const Write& w : r.aWrites) {
                aConfig.SetGroup(String(w.pGroup));
                EXPECT_TRUE(aConfig.WriteKey(String(w.pKey), String(w.pValue))) << r.pWhat;
                // Reads must see a write at once, before anything is saved.
                EXPECT_EQ(S(aConfig.ReadKey(String(w.pKey))), w.pValue) << r.pWhat;
            }
        }
        EXPECT_EQ(tamtest::ReadFile(Profile()), r.aAfter) << r.pWhat;
        // Fails if a save leaves a helper file beside the profile.
        EXPECT_EQ(tamtest::Names(aTmp.Path()), std::set<std::string>{"tamlynerc"}) << r.pWhat;
    }
}

// Outer blanks, a semicolon and bytes outside ASCII must survive a save and a fresh parse, since
// values are stored without quoting or escaping.
TEST_F(ConfigTest, WrittenValuesReadBackAfterReopening) {
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("User"));
        EXPECT_TRUE(aConfig.WriteKey(String("User-Adress"), String(" Main St. 1; \xC3\xA9 ")));
        EXPECT_TRUE(aConfig.WriteKey(String("Empty"), String("")));
    }
    Config aConfig{String(Profile())};
    aConfig.SetGroup(String("user"));
    EXPECT_EQ(S(aConfig.ReadKey(String("User-Adress"))), " Main St. 1; \xC3\xA9 ");
    // A key with an empty value still counts and has a position, even though ReadKey alone could
    // not show that it exists.
    ASSERT_EQ(aConfig.GetKeyCount(), 2);
    EXPECT_EQ(S(aConfig.GetKeyName(1)), "Empty");
}

// Comparing the text alone would miss a needless save that wrote the same bytes. A file put in its
// place would show in the inode, and one written in place would show in the modification time.
TEST_F(ConfigTest, UnchangedFileIsNotRewritten) {
    const std::string aText = "[G]\na=1\n";
    struct Case {
        const char* pWhat;
        // A plain function pointer is enough because the lambdas capture nothing; they act only on
        // the Config they are given.
        void (*fRun)(Config&);
    };
    const Case aCases[] = {
        {"only reading",
         [](Config& r) {
             r.SetGroup(String("G"));
             (void)r.ReadKey(String("a"));
         }},
        {"same value", [](Config& r) { r.WriteKey(String("a"), String("1")); }},
        {"same value, other spelling",
         [](Config& r) {
             r.SetGroup(String("g"));
             r.WriteKey(String("A"), String("1"));
         }},
        {"changed and changed back",
         [](Config& r) {
             // Whether a save is needed depends on the result, not on whether a write took place:
             // 1 to 2 and back to 1 leaves nothing to save.
             r.WriteKey(String("a"), String("2"));
             r.WriteKey(String("a"), String("1"));
         }},
        {"refused write", [](Config& r) { r.WriteKey(String("a"), String("x\ny")); }},
    };
    for (const Case& r : aCases) {
        tamtest::WriteFile(Profile(), aText, 0640);
        // Set to a fixed past time so that a rewrite shows even if it happens within the same
        // second as WriteFile.
        tamtest::SetMTime(Profile(), 1000000000);
        struct stat aBefore = tamtest::Stat(Profile());
        {
            Config aConfig{String(Profile())};
            aConfig.SetGroup(String("G"));
            r.fRun(aConfig);
            // Having nothing to save counts as success, also after a refused write.
            EXPECT_TRUE(aConfig.Flush()) << r.pWhat;
        }
        struct stat aAfter = tamtest::Stat(Profile());
        EXPECT_EQ(aAfter.st_ino, aBefore.st_ino) << r.pWhat;
        EXPECT_EQ(aAfter.st_mtim.tv_sec, 1000000000) << r.pWhat;
        EXPECT_EQ(tamtest::ReadFile(Profile()), aText) << r.pWhat;
    }
}

TEST_F(ConfigTest, FlushWritesAtOnceAndOnlyOnce) {
    tamtest::WriteFile(Profile(), "[G]\na=1\n");
    Config aConfig{String(Profile())};
    aConfig.SetGroup(String("G"));
    aConfig.WriteKey(String("a"), String("2"));
    EXPECT_EQ(tamtest::ReadFile(Profile()), "[G]\na=1\n");  // not before Flush
    EXPECT_TRUE(aConfig.Flush());
    EXPECT_EQ(tamtest::ReadFile(Profile()), "[G]\na=2\n");
    // Taken after the first save, so the check below concerns only the second Flush, which has
    // nothing left to write.
    ino_t nInode = tamtest::Stat(Profile()).st_ino;
    EXPECT_TRUE(aConfig.Flush());
    EXPECT_EQ(tamtest::Stat(Profile()).st_ino, nInode);
}

TEST_F(ConfigTest, FileModes) {
    // A new file is the owner's alone, whatever the umask.
    mode_t nOldMask = umask(0);
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("INet"));
        aConfig.WriteKey(String("Password"), String("secret"));
    }
    // Restored only after the block, because the file is created when the Config is destroyed.
    // With a mask of 0 no bits are removed, so the 0600 below must be the mode that the save
    // itself chose.
    umask(nOldMask);
    EXPECT_EQ(tamtest::Mode(Profile()), 0600u);

    // The mode must carry over exactly, group and other bits included. With 0400 even the owner
    // may not open the file for writing, so without root a save that wrote into the old file would
    // fail.
    for (mode_t nMode : {0644, 0640, 0604, 0400}) {
        tamtest::WriteFile(Profile(), "[G]\na=1\n", nMode);
        {
            Config aConfig{String(Profile())};
            aConfig.SetGroup(String("G"));
            aConfig.WriteKey(String("a"), String("2"));
        }
        EXPECT_EQ(tamtest::ReadFile(Profile()), "[G]\na=2\n") << std::oct << nMode;
        EXPECT_EQ(tamtest::Mode(Profile()), nMode) << std::oct << nMode;
    }
}

// A save that puts a new file in place would leave it owned by the saving process, here root,
// unless the old owner and group were copied over.
TEST_F(ConfigTest, ExistingFileKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    tamtest::WriteFile(Profile(), "[G]\na=1\n", 0644);
    ASSERT_EQ(chown(Profile().c_str(), 65534, 65534), 0);
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("G"));
        aConfig.WriteKey(String("a"), String("2"));
    }
    struct stat aSt = tamtest::Stat(Profile());
    EXPECT_EQ(aSt.st_uid, 65534u);
    EXPECT_EQ(aSt.st_gid, 65534u);
    EXPECT_EQ(tamtest::ReadFile(Profile()), "[G]\na=2\n");
}

TEST_F(ConfigTest, ALinkedProfileIsWrittenWhereItLives) {
    ASSERT_EQ(mkdir((aTmp / "real").c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "real/rc", "[G]\na=1\n", 0640);
    // The target is relative, so it is resolved from the directory that holds the link.
    ASSERT_EQ(symlink("real/rc", Profile().c_str()), 0);
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("G"));
        aConfig.WriteKey(String("a"), String("2"));
    }
    // This works only because Stat looks at the link itself. A save that replaced the link with a
    // regular file would leave the text in the wrong place and real/rc out of date.
    EXPECT_TRUE(S_ISLNK(tamtest::Stat(Profile()).st_mode));
    EXPECT_EQ(tamtest::ReadFile(aTmp / "real/rc"), "[G]\na=2\n");
    EXPECT_EQ(tamtest::Mode(aTmp / "real/rc"), 0640u);
    EXPECT_EQ(tamtest::Names(aTmp / "real"), std::set<std::string>{"rc"});
}

// Each row would not read back as it was written. The key "a=b" with value "v" would come back as
// key "a" with value "b=v", ";a" would be a comment, "[a]" a group line, and an LF would start a
// new line. Outer blanks and a closing CR are dropped when reading.
TEST_F(ConfigTest, RefusesWhatWouldChangeTheStructure) {
    struct Case {
        const char* pWhat;
        std::string aGroup, aKey, aValue;
    };
    const Case aCases[] = {
        {"empty key", "G", "", "v"},
        {"blank before key", "G", " a", "v"},
        {"blank after key", "G", "a ", "v"},
        {"tab after key", "G", "a\t", "v"},
        {"= in key", "G", "a=b", "v"},
        {"LF in key", "G", "a\nb", "v"},
        {"CR in key", "G", "a\rb", "v"},
        {"key like a group", "G", "[a]", "v"},
        {"key like a comment", "G", ";a", "v"},
        {"key like a hash comment", "G", "#a", "v"},
        {"LF in value", "G", "a", "x\ny"},
        {"CR in value", "G", "a", "x\r"},
        {"empty group", "", "a", "v"},
        {"] in group", "G]", "a", "v"},
        {"LF in group", "G\nH", "a", "v"},
        {"blank around group", " G", "a", "v"},
    };
    for (const Case& r : aCases) {
        {
            Config aConfig{String(Profile())};
            // A bad group name is not reported here; it shows when WriteKey returns false.
            aConfig.SetGroup(String(r.aGroup));
            EXPECT_FALSE(aConfig.WriteKey(String(r.aKey), String(r.aValue))) << r.pWhat;
            EXPECT_EQ(aConfig.GetKeyCount(), 0) << r.pWhat;
        }
        EXPECT_EQ(tamtest::Stat(Profile()).st_ino, 0u) << r.pWhat;  // no file made
    }
}

TEST_F(ConfigTest, UnreadableFileIsNeverRewritten) {
    tamtest::WriteFile(Profile(), "[G]\na=1\n", 0000);
    // Lets the unprivileged helper create and rename files in the directory. The refusal must
    // therefore come from Config, not from the directory's permissions.
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0777), 0);
    ino_t nInode = tamtest::Stat(Profile()).st_ino;
    // The outcome travels in the return value: 1 means the unreadable file gave a value, 2 that
    // Flush claimed success, and 0 that nothing was read and the save failed as required.
    int nResult = tamtest::RunUnprivileged(aTmp.Path(), [&]() {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("G"));
        if (!S(aConfig.ReadKey(String("a"))).empty()) return 1;
        aConfig.WriteKey(String("a"), String("2"));
        aConfig.WriteKey(String("b"), String("3"));
        return aConfig.Flush() ? 2 : 0;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(tamtest::Stat(Profile()).st_ino, nInode);
    EXPECT_EQ(tamtest::Mode(Profile()), 0u);
    ASSERT_EQ(chmod(Profile().c_str(), 0600), 0);  // to look, also without root
    EXPECT_EQ(tamtest::ReadFile(Profile()), "[G]\na=1\n");
    EXPECT_EQ(tamtest::Names(aTmp.Path()), std::set<std::string>{"tamlynerc"});
}

// A Config says why it could not read a file that is there; a file that
// is not there, or that it read, is no failure.
TEST_F(ConfigTest, SaysWhyAFileThereWasNotRead) {
    tamtest::WriteFile(aTmp / "read", "[G]\na=1\n");
    // Opening a FIFO for reading normally blocks until a writer appears, so a Config that opened
    // it before checking its kind would hang here.
    ASSERT_EQ(mkfifo((aTmp / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("fifo", (aTmp / "link-to-fifo").c_str()), 0);
    tamtest::WriteFile(aTmp / "denied", "[G]\na=1\n", 0000);
    // An empty pReason stands for "no failure". nError is 0 in these rows because an entry of the
    // wrong kind is not a failed system call; the errno case is tested separately below.
    struct Row {
        const char* pName;
        int nError;
        const char* pReason;
    };
    const Row aRows[] = {
        {"read", 0, ""},
        {"missing", 0, ""},
        {"fifo", 0, "a FIFO, not a regular file"},
        {"link-to-fifo", 0, "a FIFO, not a regular file"},
        {"dir", 0, "a directory, not a regular file"},
    };
    for (const Row& r : aRows) {
        const Config aConfig{String(aTmp / r.pName)};
        EXPECT_EQ(aConfig.GetReadFailure().Failed(), *r.pReason != 0) << r.pName;
        EXPECT_EQ(aConfig.GetReadFailure().nError, r.nError) << r.pName;
        EXPECT_EQ(aConfig.GetReadFailure().aReason, r.pReason) << r.pName;
    }
    // The helper must be able to search the directory. Otherwise EACCES could come from the
    // directory and the test would pass without reaching the file's own mode.
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0777), 0);
    const int nResult = tamtest::RunUnprivileged(aTmp.Path(), [&]() {
        const Config aConfig{String(aTmp / "denied")};
        return aConfig.GetReadFailure().nError == EACCES &&
                       aConfig.GetReadFailure().aReason == std::strerror(EACCES)
                   ? 0
                   : 1;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
}

TEST_F(ConfigTest, DirectoryInTheWayIsNotReplaced) {
    ASSERT_EQ(mkdir(Profile().c_str(), 0755), 0);
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("G"));
        aConfig.WriteKey(String("a"), String("1"));
        // The failed save is reported here, and the destructor then runs with the change still
        // unsaved. The directory must survive both.
        EXPECT_FALSE(aConfig.Flush());
    }
    EXPECT_TRUE(S_ISDIR(tamtest::Stat(Profile()).st_mode));
    EXPECT_EQ(tamtest::Names(aTmp.Path()), std::set<std::string>{"tamlynerc"});
}

TEST_F(ConfigTest, CreatesMissingParentDirectories) {
    // None of the three directories below the temporary one exists, so the save has to create the
    // whole chain and not just the last level.
    const std::string aPath = aTmp / "target/user/deep/tamlynerc";
    {
        Config aConfig{String(aPath)};
        aConfig.SetGroup(String("User"));
        EXPECT_TRUE(aConfig.WriteKey(String("User-Id"), String("7")));
    }
    EXPECT_EQ(tamtest::ReadFile(aPath), "[User]\nUser-Id=7\n");
}

TEST_F(ConfigTest, DeleteKey) {
    tamtest::WriteFile(Profile(), "[G]\na=1\nb=2\n[H]\na=3\n");
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("G"));
        // Deletion ignores case like lookup does, and a second attempt returns false because the
        // key is gone. Later keys move up, so b goes from index 1 to 0, while the key of the same
        // name in [H] stays.
        EXPECT_TRUE(aConfig.DeleteKey(String("A")));
        EXPECT_FALSE(aConfig.DeleteKey(String("a")));
        EXPECT_EQ(aConfig.GetKeyCount(), 1);
        EXPECT_EQ(S(aConfig.GetKeyName(0)), "b");
        aConfig.SetGroup(String("H"));
        EXPECT_EQ(S(aConfig.ReadKey(String("a"))), "3");
    }
    EXPECT_EQ(tamtest::ReadFile(Profile()), "[G]\nb=2\n[H]\na=3\n");
}

struct Recorder : ChangeListener {
    struct Entry {
        std::string aFile, aGroup, aKey;
        // Empty for a key that did not exist before, which keeps it apart from a key whose old
        // value was an empty string.
        std::optional<std::string> aOld;
        std::string aNew;
        // Lets the test compare whole vectors of entries, so a missing, extra or reordered report
        // fails too.
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> aEntries;
    void OnProfileEntryWritten(const std::string& rFile, const std::string& rGroup,
                               const std::string& rKey, const std::optional<std::string>& rOld,
                               const std::string& rNew) override {
        aEntries.push_back({rFile, rGroup, rKey, rOld, rNew});
    }
};

// Reports compare the last saved state with the new one and skip steps in between, so User-Id
// going from 1 to x to 2 yields a single entry. They arrive with the save, not with WriteKey.
TEST_F(ConfigTest, TellsTheListenerOnceSaved) {
    tamtest::WriteFile(Profile(), "[User]\nUser-Id=1\nUser-FirstName=Bo\n");
    Recorder aRecorder;
    SetChangeListener(&aRecorder);
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("User"));
        aConfig.WriteKey(String("User-Id"), String("x"));
        aConfig.WriteKey(String("User-Id"), String("2"));  // one entry: 1 to 2
        aConfig.WriteKey(String("User-FirstName"), String("Al"));
        aConfig.WriteKey(String("user-firstname"), String("Bo"));  // changed back: none
        aConfig.WriteKey(String("User-Name"), String("Ada"));
        aConfig.WriteKey(String("User-Name"), String("Ada"));  // no change
        EXPECT_TRUE(aRecorder.aEntries.empty());               // nothing saved yet
        EXPECT_TRUE(aConfig.Flush());
        // After the Flush the saved value is 2, so this write changes nothing and the destructor
        // must add no entry.
        aConfig.WriteKey(String("User-Id"), String("2"));
    }
    SetChangeListener(nullptr);
    using Entry = Recorder::Entry;
    EXPECT_EQ(aRecorder.aEntries,
              (std::vector<Entry>{{Profile(), "User", "User-Id", "1", "2"},
                                  {Profile(), "User", "User-Name", std::nullopt, "Ada"}}));
}

// What a journal needs of a save, in the order it happens: the old file
// while it is still there, then the save, then its entries.
struct SaveRecorder : ChangeListener {
    // One list for all three callbacks, so that their order relative to each other can be
    // compared.
    std::vector<std::string> aEvents;
    std::string OnFileReplacing(const std::string& rPath) override {
        // Reads the file at the moment of the call; finding the old text proves that the
        // replacement has not happened yet.
        aEvents.push_back("replacing " + tamtest::TryReadFile(rPath).value_or("?"));
        // The returned string has to come back as rKept in OnProfileSaved. The number is the count
        // of events so far, this one included, which ties the two calls together.
        return "kept-" + std::to_string(aEvents.size());
    }
    void OnProfileSaved(const std::string& rFile, bool bReplaced,
                        const std::string& rKept) override {
        aEvents.push_back("saved " + rFile + (bReplaced ? " replaced " : " new ") + rKept);
    }
    void OnProfileEntryWritten(const std::string&, const std::string&, const std::string& rKey,
                               const std::optional<std::string>&, const std::string&) override {
        aEvents.push_back("entry " + rKey);
    }
};

// The first save creates the file, so no old file is offered and rKept is empty. In the second,
// "replacing" is the third event, so its token is kept-3, and both entries follow the "saved"
// event.
TEST_F(ConfigTest, OffersTheOldFileThenTellsTheSave) {
    SaveRecorder aRecorder;
    SetChangeListener(&aRecorder);
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("G"));
        aConfig.WriteKey(String("a"), String("1"));
    }
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("G"));
        aConfig.WriteKey(String("a"), String("2"));
        aConfig.WriteKey(String("b"), String("3"));
    }
    {
        Config aConfig{String(Profile())};  // nothing written: nothing told
        aConfig.SetGroup(String("G"));
        aConfig.WriteKey(String("a"), String("2"));
    }
    SetChangeListener(nullptr);
    EXPECT_EQ(aRecorder.aEvents,
              (std::vector<std::string>{
                  "saved " + Profile() + " new ", "entry a", "replacing [G]\na=1\n",
                  "saved " + Profile() + " replaced kept-3", "entry a", "entry b"}));
}

TEST_F(ConfigTest, ListenerHearsNothingWhenSavingFails) {
    tamtest::WriteFile(Profile(), "[G]\na=1\n", 0000);
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0777), 0);
    int nResult = tamtest::RunUnprivileged(aTmp.Path(), [&]() {
        Recorder aRecorder;
        // Registered inside the lambda so that the recorder lives where the save is attempted and
        // its result can be returned from there.
        SetChangeListener(&aRecorder);
        {
            Config aConfig{String(Profile())};
            aConfig.SetGroup(String("G"));
            aConfig.WriteKey(String("a"), String("2"));
        }
        SetChangeListener(nullptr);
        return aRecorder.aEntries.empty() ? 0 : 1;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
}

TEST_F(ConfigTest, LargeProfile) {
    // Positions are passed as uint16_t, so an index must stay below 65536. The Big group grows to
    // 40000 keys, which still fits.
    const int nLines = 20000;
    std::string aText = "[Head]\nh=1\n[Big]\n";
    for (int i = 0; i < nLines; ++i)
        aText += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    aText += "[Tail]\nt=1\n";
    tamtest::WriteFile(Profile(), aText);
    {
        Config aConfig{String(Profile())};
        aConfig.SetGroup(String("Big"));
        ASSERT_EQ(aConfig.GetKeyCount(), nLines);
        for (int i = 0; i < nLines; ++i) {
            // Upper case here against lower case in the file, so the lookup by name has to ignore
            // case at this size too.
            std::string aKey = "KEY" + std::to_string(i);
            ASSERT_EQ(S(aConfig.ReadKey(String(aKey))), "value" + std::to_string(i));
            ASSERT_EQ(S(aConfig.ReadKey(uint16_t(i))), "value" + std::to_string(i));
        }
        // Rewrite every value and add as many new keys, in the same group and
        // in a new one.
        for (int i = 0; i < nLines; ++i) {
            // Replacing and adding alternate, so each new key must land behind the original keys
            // and the new ones before it, while values further up are still changing.
            ASSERT_TRUE(aConfig.WriteKey(String("key" + std::to_string(i)), String("v")));
            ASSERT_TRUE(aConfig.WriteKey(String("new" + std::to_string(i)), String("n")));
        }
        aConfig.SetGroup(String("Fresh"));
        for (int i = 0; i < nLines; ++i)
            ASSERT_TRUE(aConfig.WriteKey(String("f" + std::to_string(i)), String("x")));
    }
    Config aConfig{String(Profile())};
    aConfig.SetGroup(String("Big"));
    ASSERT_EQ(aConfig.GetKeyCount(), 2 * nLines);
    // The original keys keep positions 0 to 19999 and the added ones start at 20000, in the order
    // they were written.
    EXPECT_EQ(S(aConfig.GetKeyName(nLines - 1)), "key" + std::to_string(nLines - 1));
    EXPECT_EQ(S(aConfig.GetKeyName(nLines)), "new0");
    EXPECT_EQ(S(aConfig.ReadKey(String("key19999"))), "v");
    aConfig.SetGroup(String("Fresh"));
    EXPECT_EQ(aConfig.GetKeyCount(), nLines);
    // This section follows the place where 20000 lines were inserted, so it shows that the text
    // after the group was kept.
    aConfig.SetGroup(String("Tail"));
    EXPECT_EQ(S(aConfig.ReadKey(String("t"))), "1");
}

}  // namespace
