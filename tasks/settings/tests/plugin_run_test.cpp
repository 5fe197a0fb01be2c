// SPDX-License-Identifier: Apache-2.0
// One setup run of the whole plug-in, loaded with dlopen as the setup
// program loads it, on a source installation whose profile holds every group
// the plug-in reads. The internet settings belong to another task and are
// left out of the comparison.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/installation_pair.h"
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tamtest::PluginHost;
using tamtest::ReadFile;
using tamtest::TempDir;
using tamtest::WriteFile;

// Every file below rRoot (relative path => content and permission bits),
// except the paths in rSkip.
std::map<std::string, std::string> Snapshot(const std::string& rRoot,
                                            const std::vector<std::string>& rSkip) {
    // Two snapshots of one tree compare with ==, so a path added or removed, a changed byte or a
    // changed mode each makes them differ.
    std::map<std::string, std::string> aFiles;
    for (const auto& e : fs::recursive_directory_iterator(rRoot)) {
        const std::string aRel = fs::relative(e.path(), rRoot).string();
        bool bSkip = false;
        // The match is on the exact path. Skipping a directory drops only its own entry, and the
        // files inside it need entries of their own.
        for (const std::string& r : rSkip) bSkip = bSkip || aRel == r;
        if (bSkip) continue;
        const auto nPerms = static_cast<unsigned>(e.status().permissions());
        // Mode 0644 gives a value starting "420:", as the bits are printed in decimal. Directories
        // get an entry too, so a stray empty one is noticed.
        aFiles[aRel] = std::to_string(nPerms) + ":" +
                       (e.is_regular_file() ? ReadFile(e.path().string()) : std::string("<dir>"));
    }
    return aFiles;
}

// The profile's text cut into its groups: the lines before the first group
// under "", each group (header line included) under its name. Blank lines at
// the end of a group are not part of it.
std::map<std::string, std::string> Groups(const std::string& rText) {
    std::map<std::string, std::string> aGroups;
    std::string aName, aLine;
    size_t nStart = 0;
    while (nStart < rText.size()) {
        size_t nEnd = rText.find('\n', nStart);
        // A last line without a newline ends at the text's end; nStart then passes the size and
        // the loop stops.
        if (nEnd == std::string::npos) nEnd = rText.size();
        aLine = rText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        // For "[User]" the bracket is found at 5, so four characters from position 1 give "User".
        // The name holds until the next header, and a group that appears twice is joined under one
        // key.
        if (!aLine.empty() && aLine[0] == '[') aName = aLine.substr(1, aLine.find(']') - 1);
        aGroups[aName] += aLine + "\n";
    }
    // A body ending "Dr.\n\n" loses one newline and keeps the one that ends its last entry.
    for (auto& [rName, rBody] : aGroups)
        while (rBody.size() >= 2 && rBody.compare(rBody.size() - 2, 2, "\n\n") == 0)
            rBody.pop_back();
    return aGroups;
}

TEST(PluginRun, SettingsAndAddressBookReachTheTargetAndNothingElseChanges) {
    tamtest::InstallationPair aRoot;
    const std::string aOld = aRoot.Old(), aNew = aRoot.New();

    // The name holds the single byte 0xFC, and its literal is split because the "c" after it would
    // be read as another hex digit. User-FirstName is absent on purpose.
    WriteFile(aOld + "/tamlynerc",
              "[User]\n"
              "User-Id=42\n"
              "User-Name=Br\xFC"
              "ck\n"
              "User-Adress=Am Hang 1\n"
              "User-Extra=not copied\n"
              "[Directories]\n"
              "Work-Path=$(user)/work;/home/ann/work\n"
              "Template-Path=" +
                  aOld + "/share/template;/home/ann/tpl\n" +
                  "Dictionary-Path=/home/ann/dict\n"
                  "Backup-Path=" +
                  aOld + "/user/backup\n" +
                  "Unknown-Dir=/home/ann/unknown\n"
                  "[INet]\n"
                  "Homepage=http://example.org/\n"
                  "DNS=10.0.0.1\n"
                  "[Database]\n"
                  "Addressbook=$(inst)/user/database/contacts.sdb;contacts\n"
                  "[Common]\n"
                  "AddressBookFields=First=Vorname;Last=Nachname\n");
    // Three different sizes and fill letters show in the total which file was missed, and in the
    // target which file landed where.
    WriteFile(aOld + "/database/contacts.dbf", std::string(1000, 'f'));
    WriteFile(aOld + "/database/contacts.dbt", std::string(300, 't'));
    WriteFile(aOld + "/user/database/contacts.sdb", std::string(25, 's'));

    const std::string aProfileBefore =
        "; profile of the new installation\n"
        "[User]\n"
        "User-Id=0\n"
        "User-Title=Dr.\n"
        "\n"
        "[Directories]\n"
        "Template-Path=/opt/new/template\n"
        "Backup-Path=/opt/new/backup\n"
        "Unknown-Dir=/opt/new/unknown\n"
        "\n"
        "[INet]\n"
        "Homepage=http://new.example/\n"
        "\n"
        "[Window]\n"
        "Size=800x600\n"
        "# a comment\n";
    WriteFile(aNew + "/user/tamlynerc", aProfileBefore);
    WriteFile(aNew + "/user/database/addrconvrc", "[Other]\nkey=value\n");
    WriteFile(aNew + "/user/config/settings.xml", "<settings/>");
    WriteFile(aNew + "/program/readme", "new installation");
    // The directory "address" is listed beside its two files because a snapshot records
    // directories as well. What these paths hold is checked one by one further down.
    const std::vector<std::string> aWritten = {"user/tamlynerc",
                                               "user/database/addrconvrc",
                                               "user/database/_address.sdb",
                                               "user/database/address",
                                               "user/database/address/address.dbf",
                                               "user/database/address/address.dbt"};
    // Taken after the last WriteFile and before Prepare, so a change made by either phase shows
    // up.
    const auto aUntouched = Snapshot(aNew, aWritten);
    const auto aSourceBefore = Snapshot(aOld, {});

    PluginHost aHost;
    EXPECT_EQ(aHost.Support("Tamberlyne 5.1"), 1);
    // Without a code file the copy task copies nothing; the address book's
    // three files are all there is to transfer.
    const uint32_t nCalc = aHost.Prepare(aOld, aNew, aRoot / "no-code-file.ini");
    EXPECT_EQ(nCalc, 1000u + 300u + 25u);
    // Prepare may only count: the profile is still the same byte for byte and no directory has
    // been made.
    EXPECT_EQ(ReadFile(aNew + "/user/tamlynerc"), aProfileBefore);
    EXPECT_FALSE(fs::exists(aNew + "/user/database/address"));

    aHost.Execute();
    aHost.Kill();

    auto aGroups = Groups(ReadFile(aNew + "/user/tamlynerc"));
    auto aGroupsBefore = Groups(aProfileBefore);
    // User-Id is replaced in place, User-Title stays, and the new keys follow the last entry. 0xFC
    // has become the UTF-8 pair C3 BC, the absent first name is written empty, and User-Extra is
    // not carried over.
    EXPECT_EQ(aGroups["User"],
              "[User]\n"
              "User-Id=42\n"
              "User-Title=Dr.\n"
              "User-Name=Br\xC3\xBC"
              "ck\n"
              "User-FirstName=\n"
              "User-Adress=Am Hang 1\n");
    // Path entries inside the old installation are dropped and the others are appended to the
    // target's value: Template-Path gains only /home/ann/tpl, while Backup-Path gains nothing.
    // Dictionary-Path arrives under another key, and Unknown-Dir keeps the target's value.
    EXPECT_EQ(aGroups["Directories"],
              "[Directories]\n"
              "Template-Path=/opt/new/template;/home/ann/tpl\n"
              "Backup-Path=/opt/new/backup\n"
              "Unknown-Dir=/opt/new/unknown\n"
              "UserDictionary-Dir=/home/ann/dict\n"
              "Work-Path=/home/ann/work\n");
    for (const char* pName : {"", "Window"}) EXPECT_EQ(aGroups[pName], aGroupsBefore[pName]);
    aGroups.erase("INet");
    // The lookups above insert a missing name, so this count catches only extra groups, such as a
    // copied "Database"; a missing group fails its own comparison.
    EXPECT_EQ(aGroups.size(), 4u);  // "", "User", "Directories", "Window"

    // The existing group stays first. The value comes from AddressBookFields in the source's
    // "Common" group, with its inner equals signs intact.
    EXPECT_EQ(ReadFile(aNew + "/user/database/addrconvrc"),
              "[Other]\nkey=value\n"
              "\n"
              "[AddressBookConvert]\n"
              "LogicColumnToLangColumn=First=Vorname;Last=Nachname\n");
    EXPECT_EQ(ReadFile(aNew + "/user/database/address/address.dbf"), std::string(1000, 'f'));
    EXPECT_EQ(ReadFile(aNew + "/user/database/address/address.dbt"), std::string(300, 't'));
    EXPECT_EQ(ReadFile(aNew + "/user/database/_address.sdb"), std::string(25, 's'));

    // The source has no views list, so the views task returns before it would create user/store,
    // which would show up here.
    EXPECT_EQ(Snapshot(aNew, aWritten), aUntouched);
    EXPECT_EQ(Snapshot(aOld, {}), aSourceBefore);
}

}  // namespace
