// SPDX-License-Identifier: Apache-2.0
// The address book task on a real source and target installation in a
// temporary directory.
#include "tasks/addressbook/migration_task_addressbook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/si_environment.h"
#include "platform/change_listener.h"
#include "tests/support/installation_pair.h"
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::string_literals;
using tamtest::FileExists;
using tamtest::ReadFile;
using tamtest::TempDir;
using tamtest::WriteFile;

class AddressBook : public testing::Test {
protected:
    AddressBook() : aTask(nullptr) {
        aEnv.aSourceInstallDir = String(Old());
        aEnv.aTargetInstallDir = String(New());
    }

    std::string Old() const { return aRoot.Old(); }
    std::string New() const { return aRoot.New(); }
    std::string Dbf() const { return New() + "/user/database/address/address.dbf"; }
    std::string Dbt() const { return New() + "/user/database/address/address.dbt"; }
    std::string Sdb() const { return New() + "/user/database/_address.sdb"; }
    std::string Map() const { return New() + "/user/database/addrconvrc"; }

    // A source profile naming the address book by rValue, with the column
    // map rFields (no entry when empty).
    void WriteProfile(const std::string& rValue, const std::string& rFields = "a=b;c=d") {
        WriteFile(Old() + "/tamlynerc",
                  "[Database]\nAddressbook=" + rValue + "\n" +
                      (rFields.empty() ? "" : "[Common]\nAddressBookFields=" + rFields + "\n"));
    }
    // The files of a table "books" below the source installation.
    void WriteBooks() {
        WriteFile(Old() + "/database/books.dbf", "dbf-content");
        WriteFile(Old() + "/database/books.dbt", "memo");
        WriteFile(Old() + "/database/books.sdb", "sdb!");
    }

    uint32_t Run(MigrationExecType eType) { return aTask.Execute(eType, &aEnv); }

    tamtest::InstallationPair aRoot;
    SiEnvironment aEnv;
    MigrationTask_AddressBook aTask;
};

TEST_F(AddressBook, MeasuresThenWritesTheMapAndCopiesUnderFixedNames) {
    WriteBooks();
    WriteProfile("$(inst)/database/books.sdb;books", "LogicName=Name;Caf\xE9=x");

    EXPECT_EQ(Run(MIGEXEC_CALC), 11u + 4u + 4u);
    EXPECT_FALSE(FileExists(New()));  // measuring changes nothing

    EXPECT_EQ(Run(MIGEXEC_EXECUTE), 0u);
    // The column map goes over byte for byte, not converted.
    EXPECT_EQ(ReadFile(Map()),
              "[AddressBookConvert]\nLogicColumnToLangColumn=LogicName=Name;Caf\xE9=x\n");
    EXPECT_EQ(ReadFile(Dbf()), "dbf-content");
    EXPECT_EQ(ReadFile(Dbt()), "memo");
    EXPECT_EQ(ReadFile(Sdb()), "sdb!");
    EXPECT_EQ(ReadFile(Old() + "/database/books.dbf"), "dbf-content");  // the source stays
}

TEST_F(AddressBook, TheProfileValueNamesTheThreePaths) {
    const std::string aDb = Old() + "/database/";
    const struct {
        std::string aValue;
        std::string aSdb, aDbf;  // the ".dbt" path is the ".dbf" one with "t"
    } aCases[] = {
        {"", "", ""},
        {";", "", ""},
        {"only.sdb", "only.sdb", ""},
        {";books", "", aDb + "books"},
        {"a.sdb;books;ignored;too", "a.sdb", aDb + "books"},
        // The macro is replaced in the first token only, and only once.
        {"$(inst)/x.sdb;$(inst)", Old() + "/x.sdb", aDb + "$(inst)"},
        {"$(inst)/$(inst).sdb;t", Old() + "/$(inst).sdb", aDb + "t"},
        {"$(INST)/x.sdb;t", "$(INST)/x.sdb", aDb + "t"},
        // Text, not paths: nothing is normalised here.
        {"/elsewhere/../z.sdb;../../etc/books", "/elsewhere/../z.sdb", aDb + "../../etc/books"},
    };
    for (const auto& r : aCases) {
        MigrationTask_AddressBook aFresh(nullptr);
        WriteProfile(r.aValue);
        aFresh.SetSourceAddressBookFilePath(&aEnv);
        EXPECT_EQ(aFresh.GetSdbFilePath().ToStd(), r.aSdb) << r.aValue;
        EXPECT_EQ(aFresh.GetDbfFilePath().ToStd(), r.aDbf.empty() ? "" : r.aDbf + ".dbf")
            << r.aValue;
        EXPECT_EQ(aFresh.GetDbtFilePath().ToStd(), r.aDbf.empty() ? "" : r.aDbf + ".dbt")
            << r.aValue;
    }
}

TEST_F(AddressBook, TheMacroBecomesTheDirectoryAsTheHostSpeltIt) {
    aEnv.aSourceInstallDir = String(Old() + "//");
    WriteProfile("$(inst)x.sdb;t");
    aTask.SetSourceAddressBookFilePath(&aEnv);
    EXPECT_EQ(aTask.GetSdbFilePath().ToStd(), Old() + "//x.sdb");
    EXPECT_EQ(aTask.GetDbfFilePath().ToStd(), Old() + "/database/t.dbf");
}

TEST_F(AddressBook, AnEmptyTokenKeepsThePathOfAnEarlierRun) {
    WriteProfile("first.sdb;first");
    aTask.SetSourceAddressBookFilePath(&aEnv);
    WriteProfile(";second");
    aTask.SetSourceAddressBookFilePath(&aEnv);
    EXPECT_EQ(aTask.GetSdbFilePath().ToStd(), "first.sdb");
    EXPECT_EQ(aTask.GetDbfFilePath().ToStd(), Old() + "/database/second.dbf");
    std::filesystem::remove(Old() + "/tamlynerc");
    aTask.SetSourceAddressBookFilePath(&aEnv);
    EXPECT_EQ(aTask.GetSdbFilePath().ToStd(), "first.sdb");
    EXPECT_EQ(aTask.GetDbtFilePath().ToStd(), Old() + "/database/second.dbt");
}

TEST_F(AddressBook, WithoutASeparatorOnlyTheSdbFileIsCopied) {
    WriteBooks();
    WriteProfile("$(inst)/database/books.sdb");
    EXPECT_EQ(Run(MIGEXEC_CALC), 4u);
    EXPECT_TRUE(aTask.CreateAddressBookMapConfigFile(&aEnv));
    EXPECT_FALSE(aTask.CopyFiles(DirEntry(String(New()))));
    EXPECT_EQ(ReadFile(Sdb()), "sdb!");
    EXPECT_FALSE(FileExists(New() + "/user/database/address"));
}

TEST_F(AddressBook, WithALeadingSeparatorTheTableIsCopiedWithoutSdb) {
    WriteBooks();
    WriteProfile(";books");
    EXPECT_EQ(Run(MIGEXEC_CALC), 15u);
    EXPECT_TRUE(aTask.CopyFiles(DirEntry(String(New()))));
    EXPECT_EQ(ReadFile(Dbf()), "dbf-content");
    EXPECT_EQ(ReadFile(Dbt()), "memo");
    EXPECT_FALSE(FileExists(Sdb()));
}

TEST_F(AddressBook, WithoutColumnMapNothingIsWrittenButTheSizeIsReported) {
    WriteBooks();
    for (const char* pFields : {"", "\n[Common]\nAddressBookFields="}) {
        WriteProfile("$(inst)/database/books.sdb;books", "");
        if (*pFields)
            WriteFile(Old() + "/tamlynerc", ReadFile(Old() + "/tamlynerc") + pFields + "\n");
        EXPECT_EQ(Run(MIGEXEC_CALC), 19u);
        EXPECT_EQ(Run(MIGEXEC_EXECUTE), 0u);
        EXPECT_FALSE(FileExists(New())) << pFields;
    }
}

TEST_F(AddressBook, MissingProfileAndMissingFilesMeasureNothing) {
    EXPECT_EQ(Run(MIGEXEC_CALC), 0u);
    EXPECT_EQ(Run(MIGEXEC_EXECUTE), 0u);
    WriteProfile("$(inst)/nothing.sdb;nothing");
    EXPECT_EQ(Run(MIGEXEC_CALC), 0u);
    // A path that names a directory is no file to copy either.
    WriteProfile("$(inst)/database;books");
    WriteBooks();
    EXPECT_EQ(Run(MIGEXEC_CALC), 15u);
}

TEST_F(AddressBook, SizesAddUpModulo2To32) {
    std::filesystem::create_directories(Old() + "/database");
    // Sparse files: 3 GiB + 2 GiB + 1 byte, without the disk space.
    const struct {
        const char* pName;
        off_t nSize;
    } aFiles[] = {{"/database/big.dbf", off_t(3) << 30},
                  {"/database/big.dbt", off_t(2) << 30},
                  {"/big.sdb", 1}};
    for (const auto& r : aFiles) {
        WriteFile(Old() + r.pName, "");
        ASSERT_EQ(truncate((Old() + r.pName).c_str(), r.nSize), 0);
    }
    WriteProfile("$(inst)/big.sdb;big");
    // The count wraps; each counted file is told with its true size.
    struct Counter : ChangeListener {
        uint64_t nTotal = 0;
        int nFiles = 0;
        void OnFileCounted(const std::string&, uint64_t nBytes) override {
            nTotal += nBytes;
            ++nFiles;
        }
    } aCounter;
    SetChangeListener(&aCounter);
    EXPECT_EQ(Run(MIGEXEC_CALC), (uint32_t(1) << 30) + 1);
    SetChangeListener(nullptr);
    EXPECT_EQ(aCounter.nTotal, (uint64_t(5) << 30) + 1);
    EXPECT_EQ(aCounter.nFiles, 3);
}

// The files follow only a column map that was written: where it cannot be
// (a directory stands at its name), nothing is copied and the answer says so.
TEST_F(AddressBook, WithoutAWrittenColumnMapNoFileIsCopied) {
    WriteBooks();
    WriteProfile("$(inst)/database/books.sdb;books");
    std::filesystem::create_directories(Map());
    EXPECT_FALSE(aTask.CreateAddressBookMapConfigFile(&aEnv));
    EXPECT_EQ(Run(MIGEXEC_EXECUTE), 0u);
    for (const std::string& r : {Dbf(), Dbt(), Sdb()}) EXPECT_FALSE(FileExists(r)) << r;
    EXPECT_TRUE(std::filesystem::is_directory(Map()));
}

// Old targets, read-only or not, are replaced by the copies.
TEST_F(AddressBook, TargetsAreReplacedAlsoWhenReadOnly) {
    WriteBooks();
    WriteProfile("$(inst)/database/books.sdb;books");
    for (const std::string& r : {Dbf(), Dbt(), Sdb()}) {
        WriteFile(r, "old " + r);
        chmod(r.c_str(), 0444);
    }
    EXPECT_EQ(Run(MIGEXEC_EXECUTE), 0u);
    EXPECT_EQ(ReadFile(Dbf()), "dbf-content");
    EXPECT_EQ(ReadFile(Dbt()), "memo");
    EXPECT_EQ(ReadFile(Sdb()), "sdb!");
}

// What the listener hears of removals.
struct RemovalRecorder : ChangeListener {
    std::vector<std::string> aRemoving, aRemoved;
    std::string OnFileRemoving(const std::string& rPath) override {
        aRemoving.push_back(rPath);
        return std::string();
    }
    void OnFileRemoved(const std::string& rPath, const std::string&) override {
        aRemoved.push_back(rPath);
    }
};

// The three files are one set: a copy that cannot be made leaves the whole
// old set, and a file the source lacks leaves no old counterpart beside the
// new ones (the listener hears of it first, so it can keep it).
TEST_F(AddressBook, TheThreeFilesArePlacedAsOneSet) {
    const struct {
        const char* pWhat;
        const char* pMissing;     // a source file that is not there
        const char* pUncopiable;  // a source that cannot be copied (a directory)
    } aCases[] = {
        {"the memo file is missing", "books.dbt", nullptr},
        {"the .sdb file is missing", "books.sdb", nullptr},
        {"the memo file cannot be copied", nullptr, "books.dbt"},
        {"the table cannot be copied", nullptr, "books.dbf"},
        {"the .sdb file cannot be copied", nullptr, "books.sdb"},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pWhat);
        std::filesystem::remove_all(Old());
        std::filesystem::remove_all(New());
        WriteBooks();
        WriteProfile("$(inst)/database/books.sdb;books");
        for (const std::string& rOld : {Dbf(), Dbt(), Sdb()}) WriteFile(rOld, "old");
        if (r.pMissing) std::filesystem::remove(Old() + "/database/" + r.pMissing);
        if (r.pUncopiable) {
            std::filesystem::remove(Old() + "/database/" + r.pUncopiable);
            std::filesystem::create_directories(Old() + "/database/" + r.pUncopiable);
        }
        RemovalRecorder aRecorder;
        SetChangeListener(&aRecorder);
        EXPECT_EQ(Run(MIGEXEC_EXECUTE), 0u);
        SetChangeListener(nullptr);

        if (r.pUncopiable) {
            for (const std::string& rOld : {Dbf(), Dbt(), Sdb()}) EXPECT_EQ(ReadFile(rOld), "old");
            EXPECT_TRUE(aRecorder.aRemoving.empty());
            continue;
        }
        const std::string aMissing = std::string(r.pMissing) == "books.dbt" ? Dbt() : Sdb();
        EXPECT_FALSE(FileExists(aMissing));
        EXPECT_EQ(aRecorder.aRemoving, std::vector<std::string>{aMissing});
        EXPECT_EQ(aRecorder.aRemoved, std::vector<std::string>{aMissing});
        EXPECT_EQ(ReadFile(Dbf()), "dbf-content");
        if (aMissing != Dbt()) {
            EXPECT_EQ(ReadFile(Dbt()), "memo");
        }
        if (aMissing != Sdb()) {
            EXPECT_EQ(ReadFile(Sdb()), "sdb!");
        }
    }
}

// Through the loaded plug-in: the set is placed whole only where an old
// set stands in the target, so that no new table ends beside an old memo
// file. Without one, the address book's rules copy each file: the ones that
// can be read are placed, and the one that cannot is told as not copied.
TEST_F(AddressBook, OnlyAnOldSetMakesTheFilesOneSetThroughThePlugin) {
    for (const bool bOldSet : {false, true}) {
        SCOPED_TRACE(bOldSet ? "an old set in the target" : "no old set in the target");
        std::filesystem::remove_all(Old());
        std::filesystem::remove_all(New());
        WriteBooks();
        WriteProfile("$(inst)/database/books.sdb;books");
        std::filesystem::create_directories(New() + "/user/database/address");
        if (bOldSet)
            for (const std::string& rOld : {Dbf(), Dbt(), Sdb()}) WriteFile(rOld, "old");
        ASSERT_EQ(chmod((Old() + "/database/books.dbt").c_str(), 0), 0);
        ASSERT_EQ(chmod(aRoot.Dir().Path().c_str(), 0755), 0);
        for (const std::string& rDir :
             {New(), New() + "/user", New() + "/user/database", New() + "/user/database/address"})
            ASSERT_EQ(chmod(rDir.c_str(), 0777), 0);
        for (const std::string& rOld : {Dbf(), Dbt(), Sdb()}) {
            if (FileExists(rOld)) {
                ASSERT_EQ(chmod(rOld.c_str(), 0666), 0);
            }
        }

        const int nResult = tamtest::RunUnprivileged(aRoot.Dir().Path(), [&] {
            struct NotCopied : ChangeListener {
                std::vector<std::string> aTold;
                void OnFileNotCopied(const std::string&, const std::string& rTarget, uint64_t,
                                     int nError) override {
                    aTold.push_back(rTarget + " " + std::to_string(nError));
                }
            } aListener;
            SetChangeListener(&aListener);
            tamtest::PluginHost aHost;
            aHost.Prepare(Old(), New(), aRoot / "no-code-file");
            aHost.Execute();
            SetChangeListener(nullptr);
            const std::vector<std::string> aWanted =
                bOldSet ? std::vector<std::string>{Dbt() + " " + std::to_string(EACCES),
                                                   Dbf() + " " + std::to_string(ECANCELED),
                                                   Sdb() + " " + std::to_string(ECANCELED)}
                        : std::vector<std::string>{Dbt() + " " + std::to_string(EACCES)};
            std::vector<std::string> aTold = aListener.aTold;
            std::vector<std::string> aSorted = aWanted;
            std::sort(aTold.begin(), aTold.end());
            std::sort(aSorted.begin(), aSorted.end());
            return aTold == aSorted ? 0 : 1;
        });
        chmod((Old() + "/database/books.dbt").c_str(), 0644);
        if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
        EXPECT_EQ(nResult, 0);
        if (bOldSet) {
            for (const std::string& rOld : {Dbf(), Dbt(), Sdb()}) EXPECT_EQ(ReadFile(rOld), "old");
        } else {
            EXPECT_EQ(ReadFile(Dbf()), "dbf-content");
            EXPECT_EQ(ReadFile(Sdb()), "sdb!");
            EXPECT_FALSE(FileExists(Dbt()));
        }
    }
}

TEST_F(AddressBook, ASourceThatIsTheTargetItselfSurvives) {
    WriteFile(Sdb(), "the only copy");
    WriteFile(Dbf(), "table");
    WriteFile(Dbt(), "memo");
    // Both entries lead back into the target: the table through "..".
    aEnv.aSourceInstallDir = String(New() + "/user");
    WriteFile(New() + "/user/tamlynerc", "[Database]\nAddressbook=" + Sdb() +
                                             ";address/address\n[Common]\nAddressBookFields=x\n");
    EXPECT_EQ(Run(MIGEXEC_EXECUTE), 0u);
    EXPECT_EQ(ReadFile(Sdb()), "the only copy");
    EXPECT_EQ(ReadFile(Dbf()), "table");
    EXPECT_EQ(ReadFile(Dbt()), "memo");
}

TEST_F(AddressBook, TheColumnMapJoinsAnExistingMapFile) {
    WriteProfile("x", "\x01\xFF;=;[weird]");
    const std::string aBefore =
        "# kept\n[Other]\nk=v\n[AddressBookConvert]\nLogicColumnToLangColumn=old\nmore=1\n";
    WriteFile(Map(), aBefore);
    chmod(Map().c_str(), 0644);
    EXPECT_TRUE(aTask.CreateAddressBookMapConfigFile(&aEnv));
    EXPECT_EQ(
        ReadFile(Map()),
        "# kept\n[Other]\nk=v\n[AddressBookConvert]\nLogicColumnToLangColumn=\x01\xFF;=;[weird]\n"
        "more=1\n");
    EXPECT_EQ(std::filesystem::status(Map()).permissions(), std::filesystem::perms(0644));
}

TEST_F(AddressBook, ANewMapFileIsForItsOwnerOnly) {
    WriteProfile("x");
    EXPECT_TRUE(aTask.CreateAddressBookMapConfigFile(&aEnv));
    EXPECT_EQ(std::filesystem::status(Map()).permissions(), std::filesystem::perms(0600));
}

TEST_F(AddressBook, NoEnvironmentOrNoTargetDirectoryDoesNothing) {
    EXPECT_EQ(aTask.Execute(MIGEXEC_CALC, nullptr), 0u);
    EXPECT_EQ(aTask.Execute(MIGEXEC_EXECUTE, nullptr), 0u);
    aTask.SetSourceAddressBookFilePath(nullptr);
    EXPECT_FALSE(aTask.CreateAddressBookMapConfigFile(nullptr));
    EXPECT_TRUE(aTask.GetSdbFilePath().IsEmpty());

    // An empty target would put the map and the files below the working
    // directory.
    WriteBooks();
    WriteProfile("$(inst)/database/books.sdb;books");
    aEnv.aTargetInstallDir = String();
    const std::filesystem::path aCwd = std::filesystem::current_path();
    std::filesystem::current_path(aRoot.Dir().Path());
    EXPECT_EQ(Run(MIGEXEC_EXECUTE), 0u);
    std::filesystem::current_path(aCwd);
    EXPECT_FALSE(FileExists(aRoot / "user"));
}

// Profiles that are broken or hostile: the task reads what it can; it
// writes nothing but the map file and the three fixed targets.
TEST_F(AddressBook, BadSourceProfiles) {
    WriteBooks();
    const struct {
        const char* pName;
        std::string aProfile;
        uint32_t nCalc;
    } aCases[] = {
        {"not text at all",
         "\x7F"
         "ELF\x00\x01\xFF\n[Database\x00]\nAddressbook=x;books\n"s,
         0},
        {"lines that are not Key=Value", "[Database]\nAddressbook\n=x;books\nAddressbook ;books\n",
         0},
        {"a name that climbs out of the database directory",
         "[Database]\nAddressbook=;../database/books\n[Common]\nAddressBookFields=m\n", 15},
        {"a value longer than a String can hold",
         "[Database]\nAddressbook=" + std::string(70000, ';') + "\n", 0},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pName);
        std::filesystem::remove_all(New());
        MigrationTask_AddressBook aFresh(nullptr);
        WriteFile(Old() + "/tamlynerc", r.aProfile);
        EXPECT_EQ(aFresh.Execute(MIGEXEC_CALC, &aEnv), r.nCalc);
        EXPECT_EQ(aFresh.Execute(MIGEXEC_EXECUTE, &aEnv), 0u);
        size_t nFiles = 0;
        if (FileExists(New()))
            for (const auto& e : std::filesystem::recursive_directory_iterator(New()))
                nFiles += e.is_regular_file();
        EXPECT_EQ(nFiles, r.nCalc ? 3u : 0u);  // map, ".dbf", ".dbt"
    }
    EXPECT_EQ(ReadFile(Old() + "/database/books.dbf"), "dbf-content");
}

}  // namespace
