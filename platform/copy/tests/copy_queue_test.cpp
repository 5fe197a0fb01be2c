// SPDX-License-Identifier: Apache-2.0
// The copy workers: the same copies, events and outcomes as the copier
// makes on the calling thread, the intents of a batch told before any copy
// of it is placed, outcomes in the order the copies were asked for, a
// refused batch, a full disk and a stop; no thread without workers, none
// left after the queue, every signal blocked in the workers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/copy_queue.h"
#include "platform/dir.h"
#include "platform/file_copier.h"
#include "platform/run_switches.h"
#include "tests/support/sys_fault.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

DirEntry E(const std::string& r) {
    return DirEntry(String(r), FSYS_STYLE_HOST);
}

// The threads of this process now.
size_t Threads() {
    size_t n = 0;
    if (DIR* p = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(p))
            if (e->d_name[0] != '.') ++n;
        closedir(p);
    }
    return n;
}

// Whether every thread but this one blocks SIGINT, SIGTERM and SIGHUP.
bool OthersBlockSignals() {
    bool bAll = true;
    const std::string aSelf = std::to_string(gettid());
    DIR* p = opendir("/proc/self/task");
    if (!p) return false;
    while (const dirent* e = readdir(p)) {
        if (e->d_name[0] == '.' || aSelf == e->d_name) continue;
        std::ifstream aStatus(std::string("/proc/self/task/") + e->d_name + "/status");
        for (std::string aLine; std::getline(aStatus, aLine);) {
            if (aLine.rfind("SigBlk:", 0) != 0) continue;
            const unsigned long long nMask = std::stoull(aLine.substr(7), nullptr, 16);
            for (const int nSig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                if (!(nMask & (1ull << (nSig - 1)))) bAll = false;
        }
    }
    closedir(p);
    return bAll;
}

// Each copy's events, by target, in the order heard; and the order of the
// outcomes. The old target's content as it was when it was offered.
struct Recorder : ChangeListener {
    std::map<std::string, std::vector<std::string>> aEvents;
    std::vector<std::string> aOutcomes;
    std::vector<std::string> aIntentsAtBatchEnd;  // intents told, batch by batch
    std::vector<std::string> aIntents;
    size_t nPlacedAtBatchEnd = 0;  // copies found placed when a batch was ready
    size_t nBatches = 0, nMaxThreads = 0;
    bool bRefuse = false, bStopAtFirstBatch = false, bSignalsBlocked = true;
    std::set<std::string> aTargets;
    std::map<std::string, uint64_t> aIdentified;  // the source's inode, by target
    void OnSourceIdentified(const std::string&, const std::string& rTarget,
                            const SourceIdentity& r) override {
        aEvents[rTarget].push_back("identified");
        aIdentified[rTarget] = r.nInode;
    }
    std::string OnFileReplacing(const std::string& rTarget) override {
        aEvents[rTarget].push_back("replacing " + tamtest::ReadFile(rTarget));
        return rTarget + ".kept";
    }
    void OnFilePlacing(const std::string& rTarget, const std::string& rTemporary) override {
        aEvents[rTarget].push_back(rTemporary.empty() ? "placing" : "placing by a temporary");
        aIntents.push_back(rTarget);
    }
    void OnCopyBatch() override { ++nBatches; }
    bool OnCopyBatchReady() override {
        nMaxThreads = std::max(nMaxThreads, Threads());
        if (nBatches > 1 && !OthersBlockSignals()) bSignalsBlocked = false;
        for (const std::string& r : aIntents) aIntentsAtBatchEnd.push_back(r);
        for (const std::string& r : aIntents) {
            struct stat aSt {};
            // Nothing of the batch is placed yet: what stands there is old.
            if (stat(r.c_str(), &aSt) == 0 && tamtest::ReadFile(r).rfind("new", 0) == 0)
                ++nPlacedAtBatchEnd;
        }
        aIntents.clear();
        if (bStopAtFirstBatch) RequestStop();
        return !bRefuse;
    }
    void OnCopyPlaced(const std::string& rTarget, const WrittenIdentity& r) override {
        struct stat aSt {};
        const bool bSame = stat(rTarget.c_str(), &aSt) == 0 && r.nInode == uint64_t(aSt.st_ino) &&
                           r.nCTimeNsec == aSt.st_ctim.tv_nsec;
        aEvents[rTarget].push_back(bSame ? "placed" : "placed, another identity");
    }
    void OnFileCopied(const std::string&, const std::string& rTarget, uint64_t, bool bReplaced,
                      const std::string& rKept) override {
        aEvents[rTarget].push_back(std::string(bReplaced ? "copied over, kept " : "copied, kept ") +
                                   (rKept.empty() ? "nothing" : "it"));
        aOutcomes.push_back(rTarget);
    }
    void OnFileNotCopied(const std::string&, const std::string& rTarget, uint64_t,
                         int nError) override {
        aEvents[rTarget].push_back("not copied: " + std::to_string(nError));
        aOutcomes.push_back(rTarget);
    }
    void OnFileSkipped(const std::string&, const std::string& rTarget,
                       const std::string& rReason) override {
        aEvents[rTarget].push_back("skipped: " + rReason);
    }
};

class CopyQueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetChangeListener(nullptr);
        SetCopyWorkers(0);
        SetSkipPlacedMode(false);
        ClearStopRequest();
    }
    // nFiles sources "src/fN" holding "new N"; every third target "dst/fN"
    // holds "old N" already. bAfresh: whatever an earlier round of the
    // test made is removed first.
    void MakeTree(int nFiles, bool bAfresh = false) {
        if (bAfresh) {
            for (const std::string& r : tamtest::Names(aTmp.Path())) {
                std::error_code aErr;
                std::filesystem::remove_all(aTmp / r, aErr);
            }
        }
        for (int i = 0; i < nFiles; ++i) {
            tamtest::WriteFile(aTmp / ("src/f" + std::to_string(i)), "new " + std::to_string(i));
            if (i % 3 == 0)
                tamtest::WriteFile(aTmp / ("dst/f" + std::to_string(i)),
                                   "old " + std::to_string(i));
        }
        mkdir((aTmp / "dst").c_str(), 0755);
    }
    std::vector<FSysError> CopyAll(int nFiles, unsigned nWorkers, Recorder& rRec) {
        EXPECT_TRUE(SetCopyWorkers(nWorkers));
        SetChangeListener(&rRec);
        std::vector<FSysError> aDone(nFiles, FSysError(-1));
        {
            CopyQueue aQueue;
            EXPECT_EQ(aQueue.HasWorkers(), nWorkers > 1);
            for (int i = 0; i < nFiles; ++i)
                aQueue.Copy(E(aTmp / ("src/f" + std::to_string(i))),
                            E(aTmp / ("dst/f" + std::to_string(i))),
                            [&aDone, i](FSysError n) { aDone[i] = n; });
        }
        SetChangeListener(nullptr);
        return aDone;
    }
    TempDir aTmp;
};

// Without workers and with them: the same copies, the same events for each
// copy in the contract's order, the outcomes in the order asked for; with
// them, no copy of a batch placed before its intents are recorded, and no
// thread left once the queue is gone.
TEST_F(CopyQueueTest, PlacesAsTheCopierDoesInTheOrderAskedFor) {
    constexpr int kFiles = 150;
    std::map<std::string, std::vector<std::string>> aSerialEvents;
    for (const unsigned nWorkers : {0u, 4u}) {
        SCOPED_TRACE(nWorkers);
        MakeTree(kFiles, true);
        Recorder aRec;
        const size_t nBefore = Threads();
        const std::vector<FSysError> aDone = CopyAll(kFiles, nWorkers, aRec);
        EXPECT_EQ(Threads(), nBefore);
        std::vector<std::string> aAsked;
        for (int i = 0; i < kFiles; ++i) {
            const std::string aTarget = aTmp / ("dst/f" + std::to_string(i));
            aAsked.push_back(aTarget);
            EXPECT_EQ(aDone[i], FSYS_ERR_OK) << i;
            EXPECT_EQ(tamtest::ReadFile(aTarget), "new " + std::to_string(i));
            // The copy has the source's mode and time.
            struct stat aFrom {
            }, aTo{};
            ASSERT_EQ(stat((aTmp / ("src/f" + std::to_string(i))).c_str(), &aFrom), 0);
            ASSERT_EQ(stat(aTarget.c_str(), &aTo), 0);
            EXPECT_EQ(aFrom.st_mode, aTo.st_mode);
            EXPECT_EQ(aFrom.st_mtim.tv_nsec, aTo.st_mtim.tv_nsec);
            const std::vector<std::string> aWanted =
                i % 3 == 0
                    ? std::vector<std::string>{"identified", "replacing old " + std::to_string(i),
                                               "placing by a temporary", "placed",
                                               "copied over, kept it"}
                    : std::vector<std::string>{"identified", "placing", "placed",
                                               "copied, kept nothing"};
            if (nWorkers > 1) {
                EXPECT_EQ(aRec.aEvents[aTarget], aWanted) << i;
            }
        }
        EXPECT_EQ(aRec.aOutcomes, aAsked);
        if (nWorkers == 0) {
            EXPECT_EQ(aRec.nBatches, 0u);
            EXPECT_EQ(aRec.nMaxThreads, 0u);
            aSerialEvents = aRec.aEvents;
            continue;
        }
        EXPECT_GT(aRec.nBatches, 1u);
        EXPECT_EQ(aRec.aIntentsAtBatchEnd, aAsked);
        EXPECT_EQ(aRec.nPlacedAtBatchEnd, 0u);
        EXPECT_EQ(aRec.nMaxThreads, nBefore + 4);
        EXPECT_TRUE(aRec.bSignalsBlocked);
        // The serial copier tells the same events, with the keeping after
        // the intent as it places by a temporary name.
        for (int i = 1; i < kFiles; i += 3) {
            const std::string aTarget = aTmp / ("dst/f" + std::to_string(i));
            EXPECT_EQ(aSerialEvents[aTarget], aRec.aEvents[aTarget]) << i;
        }
    }
}

// Files of a listing that lives are opened by the workers themselves. Each
// copy is of what stands at the source's name when it is opened, and its
// source is told as that file (so a journal's intent names the file the
// copy holds): a file put in the listed one's place is copied as it is
// now; what is no regular file any more, or gone, is skipped as the copier
// skips it, and a link that came is followed as the copier follows it.
TEST_F(CopyQueueTest, SourcesChangedSinceTheirListingAreCopiedAsTheyAreNow) {
    MakeTree(12);
    for (const unsigned nWorkers : {0u, 4u}) {
        SCOPED_TRACE(nWorkers);
        for (int i = 0; i < 12; ++i) {
            const std::string aTarget = aTmp / ("dst/f" + std::to_string(i));
            if (i % 3 != 0) unlink(aTarget.c_str());
        }
        ASSERT_TRUE(SetCopyWorkers(nWorkers));
        Recorder aRec;
        SetChangeListener(&aRec);
        std::vector<FSysError> aDone(12, FSysError(-1));
        {
            const Dir aListing(E(aTmp / "src"), FSYS_KIND_FILE);
            ASSERT_EQ(aListing.Count(true), 12u);
            // After the listing: f1 and f3 replaced by other files, f2 a
            // FIFO, f4 a directory, f5 gone, f7 a link to f0.
            tamtest::WriteFile(aTmp / "other", "another 1");
            ASSERT_EQ(rename((aTmp / "other").c_str(), (aTmp / "src/f1").c_str()), 0);
            tamtest::WriteFile(aTmp / "other", "another 3");
            ASSERT_EQ(rename((aTmp / "other").c_str(), (aTmp / "src/f3").c_str()), 0);
            ASSERT_EQ(unlink((aTmp / "src/f2").c_str()), 0);
            ASSERT_EQ(mkfifo((aTmp / "src/f2").c_str(), 0644), 0);
            ASSERT_EQ(unlink((aTmp / "src/f4").c_str()), 0);
            ASSERT_EQ(mkdir((aTmp / "src/f4").c_str(), 0755), 0);
            ASSERT_EQ(unlink((aTmp / "src/f5").c_str()), 0);
            ASSERT_EQ(unlink((aTmp / "src/f7").c_str()), 0);
            ASSERT_EQ(symlink("f0", (aTmp / "src/f7").c_str()), 0);
            CopyQueue aQueue;
            for (int i = 0; i < 12; ++i)
                aQueue.Copy(E(aTmp / ("src/f" + std::to_string(i))),
                            E(aTmp / ("dst/f" + std::to_string(i))),
                            [&aDone, i](FSysError n) { aDone[i] = n; });
        }
        SetChangeListener(nullptr);
        auto fTarget = [&](int i) { return aTmp / ("dst/f" + std::to_string(i)); };
        for (const int i : {1, 3}) {
            EXPECT_EQ(aDone[i], FSYS_ERR_OK) << i;
            EXPECT_EQ(tamtest::ReadFile(fTarget(i)), "another " + std::to_string(i));
            EXPECT_EQ(aRec.aIdentified[fTarget(i)],
                      uint64_t(tamtest::Stat(aTmp / ("src/f" + std::to_string(i))).st_ino));
        }
        EXPECT_EQ(
            aRec.aEvents[fTarget(1)],
            (std::vector<std::string>{"identified", "placing", "placed", "copied, kept nothing"}));
        EXPECT_EQ(
            aRec.aEvents[fTarget(3)],
            (std::vector<std::string>{"identified", "replacing old 3", "placing by a temporary",
                                      "placed", "copied over, kept it"}));
        for (const int i : {2, 4}) {
            EXPECT_EQ(aRec.aEvents[fTarget(i)],
                      std::vector<std::string>{"skipped: not a regular file"})
                << i;
            EXPECT_FALSE(std::filesystem::exists(fTarget(i))) << i;
        }
        EXPECT_EQ(aRec.aEvents[fTarget(5)], std::vector<std::string>{"skipped: no source file"});
        EXPECT_EQ(aDone[5], FSysError(ENOENT));
        EXPECT_EQ(tamtest::ReadFile(fTarget(7)), "new 0");
        EXPECT_EQ(aRec.aIdentified[fTarget(7)], uint64_t(tamtest::Stat(aTmp / "src/f0").st_ino));
        for (const int i : {0, 6, 8, 9, 10, 11})
            EXPECT_EQ(tamtest::ReadFile(fTarget(i)), "new " + std::to_string(i));
        for (const std::string& r : tamtest::Names(aTmp / "dst"))
            EXPECT_EQ(r.rfind(".tam-copy-", 0), std::string::npos) << r;
        // Put back for the next round.
        rmdir((aTmp / "src/f4").c_str());
        for (const int i : {1, 2, 3, 4, 5, 7}) {
            unlink((aTmp / ("src/f" + std::to_string(i))).c_str());
            tamtest::WriteFile(aTmp / ("src/f" + std::to_string(i)), "new " + std::to_string(i));
        }
        unlink((aTmp / "dst/f3").c_str());
        tamtest::WriteFile(aTmp / "dst/f3", "old 3");
    }
}

// Two copies to one target are made one after the other, in the order asked
// for: the second one's content stands, and it replaced the first.
TEST_F(CopyQueueTest, TwoCopiesToOneTargetInTheirOrder) {
    tamtest::WriteFile(aTmp / "a", "first");
    tamtest::WriteFile(aTmp / "b", "second");
    mkdir((aTmp / "dst").c_str(), 0755);
    ASSERT_TRUE(SetCopyWorkers(4));
    Recorder aRec;
    SetChangeListener(&aRec);
    {
        CopyQueue aQueue;
        for (int i = 0; i < 20; ++i) {
            aQueue.Copy(E(aTmp / "a"), E(aTmp / "dst/t"));
            aQueue.Copy(E(aTmp / "b"), E(aTmp / "dst/t"));
        }
    }
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dst/t"), "second");
    const std::vector<std::string>& r = aRec.aEvents[aTmp / "dst/t"];
    ASSERT_EQ(r.size(), 40u * 4 + 39);  // the first copy replaces nothing
    EXPECT_EQ(r.back(), "copied over, kept it");
    EXPECT_EQ(r[r.size() - 4], "replacing first");
}

// A source that is not there, or no regular file, is skipped as the copier
// skips it; the batch goes on.
TEST_F(CopyQueueTest, SkipsAsTheCopierDoes) {
    MakeTree(10);
    ASSERT_EQ(unlink((aTmp / "src/f4").c_str()), 0);
    ASSERT_EQ(unlink((aTmp / "src/f5").c_str()), 0);
    ASSERT_EQ(mkfifo((aTmp / "src/f5").c_str(), 0644), 0);
    Recorder aRec;
    const std::vector<FSysError> aDone = CopyAll(10, 4, aRec);
    EXPECT_EQ(aRec.aEvents[aTmp / "dst/f4"], std::vector<std::string>{"skipped: no source file"});
    EXPECT_EQ(aDone[4], FSysError(ENOENT));
    EXPECT_FALSE(std::filesystem::exists(aTmp / "dst/f4"));
    EXPECT_EQ(aRec.aEvents[aTmp / "dst/f5"],
              std::vector<std::string>{"skipped: not a regular file"});
    EXPECT_FALSE(std::filesystem::exists(aTmp / "dst/f5"));
    for (int i : {0, 1, 2, 3, 6, 7, 8, 9})
        EXPECT_EQ(tamtest::ReadFile(aTmp / ("dst/f" + std::to_string(i))),
                  "new " + std::to_string(i));
}

// Intents that cannot be recorded: nothing of the batch is placed, nothing
// more is told of it, the old files stand, and later copies are refused
// quietly.
TEST_F(CopyQueueTest, ARefusedBatchPlacesNothing) {
    MakeTree(60);
    Recorder aRec;
    aRec.bRefuse = true;
    const std::vector<FSysError> aDone = CopyAll(60, 4, aRec);
    EXPECT_EQ(aRec.nBatches, 1u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(aDone[i], FSysError(ECANCELED)) << i;
        const std::string aTarget = aTmp / ("dst/f" + std::to_string(i));
        if (i % 3 == 0)
            EXPECT_EQ(tamtest::ReadFile(aTarget), "old " + std::to_string(i));
        else
            EXPECT_FALSE(std::filesystem::exists(aTarget)) << i;
    }
    EXPECT_EQ(aRec.aOutcomes.size(), 0u);
    EXPECT_EQ(tamtest::Names(aTmp / "dst").size(), 20u);  // no temporary left
}

// A stop: copies already handed on are placed whole or not at all, none
// after is made, and no temporary is left.
TEST_F(CopyQueueTest, AStopLeavesWholeCopiesOnly) {
    MakeTree(90);
    Recorder aRec;
    aRec.bStopAtFirstBatch = true;
    CopyAll(90, 4, aRec);
    for (int i = 0; i < 90; ++i) {
        const std::string aTarget = aTmp / ("dst/f" + std::to_string(i));
        if (!std::filesystem::exists(aTarget)) continue;
        const std::string aNow = tamtest::ReadFile(aTarget);
        EXPECT_TRUE(aNow == "new " + std::to_string(i) || aNow == "old " + std::to_string(i))
            << aNow;
        if (i >= 16) {
            EXPECT_NE(aNow, "new " + std::to_string(i)) << i;
        }
    }
    for (const std::string& r : tamtest::Names(aTmp / "dst"))
        EXPECT_EQ(r.rfind(".tam-copy-", 0), std::string::npos) << r;
}

// A full disk in a worker stops the handing on: the rest is copied on the
// calling thread, each copy as it fits.
TEST_F(CopyQueueTest, AFullDiskStopsTheWorkers) {
    MakeTree(60);
    Recorder aRec;
    std::vector<FSysError> aDone;
    {
        tamtest::SysFault<&tam::os::SysCallTable::copy_file_range> aFull(ENOSPC, 3);
        aDone = CopyAll(60, 4, aRec);
    }
    size_t nFull = 0;
    for (int i = 0; i < 60; ++i) {
        const std::string aTarget = aTmp / ("dst/f" + std::to_string(i));
        if (aDone[i] == FSysError(ENOSPC)) {
            ++nFull;
            EXPECT_EQ(aRec.aEvents[aTarget].back(), "not copied: " + std::to_string(ENOSPC));
            continue;
        }
        EXPECT_EQ(aDone[i], FSYS_ERR_OK) << i;
        EXPECT_EQ(tamtest::ReadFile(aTarget), "new " + std::to_string(i));
    }
    EXPECT_EQ(nFull, 1u);
}

// A rerun's listener: the identities an earlier run copied, by target; a
// copy stands placed while its source is that very file still. Skips are
// outcomes too, in the order told.
struct Rerun : Recorder {
    std::map<std::string, SourceIdentity> aPlaced;
    bool IsAlreadyPlaced(const std::string&, const std::string& rTarget,
                         const SourceIdentity& r) override {
        const auto it = aPlaced.find(rTarget);
        if (it == aPlaced.end()) return false;
        const SourceIdentity& o = it->second;
        return o.nDevice == r.nDevice && o.nInode == r.nInode && o.nSize == r.nSize &&
               o.nMTimeSec == r.nMTimeSec && o.nMTimeNsec == r.nMTimeNsec &&
               o.nCTimeSec == r.nCTimeSec && o.nCTimeNsec == r.nCTimeNsec;
    }
    void OnSourceIdentified(const std::string& rSource, const std::string& rTarget,
                            const SourceIdentity& r) override {
        Recorder::OnSourceIdentified(rSource, rTarget, r);
        aLast[rTarget] = r;
    }
    void OnFileSkipped(const std::string& rSource, const std::string& rTarget,
                       const std::string& rReason) override {
        Recorder::OnFileSkipped(rSource, rTarget, rReason);
        aOutcomes.push_back(rTarget);
    }
    std::map<std::string, SourceIdentity> aLast;  // the last identity told, by target
};

// A rerun after one cut halfway, with workers as without them: what the
// earlier run placed is skipped, the rest copied, every outcome (skips
// too) told in the order asked for. A source rewritten in place since, its
// size and modification time set back (only its change time tells), is
// copied again.
TEST_F(CopyQueueTest, ARerunSkipsWhatStandsAndCopiesTheRestInTheOrderAskedFor) {
    constexpr int kFiles = 120, kCut = 70;
    auto fSource = [&](int i) { return aTmp / ("src/f" + std::to_string(i)); };
    auto fTarget = [&](int i) { return aTmp / ("dst/f" + std::to_string(i)); };
    for (const unsigned nWorkers : {0u, 4u}) {
        SCOPED_TRACE(nWorkers);
        MakeTree(kFiles, true);
        // The earlier run, cut after kCut copies.
        Rerun aFirst;
        ASSERT_TRUE(SetCopyWorkers(nWorkers));
        SetChangeListener(&aFirst);
        {
            CopyQueue aQueue;
            for (int i = 0; i < kCut; ++i) aQueue.Copy(E(fSource(i)), E(fTarget(i)));
        }
        SetChangeListener(nullptr);
        // f5 rewritten in place with as many bytes, its times set back.
        const struct stat aOld = tamtest::Stat(fSource(5));
        for (int nTry = 0; nTry < 1000000; ++nTry) {
            tamtest::WriteFile(fSource(5), "NEW 5");
            tamtest::SetMTime(fSource(5), aOld.st_mtim.tv_sec, aOld.st_mtim.tv_nsec);
            const struct stat aNow = tamtest::Stat(fSource(5));
            if (aNow.st_ctim.tv_sec != aOld.st_ctim.tv_sec ||
                aNow.st_ctim.tv_nsec != aOld.st_ctim.tv_nsec)
                break;
        }
        ASSERT_EQ(tamtest::Stat(fSource(5)).st_ino, aOld.st_ino);
        ASSERT_EQ(tamtest::Stat(fSource(5)).st_size, aOld.st_size);
        std::map<int, ino_t> aStood;
        for (int i = 0; i < kCut; ++i) aStood[i] = tamtest::Stat(fTarget(i)).st_ino;

        Rerun aRec;
        aRec.aPlaced = aFirst.aLast;
        ASSERT_TRUE(SetSkipPlacedMode(true));
        SetChangeListener(&aRec);
        std::vector<FSysError> aDone(kFiles, FSysError(-1));
        {
            const Dir aListing(E(aTmp / "src"), FSYS_KIND_FILE);
            ASSERT_EQ(aListing.Count(true), size_t(kFiles));
            CopyQueue aQueue;
            for (int i = 0; i < kFiles; ++i)
                aQueue.Copy(E(fSource(i)), E(fTarget(i)),
                            [&aDone, i](FSysError n) { aDone[i] = n; });
        }
        SetChangeListener(nullptr);
        SetSkipPlacedMode(false);

        std::vector<std::string> aAsked;
        for (int i = 0; i < kFiles; ++i) aAsked.push_back(fTarget(i));
        EXPECT_EQ(aRec.aOutcomes, aAsked);
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_EQ(aDone[i], FSYS_ERR_OK) << i;
            const std::vector<std::string>& rEvents = aRec.aEvents[fTarget(i)];
            ASSERT_FALSE(rEvents.empty()) << i;
            if (i < kCut && i != 5) {
                EXPECT_EQ(rEvents,
                          (std::vector<std::string>{"identified", "skipped: already placed"}))
                    << i;
                // Not made again.
                EXPECT_EQ(tamtest::Stat(fTarget(i)).st_ino, aStood[i]) << i;
                EXPECT_EQ(tamtest::ReadFile(fTarget(i)), "new " + std::to_string(i));
                continue;
            }
            EXPECT_EQ(rEvents.front(), "identified") << i;
            if (nWorkers > 1) {
                // Looked at by name first, then told again as the file the
                // worker opened.
                EXPECT_EQ(rEvents[1], "identified") << i;
            }
            EXPECT_EQ(rEvents.back(),
                      i == 5 || i % 3 == 0 ? "copied over, kept it" : "copied, kept nothing")
                << i;
            EXPECT_EQ(tamtest::ReadFile(fTarget(i)), i == 5 ? "NEW 5" : "new " + std::to_string(i));
            // The source told last is the file the copy came from.
            EXPECT_EQ(aRec.aLast[fTarget(i)].nCTimeNsec, tamtest::Stat(fSource(i)).st_ctim.tv_nsec)
                << i;
        }
        if (nWorkers > 1) {
            EXPECT_GT(aRec.nBatches, 0u);
        }
        for (const std::string& r : tamtest::Names(aTmp / "dst"))
            EXPECT_EQ(r.rfind(".tam-copy-", 0), std::string::npos) << r;
    }
}

}  // namespace
