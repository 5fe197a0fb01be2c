// SPDX-License-Identifier: Apache-2.0
#include "platform/run_switches.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/dir_entry.h"
#include "platform/run_policy.h"
#include "platform/store/store.h"
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tamtest::TempDir;

constexpr uid_t kOwner = 4242;  // a user without a passwd entry
constexpr gid_t kGroup = 4242;

// Runs fn in a forked child; its exit code, or -1 when it died. The child
// leaves with _exit, so nothing of the test framework runs twice.
constexpr int kChildSkipped = 77;
int RunInChild(const std::function<int()>& fn) {
    const pid_t nPid = fork();
    if (nPid < 0) return -1;
    if (nPid == 0) _exit(fn());
    int nStatus = 0;
    while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

DirEntry E(const std::string& r) {
    return DirEntry(std::string_view(r));
}

// Creates the storage file rPath; the library's result.
storeError MakeStorage(const std::string& rPath) {
    storeFileHandle hFile = nullptr;
    const storeError e = store_openFile(rPath.c_str(), store_AccessCreate, 1024, &hFile);
    if (e) return e;
    return store_releaseHandle(hFile);
}

// One switch: a setter call that would change it, what it is now as text,
// and how to put it back.
struct Switch {
    const char* pName;
    std::function<bool()> fSet;
    std::function<std::string()> fState;
    std::function<void()> fRestore;
};

std::string Owner() {
    uid_t nUid = 0;
    gid_t nGid = 0;
    return GetTargetOwner(nUid, nGid) ? std::to_string(nUid) + ":" + std::to_string(nGid)
                                      : std::string("none");
}

// Every switch a host may set, each with a call that changes it.
std::vector<Switch> AllSwitches(const TempDir& rTmp) {
    static ChangeListener aOther;
    const std::string aElsewhere = rTmp / "elsewhere";
    return {
        {"change listener", [] { return SetChangeListener(&aOther); },
         [] { return std::string(GetChangeListener() == &aOther ? "other" : "none"); },
         [] { SetChangeListener(nullptr); }},
        {"run installations",
         [aElsewhere] { return SetRunInstallations(aElsewhere + "/src", aElsewhere + "/tgt"); },
         [] { return std::string(IsPrivilegedRun() ? "privileged " : "plain ") + Owner(); },
         [] { ClearRunInstallations(); }},
        {"run installations cleared", [] { return ClearRunInstallations(); },
         [] { return std::string(IsPrivilegedRun() ? "privileged " : "plain ") + Owner(); }, [] {}},
        {"privileged run", [] { return SetPrivilegedRun(false); }, [] { return std::string(); },
         [] {}},
        {"what-if mode", [] { return SetWhatIfMode(true); },
         [] { return std::string(IsWhatIfMode() ? "on" : "off"); }, [] { SetWhatIfMode(false); }},
        {"skip-placed mode", [] { return SetSkipPlacedMode(true); },
         [] { return std::string(IsSkipPlacedMode() ? "on" : "off"); },
         [] { SetSkipPlacedMode(false); }},
        {"read-only target mount", [] { return SetReadOnlyTargetMount(true); },
         [] { return std::string(IsReadOnlyTargetMount() ? "on" : "off"); },
         [] { SetReadOnlyTargetMount(false); }},
        {"case sensitivity", [] { return SetCaseSensitiveOverride(0); },
         [&rTmp] { return std::string(E(rTmp.Path()).IsCaseSensitive() ? "sensitive" : "folds"); },
         [] { SetCaseSensitiveOverride(-1); }},
        {"copy workers", [] { return SetCopyWorkers(4); },
         [] { return std::to_string(GetCopyWorkers()); }, [] { SetCopyWorkers(0); }},
        {"stop request cleared", [] { return ClearStopRequest(); },
         [] { return std::string(IsStopRequested() ? "stop" : "go"); }, [] {}},
        {"run modes",
         [] {
             const RunModes aModes({.bWhatIf = true, .bSkipPlaced = true});
             return aModes.IsOn() && IsWhatIfMode() && IsSkipPlacedMode();
         },
         [] { return std::string(IsWhatIfMode() || IsSkipPlacedMode() ? "on" : "off"); }, [] {}},
    };
}

class RunSwitchesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(aTmp / "src");
        fs::create_directories(aTmp / "tgt/user");
        fs::create_directories(aTmp / "elsewhere/src");
        fs::create_directories(aTmp / "elsewhere/tgt/user");
        // As root, another target's owner shows whether its installations
        // were taken.
        if (geteuid() == 0) {
            ASSERT_EQ(chown((aTmp / "elsewhere/tgt/user").c_str(), kOwner, kGroup), 0);
        }
    }
    void TearDown() override {
        ClearStopRequest();
        ClearRunInstallations();
        SetChangeListener(nullptr);
    }

    TempDir aTmp;
};

// While a run is in progress every setter refuses and changes nothing; the
// same call made before or after the run is taken. A stop may still be
// requested.
TEST_F(RunSwitchesTest, EverySwitchIsFixedWhileARunIsInProgress) {
    for (const Switch& r : AllSwitches(aTmp)) {
        SCOPED_TRACE(r.pName);
        RequestStop();  // for the one that clears it
        const std::string aBefore = r.fState();
        {
            const RunInstallations aRun(aTmp / "src", aTmp / "tgt");
            EXPECT_TRUE(IsRunInProgress());
            const std::string aInRun = r.fState();
            {
                // A run inside a run (a test of a task inside the plug-in's).
                const RunInstallations aInner(aTmp / "src", aTmp / "tgt");
                EXPECT_FALSE(r.fSet());
                EXPECT_EQ(r.fState(), aInRun);
            }
            EXPECT_TRUE(IsRunInProgress());
            EXPECT_FALSE(r.fSet());
            EXPECT_EQ(r.fState(), aInRun);
        }
        EXPECT_FALSE(IsRunInProgress());
        EXPECT_EQ(r.fState(), aBefore);
        EXPECT_TRUE(r.fSet());
        r.fRestore();
        ClearStopRequest();
    }
}

TEST_F(RunSwitchesTest, AStopMayBeRequestedInMidRun) {
    {
        const RunInstallations aRun(aTmp / "src", aTmp / "tgt");
        RequestStop();
        EXPECT_TRUE(IsStopRequested());
    }
    EXPECT_TRUE(IsStopRequested());
    EXPECT_TRUE(ClearStopRequest());
    EXPECT_FALSE(IsStopRequested());
}

TEST_F(RunSwitchesTest, SettersRefuseValuesOutOfRange) {
    EXPECT_FALSE(SetCaseSensitiveOverride(2));
    EXPECT_FALSE(SetCaseSensitiveOverride(-2));
    EXPECT_FALSE(SetCopyWorkers(kMaxCopyWorkers + 1));
    EXPECT_EQ(GetCopyWorkers(), 0u);
    EXPECT_TRUE(SetCopyWorkers(kMaxCopyWorkers));
    EXPECT_EQ(GetCopyWorkers(), kMaxCopyWorkers);
    EXPECT_TRUE(SetCopyWorkers(0));
}

// The scope switches its modes off however it is left: at its end, on an
// early return, and when an exception passes through.
TEST_F(RunSwitchesTest, RunModesEndWithTheirScope) {
    const std::vector<std::pair<const char*, std::function<void()>>> aLeavings = {
        {"end",
         [] {
             const RunModes aModes({.bWhatIf = true, .bSkipPlaced = true});
             EXPECT_TRUE(aModes.IsOn());
             EXPECT_TRUE(IsWhatIfMode());
             EXPECT_TRUE(IsSkipPlacedMode());
         }},
        {"early return",
         [] {
             for (int i = 0; i < 3; ++i) {
                 const RunModes aModes({.bWhatIf = true, .bSkipPlaced = true});
                 if (i == 1) return;
             }
             ADD_FAILURE() << "no early return";
         }},
        {"exception",
         [] {
             try {
                 const RunModes aModes({.bWhatIf = true, .bSkipPlaced = true});
                 throw std::runtime_error("out");
             } catch (const std::runtime_error&) {
             }
         }},
    };
    for (const auto& [pName, fLeave] : aLeavings) {
        SCOPED_TRACE(pName);
        fLeave();
        EXPECT_FALSE(IsWhatIfMode());
        EXPECT_FALSE(IsSkipPlacedMode());
    }
}

// A mode that was on before the scope stays on after it: the scope ends
// only what it switched on. A what-if scope inside what-if mode keeps the
// overlay of what the run would have made.
TEST_F(RunSwitchesTest, RunModesLeaveWhatWasOnAlready) {
    const std::string aWouldBe = aTmp / "tgt/user/made";
    ASSERT_TRUE(SetWhatIfMode(true));
    ASSERT_TRUE(E(aWouldBe).MakeDir());
    EXPECT_FALSE(fs::exists(aWouldBe));
    EXPECT_TRUE(E(aWouldBe).Exists());
    {
        const RunModes aModes({.bWhatIf = true, .bSkipPlaced = true});
        EXPECT_TRUE(aModes.IsOn());
        EXPECT_TRUE(E(aWouldBe).Exists());
    }
    EXPECT_TRUE(IsWhatIfMode());
    EXPECT_FALSE(IsSkipPlacedMode());
    // Asking for the state the mode is in forgets nothing either.
    EXPECT_TRUE(SetWhatIfMode(true));
    EXPECT_TRUE(E(aWouldBe).Exists());
    ASSERT_TRUE(SetWhatIfMode(false));
    EXPECT_FALSE(E(aWouldBe).Exists());
}

// Made in mid-run, the scope changes nothing; one that ends in mid-run
// leaves its modes on until the run ends, never switching a run from
// telling to doing halfway.
TEST_F(RunSwitchesTest, RunModesNeverChangeARunInProgress) {
    {
        const RunInstallations aRun(aTmp / "src", aTmp / "tgt");
        const RunModes aModes({.bWhatIf = true});
        EXPECT_FALSE(aModes.IsOn());
        EXPECT_FALSE(IsWhatIfMode());
    }
    {
        auto pModes = std::make_unique<RunModes>(RunModes::Modes{.bWhatIf = true});
        ASSERT_TRUE(pModes->IsOn());
        {
            const RunInstallations aRun(aTmp / "src", aTmp / "tgt");
            pModes.reset();
            EXPECT_TRUE(IsWhatIfMode());
        }
        EXPECT_FALSE(IsWhatIfMode());
    }
}

// Through the built plug-in: during its ExecuteCalc and its Execute (each
// inside its own RunInstallations), no setter is taken.
TEST_F(RunSwitchesTest, ThePlugInsCallsAreRunsInProgress) {
    struct Trier : ChangeListener {
        const TempDir* pTmp = nullptr;
        std::vector<std::string> aTaken;
        int nTries = 0;
        void Try() {
            ++nTries;
            for (const Switch& r : AllSwitches(*pTmp))
                if (r.fSet()) aTaken.push_back(r.pName);
        }
        void OnFileCounted(const std::string&, uint64_t) override { Try(); }
        void OnFileCopied(const std::string&, const std::string&, uint64_t, bool,
                          const std::string&) override {
            Try();
        }
    };
    fs::create_directories(aTmp / "src/work");
    tamtest::WriteFile(aTmp / "src/work/a.txt", "a");
    tamtest::WriteFile(aTmp / "code.ini", "[CopyFileTask]\nwork/=work/\n");
    Trier aTrier;
    aTrier.pTmp = &aTmp;
    ASSERT_TRUE(SetChangeListener(&aTrier));
    {
        tamtest::PluginHost aHost;
        EXPECT_EQ(aHost.Prepare(aTmp / "src", aTmp / "tgt", aTmp / "code.ini"), 1u);
        aHost.Execute();
        aHost.Kill();
    }
    EXPECT_GE(aTrier.nTries, 2);
    EXPECT_EQ(aTrier.aTaken, std::vector<std::string>{});
    EXPECT_EQ(tamtest::ReadFile(aTmp / "tgt/work/a.txt"), "a");
    EXPECT_FALSE(IsRunInProgress());
    EXPECT_FALSE(IsWhatIfMode());
}

// The storage library's rules hold from the first switch a host sets, with
// no listener and outside any run: in what-if mode no storage file appears.
// In a process of its own, where nothing else started the runtime.
TEST(RunSwitchesStartTest, WhatIfModeStartsTheStorageRules) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int nResult = 2;
            {
                TempDir aTmp;
                if (SetWhatIfMode(true)) {
                    MakeStorage(aTmp / "what-if.scs");
                    if (SetWhatIfMode(false)) {
                        MakeStorage(aTmp / "real.scs");
                        nResult =
                            fs::exists(aTmp / "what-if.scs") || !fs::exists(aTmp / "real.scs");
                    }
                }
            }
            _exit(nResult);
        },
        ::testing::ExitedWithCode(0), "");
}

// A host run as root says the run is privileged before it becomes the
// target owner; the rules of a privileged run then still hold: a link in
// the target is not followed. Without saying so, or when saying so was
// refused in mid-run, the run after the switch is an ordinary one.
TEST_F(RunSwitchesTest, APrivilegedRunOutlastsTheSwitchToTheTargetOwner) {
    if (geteuid() != 0) {
        EXPECT_FALSE(SetPrivilegedRun(true));
        GTEST_SKIP() << "needs root to hand privilege on";
    }
    const std::string aTarget = aTmp / "tgt";
    const std::string aOutside = aTmp / "outside";
    fs::create_directories(aOutside);
    fs::create_directory_symlink(aOutside, aTarget + "/user/link");
    for (const std::string& r : {aTarget + "/user", aOutside, aTmp.Path()})
        ASSERT_EQ(chown(r.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(lchown((aTarget + "/user/link").c_str(), kOwner, kGroup), 0);

    enum class Say { kNothing, kPrivileged, kPrivilegedInMidRun };
    struct Case {
        const char* pName;
        Say eSay;
        bool bPrivileged;
    };
    const Case aCases[] = {
        {"said before the switch", Say::kPrivileged, true},
        {"not said", Say::kNothing, false},
        {"said in mid-run", Say::kPrivilegedInMidRun, false},
    };
    for (const Case& rCase : aCases) {
        SCOPED_TRACE(rCase.pName);
        fs::remove_all(aOutside + "/made");
        const int nResult = RunInChild([&] {
            if (rCase.eSay == Say::kPrivileged && !SetPrivilegedRun(true)) return 10;
            if (rCase.eSay == Say::kPrivilegedInMidRun) {
                const RunInstallations aRun(aTmp / "src", aTarget);
                if (SetPrivilegedRun(true)) return 11;
            }
            if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
                setresuid(kOwner, kOwner, kOwner) != 0)
                return kChildSkipped;
            const RunInstallations aRun(aTmp / "src", aTarget);
            if (IsPrivilegedRun() != rCase.bPrivileged) return 12;
            const bool bMade = E(aTarget + "/user/link/made").MakeDir();
            return bMade == !rCase.bPrivileged ? 0 : 13;
        });
        if (nResult == kChildSkipped) GTEST_SKIP() << "cannot switch users here";
        EXPECT_EQ(nResult, 0);
        EXPECT_EQ(fs::exists(aOutside + "/made"), !rCase.bPrivileged);
    }
}

}  // namespace
