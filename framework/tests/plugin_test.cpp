// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <new>
#include <typeinfo>
#include <vector>

#include "framework/office_migration_orvik.h"
#include "host/function_tables.h"
#include "host/si_custom_environment.h"
#include "host/si_environment.h"
#include "tasks/addressbook/migration_task_addressbook.h"
#include "tasks/copyfiles/migration_task_copyfiles.h"
#include "tasks/settings/migration_task_paths.h"
#include "tasks/settings/migration_task_userdata.h"
#include "tasks/views/migration_task_kelvaneviews.h"

namespace {

// Checks the task list's order, sum, exception handling and ownership with fake tasks that log
// runs and deletions in globals, then checks the real plug-in's task types and accepted versions.
// TestPlugin turns a list of results into tasks numbered by position. PluginTest clears both logs
// before each test and supplies an environment, which the test itself must hand to the plug-in
// before any task will run.
struct Call {
    int nTask;
    MigrationExecType eType;
    SiEnvironment* pEnv;
};

// Shared by all fake tasks, so a test that runs the list twice clears it in between.
std::vector<Call> aCalls;
std::vector<int> aDeleted;

// A task result that makes the task throw instead of returning.
constexpr uint32_t kThrows = 0xDEADBEEF;

class RecordingTask : public SetupMigrationTask {
public:
    RecordingTask(SetupMigrationPlugin* pOwner, int nId, uint32_t nResult)
        : SetupMigrationTask(pOwner), nTask(nId), nBytes(nResult) {}
    // The id goes to a global because the task itself is gone when the test looks.
    ~RecordingTask() override { aDeleted.push_back(nTask); }
    uint32_t Execute(MigrationExecType eType, SiEnvironment* pEnv) override {
        // Logged before the throw below, so a throwing task still counts as having been run.
        aCalls.push_back({nTask, eType, pEnv});
        if (nBytes == kThrows) throw std::bad_alloc();
        return nBytes;
    }

private:
    int nTask;
    uint32_t nBytes;
};

class TestPlugin : public SetupMigrationPlugin {
public:
    explicit TestPlugin(const std::vector<uint32_t>& rResults) {
        for (size_t i = 0; i < rResults.size(); ++i)
            AppendTask(new RecordingTask(this, static_cast<int>(i), rResults[i]));
    }
    bool SupportMigrationFor(const String&) override { return false; }
};

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        aCalls.clear();
        aDeleted.clear();
        // Links only the wrapper to the record; a plug-in's own pEnvironment stays null until a
        // test sets it.
        aCustomEnv.SetEnvPtr(&aEnv);
    }
    SiEnvironment aEnv;
    SiCustomEnvironment aCustomEnv;
};

TEST_F(PluginTest, RunsEveryTaskInOrderAndAddsTheResults) {
    TestPlugin aPlugin({10, 0, 20, 0, 0});
    aPlugin.pEnvironment = &aCustomEnv;
    EXPECT_EQ(aPlugin.ExecuteTaskList(MIGEXEC_CALC), 30u);
    ASSERT_EQ(aCalls.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(aCalls[i].nTask, i);
        EXPECT_EQ(aCalls[i].eType, MIGEXEC_CALC);
        // Tasks receive the very record held by the wrapper, not the wrapper and not a copy.
        EXPECT_EQ(aCalls[i].pEnv, &aEnv);
    }
    aCalls.clear();
    aPlugin.ExecuteTaskList(MIGEXEC_EXECUTE);
    ASSERT_EQ(aCalls.size(), 5u);
    for (const Call& r : aCalls) EXPECT_EQ(r.eType, MIGEXEC_EXECUTE);
}

TEST_F(PluginTest, SumWrapsAt32Bits) {
    TestPlugin aPlugin({0xFFFFFFF0u, 0x20u, 0, 0, 0});
    aPlugin.pEnvironment = &aCustomEnv;
    // 0xFFFFFFF0 + 0x20 is 0x100000010, and the low 32 bits leave 0x10.
    EXPECT_EQ(aPlugin.ExecuteTaskList(MIGEXEC_CALC), 0x10u);
}

// A task that throws (out of memory, say) counts nothing, and every task
// after it still runs and counts, in both modes.
TEST_F(PluginTest, ATaskThatThrowsStopsNoOther) {
    TestPlugin aPlugin({10, kThrows, 20, kThrows, 5});
    aPlugin.pEnvironment = &aCustomEnv;
    for (MigrationExecType eType : {MIGEXEC_CALC, MIGEXEC_EXECUTE}) {
        aCalls.clear();
        const uint32_t nSum = aPlugin.ExecuteTaskList(eType);
        // 10 + 20 + 5 = 35, with nothing from the two throwing tasks. The sum is checked in
        // calculate mode only, since a real task returns 0 when it executes.
        if (eType == MIGEXEC_CALC) {
            EXPECT_EQ(nSum, 35u);
        }
        ASSERT_EQ(aCalls.size(), 5u) << eType;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(aCalls[i].nTask, i);
        }
    }
}

TEST_F(PluginTest, NothingRunsWithoutAnEnvironment) {
    TestPlugin aPlugin({5});
    EXPECT_EQ(aPlugin.ExecuteTaskList(MIGEXEC_EXECUTE), 0u);
    EXPECT_TRUE(aCalls.empty());
    TestPlugin aEmpty({});
    EXPECT_EQ(aEmpty.ExecuteTaskList(MIGEXEC_CALC), 0u);
}

TEST_F(PluginTest, DeletingThePluginDeletesTheTasksInOrder) {
    auto* pPlugin = new TestPlugin({1, 2, 3});
    pPlugin->pEnvironment = &aCustomEnv;
    // Deleted by hand so that aDeleted can be read while the test is still running.
    delete pPlugin;
    EXPECT_EQ(aDeleted, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(aCustomEnv.GetBigEnv(), &aEnv);  // the host's objects live on
}

String aHostAnswer;
int nHostCalls = 0;
String AnswerCodeFile(SetupMigrationPlugin*) {
    ++nHostCalls;
    return aHostAnswer;
}

TEST_F(PluginTest, CodeFileNameAsksTheHostEveryTime) {
    TestPlugin aPlugin({});
    // The host table is global, so it is put back at the end; the checks in between are EXPECTs,
    // which carry on after a failure and so reach the restore.
    MigSetupFnc aSaved = aMigSetupFnc;
    aMigSetupFnc = {};
    EXPECT_TRUE(aPlugin.GetCodeFileName().IsEmpty());  // no host table yet
    aMigSetupFnc.pGetCodeFileName = &AnswerCodeFile;
    nHostCalls = 0;
    aHostAnswer = "/setup/code.ini";
    EXPECT_EQ(aPlugin.GetCodeFileName().ToStd(), "/setup/code.ini");
    aHostAnswer = String();
    EXPECT_TRUE(aPlugin.GetCodeFileName().IsEmpty());
    // One host call for each of the two lookups since the reset; a cached name would leave the
    // count at 1.
    EXPECT_EQ(nHostCalls, 2);
    aMigSetupFnc = aSaved;
}

TEST(OfficeMigrationOrvik, CreatesTheFiveTasksInOrder) {
    OfficeMigrationOrvik aPlugin;
    ASSERT_EQ(aPlugin.GetTaskCount(), 5u);
    const std::type_info* aExpected[] = {
        &typeid(MigrationTask_CopyFiles), &typeid(MigrationTask_UserData),
        &typeid(MigrationTask_AddressBook), &typeid(MigrationTask_KelvaneViews),
        &typeid(MigrationTask_Paths)};
    for (uint32_t i = 0; i < 5; ++i) {
        SetupMigrationTask* pTask = aPlugin.GetTask(i);
        ASSERT_NE(pTask, nullptr);
        // typeid on the dereferenced pointer gives the task's dynamic type, so a class derived
        // from the expected one would fail.
        EXPECT_EQ(typeid(*pTask), *aExpected[i]) << i;
        EXPECT_EQ(pTask->GetOwnerPlugin(), &aPlugin);
    }
}

TEST(OfficeMigrationOrvik, SupportedVersions) {
    OfficeMigrationOrvik aPlugin;
    // The last entry shows that letter case is ignored.
    for (const char* p : {"Tamberlyne 5.0", "Tamberlyne 5.1", "tAMBERLYNE 5.0"})
        EXPECT_TRUE(aPlugin.SupportMigrationFor(String(p))) << p;
    // The whole text must match: a trailing letter or blank, or a missing version number, is
    // refused.
    for (const char* p : {"", "Tamberlyne 5.2", "Tamberlyne 5.0x", "Tamberlyne 5.1 ", "Tamberlyne"})
        EXPECT_FALSE(aPlugin.SupportMigrationFor(String(p))) << p;
}

}  // namespace
