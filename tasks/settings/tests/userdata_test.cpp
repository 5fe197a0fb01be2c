// SPDX-License-Identifier: Apache-2.0
// The user data task on real profile files in a temporary source and target
// installation.
#include "tasks/settings/migration_task_userdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "host/si_environment.h"
#include "platform/config.h"
#include "tests/support/installation_pair.h"
#include "tests/support/temp_dir.h"

namespace {

using tamtest::FileExists;
using tamtest::ReadFile;
using tamtest::TempDir;
using tamtest::WriteFile;

class UserData : public testing::Test {
protected:
    UserData() {
        aEnv.aSourceInstallDir = String(aRoot.Old());
        aEnv.aTargetInstallDir = String(aRoot.New());
    }

    std::string SourceProfile() const { return aRoot.Old("tamlynerc"); }
    std::string TargetProfile() const { return aRoot.New("user/tamlynerc"); }

    uint32_t Run(MigrationExecType eType = MIGEXEC_EXECUTE) {
        MigrationTask_UserData aTask(nullptr);
        return aTask.Execute(eType, &aEnv);
    }

    // The target's "User" value of rKey; "<missing>" when there is none.
    std::string TargetValue(const char* pKey) const {
        Config aTarget{String(TargetProfile())};
        aTarget.SetGroup(String("User"));
        return aTarget.ReadKey(String(pKey), String("<missing>")).ToStd();
    }

    tamtest::InstallationPair aRoot;
    SiEnvironment aEnv;
};

// A profile line holds no line break: a value with one inside (a lone CR,
// which the reader keeps) is written with each break as a blank, rather
// than refused while the other three keys change.
TEST_F(UserData, LineBreaksInsideAValueBecomeBlanks) {
    WriteFile(SourceProfile(),
              "[User]\n"
              "User-Id=7\r\n"
              "User-Name=Line\rBreak\n"
              "User-FirstName=Two\r\rBreaks\n"
              "User-Adress=Am Hang 1\rTown\n");
    WriteFile(TargetProfile(), "[User]\nUser-Name=old\nUser-Adress=old\n");
    Run();
    EXPECT_EQ(TargetValue("User-Id"), "7");
    EXPECT_EQ(TargetValue("User-Name"), "Line Break");
    EXPECT_EQ(TargetValue("User-FirstName"), "Two  Breaks");
    EXPECT_EQ(TargetValue("User-Adress"), "Am Hang 1 Town");
}

TEST_F(UserData, ExecuteCopiesTheFourKeysConvertedAndKeepsEverythingElse) {
    WriteFile(SourceProfile(),
              "[Common]\nUser-Id=not this one\n"
              "[User]\n"
              "User-Id=4711\n"
              "User-Name=M\xFCller\n"
              "User-FirstName=Ren\xE9\n"
              "User-Adress=Hauptstra\xDF"
              "e 5\n"
              "User-Phone=0815\n"
              "User-Address=two d\n");
    WriteFile(TargetProfile(),
              "; the new installation's profile\n"
              "[User]\n"
              "user-id=old\n"
              "User-Title=Dr\n"
              "\n"
              "[Misc]\n"
              "User-Name=stays\n");
    chmod(TargetProfile().c_str(), 0640);

    EXPECT_EQ(Run(), 0u);

    // The existing entry keeps its spelling and place; the three new ones
    // follow the group's last entry; the other lines are untouched.
    EXPECT_EQ(ReadFile(TargetProfile()),
              "; the new installation's profile\n"
              "[User]\n"
              "user-id=4711\n"
              "User-Title=Dr\n"
              "User-Name=M\xC3\xBCller\n"
              "User-FirstName=Ren\xC3\xA9\n"
              "User-Adress=Hauptstra\xC3\x9F"
              "e 5\n"
              "\n"
              "[Misc]\n"
              "User-Name=stays\n");
    struct stat aSt {};
    ASSERT_EQ(stat(TargetProfile().c_str(), &aSt), 0);
    EXPECT_EQ(aSt.st_mode & 0777, 0640u);
}

TEST_F(UserData, MissingKeysAreWrittenEmpty) {
    WriteFile(SourceProfile(), "[User]\nUser-Id=1\nUser-Name=N\nUser-Adress=A\n");
    WriteFile(TargetProfile(), "[User]\nUser-FirstName=Old\nUser-Id=0\n");
    Run();
    EXPECT_EQ(TargetValue("User-Id"), "1");
    EXPECT_EQ(TargetValue("User-Name"), "N");
    EXPECT_EQ(TargetValue("User-FirstName"), "");
    EXPECT_EQ(TargetValue("User-Adress"), "A");
}

TEST_F(UserData, WithoutSourceProfileANewTargetGetsFourEmptyKeysForItsOwnerOnly) {
    Run();
    EXPECT_EQ(ReadFile(TargetProfile()),
              "[User]\nUser-Id=\nUser-Name=\nUser-FirstName=\nUser-Adress=\n");
    struct stat aSt {};
    ASSERT_EQ(stat(TargetProfile().c_str(), &aSt), 0);
    EXPECT_EQ(aSt.st_mode & 0777, 0600u);
}

TEST_F(UserData, CalculateModeChangesNothing) {
    WriteFile(SourceProfile(), "[User]\nUser-Id=1\n");
    EXPECT_EQ(Run(MIGEXEC_CALC), 0u);
    EXPECT_FALSE(FileExists(aRoot.New()));
    const std::string aBefore = "[User]\r\nUser-Id=keep\r\n";
    WriteFile(TargetProfile(), aBefore);
    EXPECT_EQ(Run(MIGEXEC_CALC), 0u);
    EXPECT_EQ(ReadFile(TargetProfile()), aBefore);
}

TEST_F(UserData, NoEnvironmentOrNoTargetDirectoryDoesNothing) {
    MigrationTask_UserData aTask(nullptr);
    EXPECT_EQ(aTask.Execute(MIGEXEC_EXECUTE, nullptr), 0u);
    EXPECT_EQ(aTask.Execute(MIGEXEC_CALC, nullptr), 0u);

    // An empty target would put the profile below the working directory.
    WriteFile(SourceProfile(), "[User]\nUser-Id=1\n");
    aEnv.aTargetInstallDir = String();
    const std::filesystem::path aCwd = std::filesystem::current_path();
    std::filesystem::current_path(aRoot.Dir().Path());
    EXPECT_EQ(Run(), 0u);
    std::filesystem::current_path(aCwd);
    EXPECT_FALSE(FileExists(aRoot / "user"));
}

// Source profiles that are not what they should be: the task reads what it
// can and writes the four keys, never more.
TEST_F(UserData, BadSourceProfiles) {
    using namespace std::string_literals;
    const struct {
        const char* pName;
        std::string aSource;
        std::string aId;    // expected "User-Id"
        std::string aName;  // expected "User-Name"
    } aCases[] = {
        {"lines that are not Key=Value",
         "[User]\nthis line has no equals sign\n=no key\n[unclosed\nUser-Id=7\nUser-Name\n", "7",
         ""},
        {"only junk", "\x01\x02\x03 random\n\n\n;;;\n", "", ""},
        {"not text at all",
         "\x7F"
         "ELF\x02\x01\x00\x00\xFF\xFE\n\x00[User\x00]\nUser-Id=1\n"s,
         "", ""},
        // NUL is kept, 0xFF is "y with diaeresis", 0x81 stands for no
        // character; the CR before the LF is no part of the value.
        {"binary inside the group", "[User]\nUser-Id=a\x00z\nUser-Name=\xFF\x81\r\n"s, "a\x00z"s,
         "\xC3\xBF?"},
        {"group spelt in other case", "[uSeR]\nUSER-ID=9\n", "9", ""},
        {"the group twice", "[User]\nUser-Id=1\n[Other]\nx=1\n[User]\nUser-Name=2\n", "1", "2"},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pName);
        WriteFile(SourceProfile(), r.aSource);
        std::filesystem::remove(TargetProfile());
        EXPECT_EQ(Run(), 0u);
        Config aTarget{String(TargetProfile())};
        aTarget.SetGroup(String("User"));
        EXPECT_EQ(aTarget.GetKeyCount(), 4u);
        EXPECT_EQ(aTarget.ReadKey(String("User-Id")).ToStd(), r.aId);
        EXPECT_EQ(aTarget.ReadKey(String("User-Name")).ToStd(), r.aName);
    }
}

TEST_F(UserData, VeryLongValuesArriveCutToWholeCharacters) {
    // 40000 bytes of "e acute" grow to 80000 in UTF-8, beyond a String.
    WriteFile(SourceProfile(), "[User]\nUser-Id=" + std::string(70000, 'x') +
                                   "\nUser-Name=" + std::string(40000, '\xE9') + "\n");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(TargetValue("User-Id"), std::string(STRING_MAXLEN, 'x'));
    std::string aName = TargetValue("User-Name");
    EXPECT_EQ(aName.size() % 2, 0u);
    std::string aExpected;
    for (size_t i = 0; i < aName.size() / 2; ++i) aExpected += "\xC3\xA9";
    EXPECT_EQ(aName, aExpected);
    EXPECT_GT(aName.size(), 60000u);
}

}  // namespace
