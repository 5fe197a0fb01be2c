// SPDX-License-Identifier: Apache-2.0
// Whole migrations through the built plug-in on installations with the odd
// file in place of a plain one, run out of memory, or named by an empty
// string, and the true sizes behind a count that wraps at 4 GiB. Each run
// that may hang or end the process runs in a child.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/change_listener.h"
#include "tests/robustness/robust_support.h"
#include "tests/support/plugin_host.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAM_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAM_TEST_ASAN 1
#endif

namespace {

using namespace robust;
namespace fs = std::filesystem;
using tamtest::ReadFile;
using tamtest::WriteFile;

// A FIFO nobody writes to, in place of rPath.
void MakeFifo(const std::string& rPath) {
    fs::create_directories(fs::path(rPath).parent_path());
    fs::remove(rPath);
    ASSERT_EQ(mkfifo(rPath.c_str(), 0644), 0) << rPath;
}

// One whole run in a child that an alarm ends if it hangs.
std::string RunWithAlarm(const Layout& rLayout) {
    return DescribeStatus(RunInChild(
        [&] {
            Migrate(rLayout);
            return 0;
        },
        30));
}

// Every place where the plug-in reads a file, given a FIFO instead: the
// migration ends by itself, and what does not depend on that file still
// arrives. Paths relative to the test's root directory.
TEST(OddFiles, AFifoWhereAFileIsReadDoesNotHangTheRun) {
    const std::string aCache = InboxCacheName();
    const struct {
        const char* pWhat;
        std::string aFifo;
    } aCases[] = {
        {"source profile", "old/tamlynerc"},
        {"target profile", "new/user/tamlynerc"},
        {"code file", "setup.ini"},
        {"a file the copy script names", "old/lists/fifo.lst"},
        {"a file in a directory the copy script names", "old/work/fifo.txt"},
        {"column map file", "new/user/database/addrconvrc"},
        {"address table", "old/database/contacts.dbf"},
        {"address memo", "old/database/contacts.dbt"},
        {"address book .sdb", "old/user/database/contacts.sdb"},
        {"cache file in config", "old/config/" + aCache},
        {"cache file in store", "old/store/" + aCache},
        {"the target's cache file, compared with ours", "new/user/config/" + aCache},
        {"views list", "old/config/rootstg.scs"},
        {"view file", "old/views/inbox.scs"},
    };
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pWhat);
        Layout aLayout;
        MakeInstallations(aLayout);
        MakeFifo(aLayout.aRoot + "/" + r.aFifo);
        ASSERT_EQ(RunWithAlarm(aLayout), "exited 0");
        const Tree aAfter = Snapshot(aLayout.aTarget);
        // Nothing stands in for the FIFO, and the copy script's own files
        // still arrive unless it was the script that could not be read.
        EXPECT_FALSE(aAfter.count("lists/fifo.lst"));
        EXPECT_FALSE(aAfter.count("work/fifo.txt"));
        if (r.aFifo != "setup.ini") {
            EXPECT_EQ(ReadFile(aLayout.Target("work/a.txt")),
                      ReadFile(aLayout.Source("work/a.txt")));
        }
        for (const auto& [rPath, rNode] : aAfter) EXPECT_NE(rNode.cKind, 'l') << Printable(rPath);
    }
}

#ifndef TAM_TEST_ASAN
// The address space the process has mapped now, in bytes.
rlim_t MappedNow() {
    std::ifstream aStatm("/proc/self/statm");
    unsigned long nPages = 0;
    aStatm >> nPages;
    return static_cast<rlim_t>(nPages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}
#endif

// The memory runs out while a run works on a large target profile: with
// little room to spare beside it, and with more and more. Whatever fails, no
// exception reaches the host, the profile is whole (every line one the old
// profile or the fully migrated one has, nothing cut short: what a task
// could not write is missing, no more), no temporary is left, and the other
// tasks' files arrive. A save writes the text it has read and the changed
// lines as they stand, without composing the new text first: with room for
// a copy of the profile, the run is complete.
TEST(OddFiles, ASaveOutOfMemoryLeavesTheOldProfileAndEndsNormally) {
#ifdef TAM_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
    constexpr size_t kPadding = 64 << 20;
    Layout aLayout;
    MakeInstallations(aLayout, {.nTargetProfilePadding = kPadding});
    const std::string aBefore = ReadFile(aLayout.Target(kProfile));
    const std::string aClean = aLayout.aRoot + "/clean-target";
    CopyTree(aLayout.aTarget, aClean);
    auto fRun = [&](size_t nRoom) {
        return RunInChild(
            [&] {
                tamtest::PluginHost aHost;
                if (nRoom) {
                    const rlim_t nLimit = MappedNow() + kPadding + nRoom;
                    const rlimit aLimit{nLimit, nLimit};
                    if (setrlimit(RLIMIT_AS, &aLimit) != 0) return 98;
                }
                aHost.Prepare(aLayout.aSource, aLayout.aTarget, aLayout.aCodeFile);
                aHost.Execute();
                aHost.Kill();
                return 0;
            },
            60);
    };
    ASSERT_EQ(DescribeStatus(fRun(0)), "exited 0");
    const std::string aMigrated = ReadFile(aLayout.Target(kProfile));
    ASSERT_NE(aMigrated, aBefore);
    auto fLines = [](const std::string& r) {
        std::set<std::string_view> a;
        for (size_t n = 0; n < r.size();) {
            const size_t e = std::min(r.find('\n', n), r.size());
            a.insert(std::string_view(r).substr(n, e - n));
            n = e + 1;
        }
        return a;
    };
    const std::set<std::string_view> aKnown = [&] {
        std::set<std::string_view> a = fLines(aBefore);
        a.merge(fLines(aMigrated));
        return a;
    }();
    const std::pair<const char*, size_t> aRooms[] = {
        {"1 MiB", 1 << 20}, {"4 MiB", 4 << 20}, {"a copy", kPadding}, {"twice that", 2 * kPadding}};
    for (const auto& [pWhat, nRoom] : aRooms) {
        SCOPED_TRACE(pWhat);
        RemoveTree(aLayout.aTarget);
        CopyTree(aClean, aLayout.aTarget);
        ASSERT_EQ(DescribeStatus(fRun(nRoom)), "exited 0");
        const std::string aAfter = ReadFile(aLayout.Target(kProfile));
        bool bKnown = true;
        for (std::string_view a : fLines(aAfter)) bKnown = bKnown && aKnown.count(a);
        EXPECT_TRUE(bKnown && aAfter.ends_with('\n') && aAfter.size() >= aBefore.size())
            << "the profile is not whole";
        if (nRoom >= kPadding) {
            EXPECT_TRUE(aAfter == aMigrated) << "the run is not complete";
        }
        EXPECT_EQ(Temporaries(Snapshot(aLayout.aTarget)), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(aLayout.Target("work/a.txt")), ReadFile(aLayout.Source("work/a.txt")));
    }
#endif
}

// An empty string for either installation would make every path relative
// to the working directory: no task reads or writes anything then.
TEST(OddFiles, AnEmptyInstallationStringDoesNothing) {
    const struct {
        const char* pWhat;
        bool bEmptySource;
    } aCases[] = {{"empty source, run in the old installation", true},
                  {"empty target, run in an empty directory", false}};
    for (const auto& r : aCases) {
        SCOPED_TRACE(r.pWhat);
        Layout aLayout;
        MakeInstallations(aLayout);
        const std::string aCwd = r.bEmptySource ? aLayout.aSource : aLayout.aRoot + "/cwd";
        fs::create_directories(aCwd);
        const Tree aRootBefore = Snapshot(aLayout.aRoot);
        const int nStatus = RunInChild(
            [&] {
                if (chdir(aCwd.c_str()) != 0) return 98;
                tamtest::PluginHost aHost;
                const uint32_t nCalc = aHost.Prepare(
                    r.bEmptySource ? std::string() : aLayout.aSource,
                    r.bEmptySource ? aLayout.aTarget : std::string(), aLayout.aCodeFile);
                aHost.Execute();
                aHost.Kill();
                return nCalc == 0 ? 0 : 1;
            },
            60);
        EXPECT_EQ(DescribeStatus(nStatus), "exited 0");
        EXPECT_EQ(Diff(aRootBefore, Snapshot(aLayout.aRoot)), "");
    }
}

// Counts the sizes the tasks tell, with the files they belong to.
struct CountRecorder : ChangeListener {
    uint64_t nTotal = 0;
    std::vector<std::pair<std::string, uint64_t>> aFiles;
    void OnFileCounted(const std::string& rPath, uint64_t nBytes) override {
        nTotal += nBytes;
        aFiles.emplace_back(rPath, nBytes);
    }
};

uint32_t CalcWith(const Layout& rLayout, CountRecorder& rRecorder) {
    SetChangeListener(&rRecorder);
    uint32_t nCalc = 0;
    {
        tamtest::PluginHost aHost;
        nCalc = aHost.Prepare(rLayout.aSource, rLayout.aTarget, rLayout.aCodeFile);
        aHost.Kill();
    }
    SetChangeListener(nullptr);
    return nCalc;
}

// The calculation's result is a 32-bit count that wraps; the listener hears
// every counted file with its true size, so a host can show the true total.
// A sparse file of 5 GiB shows it without the disk space.
TEST(OddFiles, CountedSizesAddUpToTheTrueTotal) {
    Layout aLayout;
    MakeInstallations(aLayout);
    CountRecorder aSmall;
    const uint32_t nSmall = CalcWith(aLayout, aSmall);
    EXPECT_EQ(aSmall.nTotal, nSmall);
    EXPECT_FALSE(aSmall.aFiles.empty());

    const uint64_t nHuge = (uint64_t(5) << 30) + 123;
    const std::string aHuge = aLayout.Source("work/huge.bin");
    WriteFile(aHuge, "");
    ASSERT_EQ(truncate(aHuge.c_str(), static_cast<off_t>(nHuge)), 0);
    CountRecorder aBig;
    const uint32_t nBig = CalcWith(aLayout, aBig);
    EXPECT_EQ(nBig, static_cast<uint32_t>(nSmall + nHuge));
    EXPECT_EQ(aBig.nTotal, nSmall + nHuge);
    EXPECT_EQ(std::count(aBig.aFiles.begin(), aBig.aFiles.end(), std::make_pair(aHuge, nHuge)), 1);
}

}  // namespace
