// SPDX-License-Identifier: Apache-2.0
// The order of a copy's events, as change_listener.h writes it down: the
// journal depends on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/file_copier.h"
#include "platform/run_policy.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

DirEntry E(const std::string& r) {
    return DirEntry(String(r), FSYS_STYLE_HOST);
}

// Each event as a word, a run of the same one as one word; with what the
// target held at that moment, where that matters.
struct Events : ChangeListener {
    // Set to the destination path before the copy starts, since Holds() reads this file whenever
    // an event wants its content.
    std::string aTarget;
    bool bWantsData = false;
    bool bPlacedBefore = false;  // skip mode: the target holds this copy already
    std::vector<std::string> aSeen;

    // Only neighbouring repeats fold: progress told three times in a row is one word, but data,
    // progress, data stays three. This keeps the expected lists independent of how often progress
    // is reported in a row. The empty check must come first, as back() on an empty vector is
    // undefined.
    void Note(const std::string& rWord) {
        if (aSeen.empty() || aSeen.back() != rWord) aSeen.push_back(rWord);
    }
    // Reads the disk at the moment of the event, so the recorded word shows whether the target had
    // changed by then; a target that can't be read counts as "nothing".
    std::string Holds() const { return tamtest::TryReadFile(aTarget).value_or("nothing"); }
    void OnSourceIdentified(const std::string&, const std::string&,
                            const SourceIdentity&) override {
        Note("identified");
    }
    // The answer comes from the flag alone, without comparing identity or content.
    bool IsAlreadyPlaced(const std::string&, const std::string&, const SourceIdentity&) override {
        Note("already placed?");
        return bPlacedBefore;
    }
    void OnFilePlacing(const std::string&, const std::string& rTemporary) override {
        Note(rTemporary.empty() ? "placing" : "placing by a temporary");
    }
    bool WantsCopyData(const std::string&) override {
        Note("wants data?");
        return bWantsData;
    }
    void OnCopyData(const std::string&, const void*, size_t) override { Note("data"); }
    void OnCopyProgress(uint64_t, uint64_t) override { Note("progress"); }
    std::string OnFileReplacing(const std::string&) override {
        Note("replacing " + Holds());
        return std::string();
    }
    void OnCopyPlaced(const std::string&, const WrittenIdentity&) override {
        Note("placed " + Holds());
    }
    void OnCopyReady(const std::string&, const WrittenIdentity&) override {
        Note("ready, the target holding " + Holds());
    }
    void OnFileCopied(const std::string&, const std::string&, uint64_t, bool bReplaced,
                      const std::string&) override {
        Note(std::string(bReplaced ? "copied over the old, " : "copied, ") + Holds());
    }
    void OnFileSkipped(const std::string&, const std::string&,
                       const std::string& rReason) override {
        Note("skipped: " + rReason);
    }
    void OnFileNotCopied(const std::string&, const std::string&, uint64_t, int) override {
        Note("not copied");
    }
};

// How a case's copy is made.
enum : unsigned {
    kNewTarget = 0,
    kReplacing = 1,     // a file stands at the target
    kBytesTold = 2,     // the listener wants the copy's bytes
    kWhatIf = 4,        // in what-if mode
    kPlacedBefore = 8,  // in skip mode, the target holds this copy already
};

struct Case {
    const char* pName;
    unsigned nShape;
    std::vector<std::string> aExpected;
};

TEST(FileCopierEvents, ComeInTheJournalsOrder) {
    // The content in the words pins down when the target changes: in a replacing copy it is still
    // "old" at ready and at replacing, and "new" from placed on. In the what-if cases the last
    // word shows the target untouched, "nothing" or "old".
    const Case aCases[] = {
        {"plain copy",
         kNewTarget,
         {"identified", "wants data?", "progress", "ready, the target holding nothing", "placing",
          "placed new", "copied, new"}},
        {"replacing copy",
         kReplacing,
         {"identified", "wants data?", "progress", "ready, the target holding old", "replacing old",
          "placing by a temporary", "placed new", "copied over the old, new"}},
        {"replacing copy whose bytes are told",
         kReplacing | kBytesTold,
         {"identified", "wants data?", "data", "progress", "ready, the target holding old",
          "replacing old", "placing by a temporary", "placed new", "copied over the old, new"}},
        {"what-if copy", kWhatIf, {"identified", "progress", "copied, nothing"}},
        {"what-if copy over a file",
         kWhatIf | kReplacing,
         {"identified", "progress", "copied over the old, old"}},
        {"skip mode, already placed",
         kPlacedBefore | kReplacing,
         {"identified", "already placed?", "skipped: already placed"}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pName);
        // A fresh directory for each case, so that a "dst" left by one copy can't turn the next
        // into a replacing one.
        TempDir aTmp;
        tamtest::WriteFile(aTmp / "src", "new");
        if (c.nShape & kReplacing) tamtest::WriteFile(aTmp / "dst", "old");
        Events aEvents;
        aEvents.aTarget = aTmp / "dst";
        aEvents.bWantsData = c.nShape & kBytesTold;
        // The same bit sets the listener's answer here and the skip mode below. In that case "dst"
        // holds "old", yet a skip is expected, because the listener's answer decides and not the
        // content.
        aEvents.bPlacedBefore = c.nShape & kPlacedBefore;
        SetChangeListener(&aEvents);
        if (c.nShape & kWhatIf) SetWhatIfMode(true);
        SetSkipPlacedMode(c.nShape & kPlacedBefore);
        FileCopier aCopier(E(aTmp / "src"), E(aTmp / "dst"));
        // EXPECT and not ASSERT, so a failed copy still reaches the resets below; the modes and
        // the listener outlive this iteration, while aEvents does not.
        EXPECT_EQ(aCopier.Execute(0), FSYS_ERR_OK);
        SetSkipPlacedMode(false);
        if (c.nShape & kWhatIf) SetWhatIfMode(false);
        SetChangeListener(nullptr);
        // Compares the whole list, so an extra, missing or misplaced event fails the case.
        EXPECT_EQ(aEvents.aSeen, c.aExpected);
    }
}

}  // namespace
