// SPDX-License-Identifier: Apache-2.0
// The setup run as a host drives it: the built plug-in loaded with dlopen,
// every entry point bound by its plain name.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "framework/setup_migration_plugin.h"
#include "tests/support/plugin_host.h"

namespace {

using tamtest::PluginHost;

// Checks the plug-in's exported functions and data from the host's side, looking them up through
// PluginHost. The tests cover the version record, the table exchange in CustomInit, the version
// names accepted, and the checks that make calls return 0 while the table or the plug-in object is
// absent. Exported variables such as pPlugin and aMigSetupFnc are read directly, to see state that
// the results do not show.
String CodeFile(SetupMigrationPlugin*) {
    return String("/nowhere/code.ini");
}

TEST(EntryPoints, EveryNameIsExported) {
    PluginHost aHost;
    for (const char* pName :
         {"GetVersionInfo", "CustomInit", "SupportVersion", "CustomMain", "ExecuteCalc", "Execute",
          "Kill", "pPlugin", "aMigSetupFnc", "static_pEnv", "static_pModuleList"})
        EXPECT_NE(aHost.Symbol(pName), nullptr) << pName;
    EXPECT_EQ(*static_cast<void**>(aHost.Symbol("static_pEnv")), nullptr);
    EXPECT_EQ(*static_cast<void**>(aHost.Symbol("static_pModuleList")), nullptr);
}

TEST(EntryPoints, LoadingCreatesThePluginWithFiveTasks) {
    PluginHost aHost;
    // Symbol gives the address of the exported variable, so one dereference yields the object
    // pointer it holds.
    auto* pPlugin = *static_cast<SetupMigrationPlugin**>(aHost.Symbol("pPlugin"));
    ASSERT_NE(pPlugin, nullptr);
    EXPECT_EQ(pPlugin->GetTaskCount(), 5u);
}

TEST(EntryPoints, VersionRecordBytes) {
    PluginHost aHost;
    auto pGet = reinterpret_cast<PFN_GetVersionInfo>(aHost.Symbol("GetVersionInfo"));
    VersionInfo* pA = pGet();
    VersionInfo* pB = pGet();
    ASSERT_NE(pA, pB);
    auto* p = reinterpret_cast<const char*>(pA);
    // The lengths count the terminating NUL: eight characters of time and one more make 9.
    EXPECT_EQ(std::memcmp(p + 0, "12:34:17", 9), 0);
    EXPECT_EQ(std::memcmp(p + 20, "May 10 2000", 12), 0);
    EXPECT_EQ(std::memcmp(p + 40, "569", 4), 0);
    EXPECT_EQ(p[45], 'a');
    EXPECT_EQ(std::memcmp(p + 46, "5171", 5), 0);
    // Compares all 51 bytes, including those after each NUL. They match because GetVersionInfo
    // zeroes the record before copying the texts in.
    EXPECT_EQ(std::memcmp(pA, pB, sizeof(VersionInfo)), 0);
    ::operator delete(pA);
    ::operator delete(pB);
}

TEST(EntryPoints, CustomInitAcceptsVersionsZeroAndOne) {
    for (uint16_t nVersion : {0, 1}) {
        PluginHost aHost;
        MigCustomFnc aTable;
        // A non-zero fill makes a write to pHostReserved show up, even a write of null.
        std::memset(&aTable, 0xAB, sizeof aTable);
        void* pReserved = aTable.pHostReserved;
        // The two host entries are arbitrary values: CustomInit copies them and never follows
        // them.
        MigSetupFnc aSetup{nVersion, reinterpret_cast<void*>(0x11), reinterpret_cast<void*>(0x22),
                           &CodeFile};
        auto pInit = reinterpret_cast<PFN_CustomInit>(aHost.Symbol("CustomInit"));
        ASSERT_EQ(pInit(&aSetup, &aTable), 1) << nVersion;
        EXPECT_EQ(aTable.pHostReserved, pReserved);
        EXPECT_EQ(reinterpret_cast<void*>(aTable.pCustomMain), aHost.Symbol("CustomMain"));
        EXPECT_EQ(reinterpret_cast<void*>(aTable.pKill), aHost.Symbol("Kill"));
        EXPECT_EQ(reinterpret_cast<void*>(aTable.pSupportVersion), aHost.Symbol("SupportVersion"));
        EXPECT_EQ(reinterpret_cast<void*>(aTable.pExecute), aHost.Symbol("Execute"));
        EXPECT_EQ(reinterpret_cast<void*>(aTable.pExecuteCalc), aHost.Symbol("ExecuteCalc"));
        const auto* pKept = static_cast<const MigSetupFnc*>(aHost.Symbol("aMigSetupFnc"));
        EXPECT_EQ(pKept->nVersion, nVersion);
        EXPECT_EQ(pKept->pHostEntry1, aSetup.pHostEntry1);
        EXPECT_EQ(pKept->pHostEntry2, aSetup.pHostEntry2);
        EXPECT_EQ(pKept->pGetCodeFileName, &CodeFile);
    }
}

TEST(EntryPoints, CustomInitRefusesLaterVersionsAndWritesNothing) {
    PluginHost aHost;
    // An accepted table comes first, so the comparisons below are against kept contents, not the
    // initial zeros.
    ASSERT_EQ(aHost.Init(1), 1);
    const auto* pKept = static_cast<const MigSetupFnc*>(aHost.Symbol("aMigSetupFnc"));
    MigSetupFnc aBefore = *pKept;
    auto pInit = reinterpret_cast<PFN_CustomInit>(aHost.Symbol("CustomInit"));
    // 2 is the first version refused and 65535 the largest that the 16-bit field holds.
    for (uint16_t nVersion : {2, 65535}) {
        MigCustomFnc aTable;
        std::memset(&aTable, 0x5A, sizeof aTable);
        MigCustomFnc aUntouched = aTable;
        MigSetupFnc aSetup{nVersion, reinterpret_cast<void*>(0x33), nullptr, &CodeFile};
        EXPECT_EQ(pInit(&aSetup, &aTable), 0) << nVersion;
        EXPECT_EQ(std::memcmp(&aTable, &aUntouched, sizeof aTable), 0);
        EXPECT_EQ(std::memcmp(pKept, &aBefore, sizeof aBefore), 0);
    }
    MigCustomFnc aTable{};
    // The null check has to come before nVersion is read through the pointer.
    EXPECT_EQ(pInit(nullptr, &aTable), 0);
}

TEST(EntryPoints, SupportedVersions) {
    PluginHost aHost;
    // Case is ignored, but the whole name must match: a trailing blank, a missing minor number and
    // "5.10", which merely begins with the accepted "5.1", all give 0.
    const struct {
        const char* pVersion;
        int nExpected;
    } aCases[] = {
        {"Tamberlyne 5.0", 1},  {"Tamberlyne 5.1", 1},
        {"TAMBERLYNE 5.1", 1},  {"tamberlyne 5.0", 1},
        {"Tamberlyne 5.2", 0},  {"Tamberlyne 5.1 ", 0},
        {"Tamberlyne 5", 0},    {"", 0},
        {"Tamberlyne 5.10", 0},
    };
    for (const auto& r : aCases) EXPECT_EQ(aHost.Support(r.pVersion), r.nExpected) << r.pVersion;
}

TEST(EntryPoints, CustomMainKeepsTheSecondPair) {
    PluginHost aHost;
    SiCustomEnvironment aFirst, aSecond;
    auto pMain = reinterpret_cast<PFN_CustomMain>(aHost.Symbol("CustomMain"));
    int nData1 = 0, nData2 = 0;
    EXPECT_EQ(pMain(&aFirst, &nData1), 1);
    // CustomMain overwrites both pointers without looking at the old ones, so a second call
    // replaces the first pair.
    EXPECT_EQ(pMain(&aSecond, &nData2), 1);
    auto* pPlugin = *static_cast<SetupMigrationPlugin**>(aHost.Symbol("pPlugin"));
    EXPECT_EQ(pPlugin->pEnvironment, &aSecond);
    EXPECT_EQ(pPlugin->pCustomData, &nData2);
}

TEST(EntryPoints, CallsOutOfOrderRunNothing) {
    PluginHost aHost;
    EXPECT_EQ(aHost.Calc(), 0u);  // neither table nor environment
    EXPECT_EQ(aHost.Execute(), 0u);
    // CustomMain needs no accepted table, so it succeeds here and leaves the missing table as the
    // reason for the 0 below.
    EXPECT_EQ(aHost.Main("/nonexistent-src", "/nonexistent-dst"), 1);
    EXPECT_EQ(aHost.Calc(), 0u);  // no accepted table yet
}

TEST(EntryPoints, KillEmptiesThePluginAndIsHarmlessTwice) {
    PluginHost aHost;
    ASSERT_EQ(aHost.Init(), 1);
    ASSERT_EQ(aHost.Main("/nonexistent-src", "/nonexistent-dst"), 1);
    aHost.Kill();
    // Kill clears the exported pointer before it deletes the object, so later calls find null
    // rather than a dangling pointer.
    EXPECT_EQ(*static_cast<SetupMigrationPlugin**>(aHost.Symbol("pPlugin")), nullptr);
    EXPECT_EQ(aHost.Calc(), 0u);
    // This name gives 1 while the plug-in object exists, so the 0 comes from the null check.
    EXPECT_EQ(aHost.Support("Tamberlyne 5.0"), 0);
    SiCustomEnvironment aEnv;
    EXPECT_EQ(reinterpret_cast<PFN_CustomMain>(aHost.Symbol("CustomMain"))(&aEnv, nullptr), 0);
    aHost.Execute();
    // The second call finds pPlugin already null, and deleting a null pointer does nothing.
    aHost.Kill();
    // CustomInit never touches pPlugin, so it still succeeds; it does not create a new object
    // either.
    EXPECT_EQ(aHost.Init(), 1);  // CustomInit works in every state
}

TEST(EntryPoints, ExecuteCalcOnEmptyInstallationsIsZero) {
    PluginHost aHost;
    EXPECT_EQ(aHost.Prepare("/nonexistent-src", "/nonexistent-dst", "/nonexistent.ini"), 0u);
    // The sum is not checked here, only that the call returns.
    aHost.Execute();
}

}  // namespace
