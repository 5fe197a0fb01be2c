// SPDX-License-Identifier: Apache-2.0
// The migration killed with SIGKILL in the middle of writing the target
// profile or the views list, then run again.
//
// The kill is made deterministic with a file-size limit: the child arms it at
// a chosen event of the runtime's change listener, and its SIGXFSZ handler
// kills the process. The next write that crosses the limit, the file being
// written at that point, is thus cut off where the limit lies, and nothing
// after it runs. The temporary file left behind, of exactly the limit's size,
// shows that the kill struck mid-write.
//
// Afterwards the profile and the views list are each whole, old or new, and
// a second run that goes on after it (skip mode, with a listener that knows
// the cut run's copies, as tammig's journal does) completes the migration:
// the target then holds everything a run without the kill leaves there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/run_switches.h"
#include "tasks/views/tests/views_fixtures.h"
#include "tests/robustness/robust_support.h"

namespace {

using namespace robust;

struct KillCase {
    const char* pName;
    // The limit is armed after the nth copy of a view file, or, when unset,
    // from the start.
    unsigned nAfterViewCopies;
    rlim_t nLimit;
    // Outside views that make the views list longer than the limit; without
    // them the list fits, and the kill waits for the profile save, the run's
    // last write.
    unsigned nExtraViews;
    // Where the kill leaves its temporary file, and how the file is named.
    const char* pTemporaryDir;
    const char* pTemporaryPrefix;
};

void KillOnOversizedWrite(int) {
    kill(getpid(), SIGKILL);
}

void ArmKill(rlim_t nLimit) {
    signal(SIGXFSZ, &KillOnOversizedWrite);
    const rlimit aLimit{nLimit, nLimit};
    setrlimit(RLIMIT_FSIZE, &aLimit);
}

class KillArmer : public ChangeListener {
public:
    KillArmer(const KillCase& rCase, std::string aViews) : r(rCase), aViewsDir(std::move(aViews)) {}
    void OnFileCopied(const std::string&, const std::string& rTarget, uint64_t, bool,
                      const std::string&) override {
        if (r.nAfterViewCopies && rTarget.starts_with(aViewsDir) &&
            ++nViewCopies == r.nAfterViewCopies)
            ArmKill(r.nLimit);
    }

private:
    const KillCase& r;
    std::string aViewsDir;
    unsigned nViewCopies = 0;
};

// What tammig's journal of the cut run confirms to the run that goes on
// after it: here every copy that is byte for byte its source is the cut
// run's, as the tests make the target so.
class CutRunsCopies : public ChangeListener {
public:
    bool IsAlreadyPlaced(const std::string& rSource, const std::string& rTarget,
                         const SourceIdentity&) override {
        const std::optional<std::string> aTarget = tamtest::TryReadFile(rTarget);
        return aTarget && aTarget == tamtest::TryReadFile(rSource);
    }
};

// The run that goes on after a cut one.
int GoOnInChild(const Layout& rLayout) {
    static CutRunsCopies aJournal;
    return MigrateInChild(rLayout, [] {
        SetChangeListener(&aJournal);
        SetSkipPlacedMode(true);
    });
}

// Files that only a second run makes: view files copied again, under a new
// name beside the first copy ("inbox_2.scs").
bool IsRenamedCopyOf(const std::string& rPath, const std::string& rOriginal) {
    const size_t nDot = rOriginal.rfind('.');
    const std::string aStem = rOriginal.substr(0, nDot), aExt = rOriginal.substr(nDot);
    if (!rPath.starts_with(aStem + "_") || !rPath.ends_with(aExt)) return false;
    const std::string aNumber =
        rPath.substr(aStem.size() + 1, rPath.size() - aStem.size() - 1 - aExt.size());
    return !aNumber.empty() && aNumber.find_first_not_of("0123456789") == std::string::npos;
}

void PrintTo(const KillCase& r, std::ostream* pOut) {
    *pOut << r.pName;
}

class Interrupted : public ::testing::TestWithParam<KillCase> {};

TEST_P(Interrupted, EachFileIsWholeAndASecondRunCompletes) {
    const KillCase& rCase = GetParam();
    Layout aLayout;
    // A profile larger than the limit; every other file before the one to
    // be cut off is smaller.
    MakeInstallations(aLayout,
                      {.nExtraOutsideViews = rCase.nExtraViews, .nTargetProfilePadding = 64 << 10});
    const Reference aRef = RunReference(aLayout);
    const auto& aRefList = aRef.aViewsList;
    ASSERT_EQ(aRef.aTarget.at(kViewsList).nSize > rCase.nLimit, rCase.nExtraViews != 0);

    KillArmer aArmer(rCase, aLayout.Target("user/views/"));
    const int nKilled = MigrateInChild(aLayout, [&] {
        SetChangeListener(&aArmer);
        if (!rCase.nAfterViewCopies) ArmKill(rCase.nLimit);
    });
    ASSERT_EQ(DescribeStatus(nKilled), "killed by signal 9");

    // Killed mid-write: the one temporary file is cut off at the limit.
    const Tree aAfterKill = Snapshot(aLayout.aTarget);
    const std::vector<std::string> aLeft = Temporaries(aAfterKill);
    ASSERT_EQ(aLeft.size(), 1u);
    const std::string aTemporary = aLeft[0];
    EXPECT_TRUE(
        aTemporary.starts_with(std::string(rCase.pTemporaryDir) + "/" + rCase.pTemporaryPrefix))
        << aTemporary;
    EXPECT_EQ(aAfterKill.at(aTemporary).nSize, rCase.nLimit);

    EXPECT_EQ(aRef.aProfileStates.count(tamtest::ReadFile(aLayout.Target(kProfile))), 1u)
        << "the profile is neither the old one nor one a save wrote whole";
    if (aAfterKill.count(kViewsList)) {
        EXPECT_EQ(aAfterKill.at(kViewsList), aRef.aTarget.at(kViewsList));
    }

    ASSERT_EQ(DescribeStatus(GoOnInChild(aLayout)), "exited 0");
    const Tree aFinal = Snapshot(aLayout.aTarget);
    EXPECT_EQ(tamtest::ReadFile(aLayout.Target(kProfile)), aRef.aFinalProfile);
    for (const auto& [rPath, rNode] : aRef.aTarget) {
        if (rPath == kViewsList) continue;
        auto it = aFinal.find(rPath);
        EXPECT_TRUE(it != aFinal.end() && it->second == rNode) << "differs: " << Printable(rPath);
    }
    for (const auto& [rPath, rNode] : aFinal) {
        if (aRef.aTarget.count(rPath) || rPath == aTemporary) continue;
        const bool bRenamedView =
            (IsRenamedCopyOf(rPath, kInboxView) && rNode == aRef.aTarget.at(kInboxView)) ||
            (IsRenamedCopyOf(rPath, kNewsView) && rNode == aRef.aTarget.at(kNewsView));
        EXPECT_TRUE(bRenamedView) << "not made by a whole run: " << Printable(rPath);
    }

    // The views list names every view a whole run names, in the same order:
    // views outside the source installation as they were, the copied ones
    // at their first copy or at a copy made by the second run.
    const auto aList = ViewsListOf(aLayout.Target(kViewsList));
    ASSERT_EQ(aList.size(), aRefList.size());
    for (size_t i = 0; i < aList.size(); ++i) {
        EXPECT_EQ(aList[i].second, aRefList[i].second);
        const std::string& rRefPath = aRefList[i].first;
        if (!rRefPath.starts_with(aLayout.aTarget + "/")) {
            EXPECT_EQ(aList[i].first, rRefPath);
            continue;
        }
        const std::string aRel = aList[i].first.substr(aLayout.aTarget.size() + 1);
        const std::string aRefRel = rRefPath.substr(aLayout.aTarget.size() + 1);
        EXPECT_TRUE(aRel == aRefRel || IsRenamedCopyOf(aRel, aRefRel)) << aRel;
        EXPECT_TRUE(aFinal.count(aRel) && aFinal.at(aRel) == aRef.aTarget.at(aRefRel)) << aRel;
    }
}

INSTANTIATE_TEST_SUITE_P(Kills, Interrupted,
                         ::testing::Values(KillCase{"ProfileSaveArmedFromTheStart", 0, 24 << 10, 0,
                                                    "user", ".tam-profile-"},
                                           KillCase{"ProfileSaveAfterTheViews", 2, 24 << 10, 0,
                                                    "user", ".tam-profile-"},
                                           KillCase{"ViewsList", 2, 24 << 10, 300, "user/config",
                                                    ".rootstg.scs.store-tmp-"}),
                         [](const auto& rInfo) { return std::string(rInfo.param.pName); });

// What a run does with the cache files of a view that the target holds
// already. Only copies that a cut run of this migration made (a run that
// goes on after it, told so by its listener) and that are byte for byte the
// source's, in a target without a views list yet (the cut run stopped
// before writing it), let the view be copied and listed; any other cache
// file belongs to the target's own views and keeps the view out, on a first
// run also when it is byte for byte ours.
struct CacheCase {
    const char* pName;
    const char* pConfigCopy;  // what the target's user/config/K holds; null: none
    const char* pStoreCopy;   // the same for user/store/K
    bool bTargetHasList;
    bool bGoesOn;  // the run goes on after a cut one
    bool bViewFollows;
};

void PrintTo(const CacheCase& r, std::ostream* pOut) {
    *pOut << r.pName;
}

class CacheFilesInTheTarget : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheFilesInTheTarget, LetTheViewFollowOnlyWhenTheyAreOurOwn) {
    const CacheCase& rCase = GetParam();
    Layout aLayout;
    MakeInstallations(aLayout);
    const std::string aName = InboxCacheName();
    const std::string aSourceConfig = tamtest::ReadFile(aLayout.Source("config/" + aName));
    const std::string aSourceStore = tamtest::ReadFile(aLayout.Source("store/" + aName));
    auto aContent = [&](const char* p, const std::string& rOurs) {
        return std::string(p) == "ours" ? rOurs : std::string(p);
    };
    if (rCase.pConfigCopy)
        tamtest::WriteFile(aLayout.Target("user/config/" + aName),
                           aContent(rCase.pConfigCopy, aSourceConfig));
    if (rCase.pStoreCopy)
        tamtest::WriteFile(aLayout.Target("user/store/" + aName),
                           aContent(rCase.pStoreCopy, aSourceStore));
    if (rCase.bTargetHasList)
        viewstest::makeViewsList(aLayout.Target(kViewsList), {{"/their/view", "theirs"}});
    const Tree aBefore = Snapshot(aLayout.aTarget);

    ASSERT_EQ(DescribeStatus(rCase.bGoesOn ? GoOnInChild(aLayout) : MigrateInChild(aLayout)),
              "exited 0");
    const Tree aAfter = Snapshot(aLayout.aTarget);
    EXPECT_EQ(tamtest::FileExists(aLayout.Target(kInboxView)), rCase.bViewFollows);
    bool bListed = false;
    for (const auto& [rPath, rInfo] : ViewsListOf(aLayout.Target(kViewsList)))
        bListed = bListed || rPath == aLayout.Target(kInboxView);
    EXPECT_EQ(bListed, rCase.bViewFollows);
    // Cache files the target had are never replaced; a missing one of ours
    // is copied when the view follows.
    for (const char* pDir : {"user/config/", "user/store/"}) {
        const std::string aRel = pDir + aName;
        if (aBefore.count(aRel)) {
            EXPECT_EQ(aAfter.at(aRel), aBefore.at(aRel)) << aRel;
        } else {
            EXPECT_EQ(aAfter.count(aRel) == 1, rCase.bViewFollows) << aRel;
        }
    }
    // The news view has no cache file anywhere and is always copied.
    EXPECT_TRUE(tamtest::FileExists(aLayout.Target(kNewsView)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheFilesInTheTarget,
    ::testing::Values(CacheCase{"OurCopiesWithoutList", "ours", "ours", false, true, true},
                      CacheCase{"OurConfigCopyAlone", "ours", nullptr, false, true, true},
                      CacheCase{"OurStoreCopyAlone", nullptr, "ours", false, true, true},
                      CacheCase{"OurCopiesWithList", "ours", "ours", true, true, false},
                      CacheCase{"TheirConfigCopy", "their cache", "ours", false, true, false},
                      CacheCase{"TheirStoreCopy", "ours", "their cache", false, true, false},
                      CacheCase{"CopiesLikeOursOnAFirstRun", "ours", "ours", false, false, false},
                      CacheCase{"AConfigCopyLikeOursOnAFirstRun", "ours", nullptr, false, false,
                                false}),
    [](const auto& rInfo) { return std::string(rInfo.param.pName); });

}  // namespace
