// SPDX-License-Identifier: Apache-2.0
// The directory settings task: the filter and the merge rules on their own,
// then the whole transfer on real profile files.
#include "tasks/settings/migration_task_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/si_environment.h"
#include "platform/config.h"
#include "tasks/settings/migration_task_paths_impl.h"
#include "tests/support/installation_pair.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using tamtest::FileExists;
using tamtest::ReadFile;
using tamtest::TempDir;
using tamtest::WriteFile;

// Checks the directory settings transfer from the inside out: first the two tables, then
// filterPathList and mergePathList on plain strings, and at last the whole task on profile files.
// The string tests need no files, because the filter compares paths by their text. The
// PathsTransfer tests share a fixture that names an old and a new installation; they write the
// profiles they need, call Run, and then read the target profile back from disk. Many of them
// compare the complete file, so that an unwanted change elsewhere in it fails too.
TEST(PathTables, KeyTableAndExclusionsEndWithAnEmptyEntry) {
    size_t nRows = 0;
    while (*aPathKeyTable[nRows].pKey) ++nRows;
    EXPECT_EQ(nRows, 9u);
    EXPECT_STREQ(aPathKeyTable[3].pKey, "Dictionary-Path");
    EXPECT_STREQ(aPathKeyTable[3].pNewKey, "UserDictionary-Dir");
    for (size_t i = 0; i < nRows; ++i)
        if (i != 3) {
            EXPECT_STREQ(aPathKeyTable[i].pNewKey, "") << aPathKeyTable[i].pKey;
        }
    EXPECT_TRUE(aPathExcludeWildCards[2].GetPattern().IsEmpty());
}

// One call of filterPathList. aExpected is the exact text left in the list, so order, spelling and
// the missing trailing ";" are all checked.
struct FilterCase {
    const char* pSource;  // source installation as the host names it
    std::string aList;
    std::string aExpected;
};

class FilterPathList : public testing::TestWithParam<FilterCase> {};

// Only the source directory is set in the environment, as the filter reads nothing else from it.
// The list is changed in place, so the failure message prints the input from the case and not from
// aList.
TEST_P(FilterPathList, KeepsOnlyPathsOutsideTheSourceInstallation) {
    const FilterCase& r = GetParam();
    SiEnvironment aEnv;
    aEnv.aSourceInstallDir = String(r.pSource);
    String aList(r.aList);
    filterPathList(aList, &aEnv);
    EXPECT_EQ(aList.ToStd(), r.aExpected) << '"' << r.aList << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterPathList,
    testing::Values(
        // A macro path and one outside: the second alone, without ";".
        FilterCase{"/old/inst", "$(inst)/user/work;/home/ann/work", "/home/ann/work"},
        FilterCase{"/old/inst", "/home/ann/a$(user);x$(;/b", "/b"},
        FilterCase{"/old/inst", "file:///{0C2A}/x;file:///home/ann;xfile:///{y}",
                   "file:///home/ann;xfile:///{y}"},
        // The installation itself stays; anything below it goes.
        FilterCase{"/old/inst", "/old/inst;/old/inst/;/old/inst/user/template;/old/inst/x",
                   "/old/inst;/old/inst/"},
        FilterCase{"/old/inst/", "/old/inst/user;/old/inst", "/old/inst"},
        // A common text prefix is not the installation.
        FilterCase{"/old/inst", "/old/inst2/a;/old/instx", "/old/inst2/a;/old/instx"},
        // ".." cannot smuggle a path of the installation past the filter,
        // nor hide one that lies outside; kept paths stay as written.
        FilterCase{"/old/inst",
                   "/old/other/../inst/user;/old/inst/../inst/share;/tmp/../old/inst/a/b/..", ""},
        FilterCase{"/old/inst", "/old/inst/..;/old/inst/../other;/old/inst/user/../..",
                   "/old/inst/..;/old/inst/../other;/old/inst/user/../.."},
        FilterCase{"/old/./inst//", "/old/inst/user", ""},
        // Empty pieces go; blanks are part of a path, not trimmed.
        FilterCase{"/old/inst", "/a;;/b;", "/a;/b"}, FilterCase{"/old/inst", ";", ""},
        FilterCase{"/old/inst", ";;;", ""}, FilterCase{"/old/inst", "", ""},
        FilterCase{"/old/inst", " /old/inst/x; ;/c ", " /old/inst/x; ;/c "},
        // A relative installation compares as written.
        FilterCase{"old/inst", "old/inst/a;/old/inst/a;./old/inst/b", "/old/inst/a"},
        // The case of a letter makes another path.
        FilterCase{"/old/inst", "/OLD/inst/a", "/OLD/inst/a"},
        // No installation named: nothing is inside it.
        FilterCase{"", "/a;b", "/a;b"},
        // Bytes are kept as they are, nothing is converted.
        FilterCase{"/old/inst", "/home/ren\xE9;/b\x01", "/home/ren\xE9;/b\x01"}));

// A null environment drops the whole list, unlike an empty source directory, which drops no path
// for lying inside the installation.
TEST(FilterPathListLimits, NoEnvironmentKeepsNothing) {
    String aList("/a;/b");
    filterPathList(aList, nullptr);
    EXPECT_TRUE(aList.IsEmpty());
}

// Lists near the length limit: the first leaves no piece to append, so the removal of the last ";"
// has to cope with an empty result.
TEST(FilterPathListLimits, LongListsOfEmptyPiecesAndManyPaths) {
    SiEnvironment aEnv;
    aEnv.aSourceInstallDir = String("/old/inst");
    String aSeparators(std::string(STRING_MAXLEN, ';'));
    filterPathList(aSeparators, &aEnv);
    EXPECT_TRUE(aSeparators.IsEmpty());

    // 16383 pieces alternating between inside and outside.
    std::string aText, aExpected;
    // Each round adds 15 characters, and the condition leaves room for 16, so the text stays below
    // STRING_MAXLEN and the String made from it is not cut.
    while (aText.size() + 16 < STRING_MAXLEN) {
        aText += "/old/inst/a;/b;";
        // The separator goes before every piece but the first, which gives "/b;/b" without a
        // trailing ";", as the filter returns it.
        aExpected += aExpected.empty() ? "/b" : ";/b";
    }
    String aList(aText);
    filterPathList(aList, &aEnv);
    EXPECT_EQ(aList.ToStd(), aExpected);
}

struct MergeCase {
    int32_t nMode;
    const char* pTarget;
    const char* pSource;
    const char* pExpected;  // null: nothing is written
};

// Appending adds a ";" only when the target has a value that does not already end in one: "/t" and
// "/t;" both give "/t;/s". Prepending copies the target's value unchanged, trailing ";" included.
// The modes 3 and -1 are outside the enum and reach the default branch.
TEST(MergePathList, EveryModeOnEveryKindOfTargetValue) {
    const MergeCase aCases[] = {
        {PATHMERGE_REPLACE, "/t", "/s", "/s"},
        {PATHMERGE_REPLACE, "", "/s;/u", "/s;/u"},
        {PATHMERGE_PREPEND, "/t", "/s", "/s;/t"},
        {PATHMERGE_PREPEND, "/t;", "/s", "/s;/t;"},
        {PATHMERGE_PREPEND, "", "/s", "/s"},
        {PATHMERGE_APPEND, "/t", "/s", "/t;/s"},
        {PATHMERGE_APPEND, "/t;", "/s", "/t;/s"},
        {PATHMERGE_APPEND, "", "/s", "/s"},
        {PATHMERGE_APPEND, ";", "/s", ";/s"},
        // Paths present in both are not merged into one.
        {PATHMERGE_APPEND, "/s", "/s", "/s;/s"},
        {3, "/t", "/s", nullptr},
        {-1, "/t", "/s", nullptr},
    };
    for (const MergeCase& r : aCases) {
        // The starting text shows whether a refused merge left the result alone; an empty String
        // could not tell that from a cleared one.
        String aResult("untouched");
        const bool bWritten = mergePathList(r.nMode, String(r.pTarget), String(r.pSource), aResult);
        EXPECT_EQ(bWritten, r.pExpected != nullptr) << r.nMode << " " << r.pTarget;
        EXPECT_EQ(aResult.ToStd(), r.pExpected ? r.pExpected : "untouched")
            << r.nMode << " " << r.pTarget;
    }
}

TEST(MergePathList, AResultThatWouldNotFitIsRefused) {
    // With "/sss" the merge needs STRING_MAXLEN - 4 + 1 + 4 characters, one more than fits, so it
    // is cut to a full String and refused in both merging modes. With "/s" it needs STRING_MAXLEN
    // - 1, the longest result that is accepted, since a String that is exactly full counts as cut.
    const String aTarget(std::string(STRING_MAXLEN - 4, 't'));
    String aResult("untouched");
    EXPECT_FALSE(mergePathList(PATHMERGE_APPEND, aTarget, String("/sss"), aResult));
    EXPECT_FALSE(mergePathList(PATHMERGE_PREPEND, aTarget, String("/sss"), aResult));
    EXPECT_EQ(aResult.ToStd(), "untouched");
    EXPECT_TRUE(mergePathList(PATHMERGE_APPEND, aTarget, String("/s"), aResult));
    EXPECT_EQ(aResult.Len(), STRING_MAXLEN - 1);
}

// The transfer through the task, on a source and a target installation in a
// temporary directory.
class PathsTransfer : public testing::Test {
protected:
    // The constructor only names the directories. Each test writes the profiles it wants, so a
    // missing profile is the starting state.
    PathsTransfer() {
        aEnv.aSourceInstallDir = String(aRoot.Old());
        aEnv.aTargetInstallDir = String(aRoot.New());
    }

    std::string Old() const { return aRoot.Old(); }
    // The old profile lies directly in its installation, the new one in the "user" directory below
    // it.
    std::string SourceProfile() const { return aRoot.Old("tamlynerc"); }
    std::string TargetProfile() const { return aRoot.New("user/tamlynerc"); }

    // The Config objects are local to the transfer and gone when Run returns, so a test can read
    // the files right after it.
    uint32_t Run(MigrationExecType eType = MIGEXEC_EXECUTE) {
        MigrationTask_Paths aTask(nullptr);
        return aTask.Execute(eType, &aEnv);
    }

    // Opens the profile anew, so the value comes from the file and not from the task's state. The
    // fallback text keeps a missing key from passing as an expected value.
    std::string TargetValue(const char* pKey) const {
        Config aTarget{String(TargetProfile())};
        aTarget.SetGroup(String("Directories"));
        return aTarget.ReadKey(String(pKey), String("<missing>")).ToStd();
    }

    tamtest::InstallationPair aRoot;
    SiEnvironment aEnv;
};

// One source line for each row of the key table, plus Config-Path and the group "User", which the
// table does not name and which must not arrive.
TEST_F(PathsTransfer, EveryKeyByItsRuleAndNothingElse) {
    WriteFile(SourceProfile(),
              "[Directories]\n"
              "Autostart-Dir=" +
                  Old() +
                  "/user/autostart;/home/ann/autostart\n"
                  "Backup-Path=$(user)/backup\n"
                  "Desktop-Dir=/home/ann/Desktop\n"
                  "Dictionary-Path=/home/ann/dict;;\n"
                  "Download-Dir=/home/ann/dl\n"
                  "Glossary-Path=/home/ann/gloss\n"
                  "Quickstart-Dir=\n"
                  "Template-Path=$(inst)/share/template;/home/ann/tpl\n"
                  "Work-Path=/home/ann/caf\xE9\n"
                  "Config-Path=/home/ann/config\n"
                  "[User]\nUser-Id=1\n");
    // The target holds both dictionary keys, to show that only the new name is written, and a
    // Work-Path in another group, to show that the write stays within "Directories".
    WriteFile(TargetProfile(),
              "[Directories]\n"
              "Backup-Path=/new/backup\n"
              "Desktop-Dir=/new/Desktop;\n"
              "Dictionary-Path=/new/dict\n"
              "UserDictionary-Dir=/new/userdict\n"
              "Glossary-Path=/new/gloss\n"
              "Quickstart-Dir=/new/quick\n"
              "Config-Path=/new/config\n"
              "; keep me\n"
              "[Other]\nWork-Path=/other\n");

    EXPECT_EQ(Run(), 0u);

    // Existing keys change in place. Keys that the target lacked follow the group's last entry in
    // table order, ahead of the comment line.
    EXPECT_EQ(ReadFile(TargetProfile()),
              "[Directories]\n"
              "Backup-Path=/new/backup\n"  // filtered away: kept
              "Desktop-Dir=/new/Desktop;/home/ann/Desktop\n"
              "Dictionary-Path=/new/dict\n"          // not the key written
              "UserDictionary-Dir=/home/ann/dict\n"  // replaced
              "Glossary-Path=/new/gloss;/home/ann/gloss\n"
              "Quickstart-Dir=/new/quick\n"  // empty in the source: kept
              "Config-Path=/new/config\n"    // not transferred
              "Autostart-Dir=/home/ann/autostart\n"
              "Download-Dir=/home/ann/dl\n"
              "Template-Path=/home/ann/tpl\n"
              "Work-Path=/home/ann/caf\xE9\n"  // byte for byte, not converted
              "; keep me\n"
              "[Other]\nWork-Path=/other\n");
}

// The source list filters down to "/home/ann/tpl;/both" in every case, so only the target's line
// varies. "/both" appears twice when the target holds it already, and the lower-case key shows
// that keys are found regardless of case.
TEST_F(PathsTransfer, TemplatePathIsAppendedToWhatTheTargetHolds) {
    const struct {
        const char* pTargetLine;  // null: no such key in the target
        const char* pExpected;
    } aCases[] = {
        {"Template-Path=/new/tpl;", "/new/tpl;/home/ann/tpl;/both"},
        {"Template-Path=/new/tpl", "/new/tpl;/home/ann/tpl;/both"},
        {"Template-Path=/both", "/both;/home/ann/tpl;/both"},
        {"template-path=", "/home/ann/tpl;/both"},
        {nullptr, "/home/ann/tpl;/both"},
    };
    WriteFile(SourceProfile(),
              "[Directories]\nTemplate-Path=/home/ann/tpl;" + Old() + "/share/tpl;/both\n");
    for (const auto& r : aCases) {
        // Written afresh for each case: a second run on an already merged profile would append the
        // source list again.
        WriteFile(TargetProfile(),
                  std::string("[Directories]\n") + (r.pTargetLine ? r.pTargetLine : "") + "\n");
        Run();
        EXPECT_EQ(TargetValue("Template-Path"), r.pExpected)
            << (r.pTargetLine ? r.pTargetLine : "none");
    }
}

TEST_F(PathsTransfer, WithoutSourceProfileOrInCalculateModeNothingIsTouched) {
    EXPECT_EQ(Run(), 0u);
    EXPECT_FALSE(FileExists(aRoot.New()));

    // With the source profile in place, only the mode can be what stops this run.
    WriteFile(SourceProfile(), "[Directories]\nWork-Path=/home/ann\n");
    EXPECT_EQ(Run(MIGEXEC_CALC), 0u);
    EXPECT_FALSE(FileExists(aRoot.New()));

    // Execute stops at a null environment itself, so the Impl's own null check is reached only by
    // calling it directly.
    MigrationTask_Paths aTask(nullptr);
    EXPECT_EQ(aTask.Execute(MIGEXEC_EXECUTE, nullptr), 0u);
    MigrationTask_Paths_Impl aImpl;
    aImpl.transferPathsSettings(nullptr);
    EXPECT_FALSE(FileExists(aRoot.New()));
}

// Neither the target directory nor the profile exists before the run. The permissions are compared
// for equality, so any extra bit for group or others fails.
TEST_F(PathsTransfer, ANewTargetProfileIsCreatedForItsOwnerOnly) {
    WriteFile(SourceProfile(), "[Directories]\nWork-Path=/home/ann\n");
    Run();
    EXPECT_EQ(ReadFile(TargetProfile()), "[Directories]\nWork-Path=/home/ann\n");
    EXPECT_EQ(std::filesystem::status(TargetProfile()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Source profiles that are broken, or hold values the filter must see
// through: less is transferred, the target keeps the rest.
TEST_F(PathsTransfer, BadSourceProfiles) {
    // Longer than a String holds, so the value read fills it completely and the key is skipped
    // before filtering.
    const std::string aLongPath = "/" + std::string(STRING_MAXLEN + 100, 'p');
    // The "s" suffix on the first source keeps the zero bytes inside it; a plain literal would end
    // at the first one. In the second, only "Work-Path==/y" is a usable entry: the first "="
    // separates key and value, which leaves "=/y".
    const struct {
        const char* pName;
        std::string aSource;
        const char* pWork;  // expected "Work-Path" of the target
    } aCases[] = {
        {"not text at all", "\x00\xFF\xFE[Directories\x00\nWork-Path\x00=/x\n\x89PNG\r\n"s,
         "/target/work"},
        {"lines that are not Key=Value",
         "[Directories]\nWork-Path\n=/x\n[Directories\nWork-Path /home/ann\nWork-Path==/y\n",
         "=/y"},
        {"only separators", "[Directories]\nWork-Path=;\n", "/target/work"},
        {"looking into the installation with ..",
         "[Directories]\nWork-Path=" + Old() + "/../old/user/work;" + Old() + "/x/../../old/user\n",
         "/target/work"},
        {"a value longer than a String can hold", "[Directories]\nWork-Path=" + aLongPath + "\n",
         "/target/work"},
        {"group spelt in other case", "[DIRECTORIES]\nwork-path=/home/ann\n", "/home/ann"},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pName);
        WriteFile(SourceProfile(), r.aSource);
        const std::string aTarget = "[Directories]\nWork-Path=/target/work\n[X]\ny=1\n";
        WriteFile(TargetProfile(), aTarget);
        EXPECT_EQ(Run(), 0u);
        EXPECT_EQ(TargetValue("Work-Path"), r.pWork);
        // Where the old value is expected to survive, the whole file must be unchanged, including
        // the unrelated group.
        if (std::string(r.pWork) == "/target/work") {
            EXPECT_EQ(ReadFile(TargetProfile()), aTarget);
        }
    }
}

// Here the source value is short and passes every check. The target's value fills the String when
// read, so the merged one is full as well and is refused; writing it would replace the long entry
// with a cut one.
TEST_F(PathsTransfer, ATargetValueTooLongToMergeIsKept) {
    const std::string aLong = "/" + std::string(STRING_MAXLEN + 10, 't');
    const std::string aTarget = "[Directories]\nTemplate-Path=" + aLong + "\n";
    WriteFile(SourceProfile(), "[Directories]\nTemplate-Path=/home/ann/tpl\n");
    WriteFile(TargetProfile(), aTarget);
    Run();
    EXPECT_EQ(ReadFile(TargetProfile()), aTarget);
}

}  // namespace
