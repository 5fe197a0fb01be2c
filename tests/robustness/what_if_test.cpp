// SPDX-License-Identifier: Apache-2.0
// A what-if run of the whole migration through the loaded plug-in: it tells
// what the real run made right after it then does, and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/change_listener.h"
#include "platform/run_policy.h"
#include "tests/robustness/robust_support.h"

namespace {

using namespace robust;

// Every change as a line in a file, so that a child's run can be read back.
class LineListener : public ChangeListener {
public:
    // Opening the stream empties an earlier file of that name, so the text read back comes from
    // one run alone.
    explicit LineListener(const std::string& rFile) : aOut(rFile) {}
    void OnFileCopied(const std::string& rSource, const std::string& rTarget, uint64_t nBytes,
                      bool bReplaced, const std::string&) override {
        Line("copied " + rSource + " -> " + rTarget + " " + std::to_string(nBytes) +
             (bReplaced ? " replaced" : ""));
    }
    void OnFileNotCopied(const std::string& rSource, const std::string& rTarget, uint64_t,
                         int nError) override {
        Line("not copied " + rSource + " -> " + rTarget + " " + std::to_string(nError));
    }
    void OnFileCreated(const std::string& rPath, uint64_t nBytes) override {
        Line("created " + rPath + " " + std::to_string(nBytes));
    }
    void OnDirectoryCreated(const std::string& rPath) override { Line("made " + rPath); }
    void OnFileModeChanged(const std::string& rPath, uint32_t nOld, uint32_t nNew) override {
        Line("mode " + rPath + " " + std::to_string(nOld) + " " + std::to_string(nNew));
    }
    void OnProfileSaved(const std::string& rFile, bool bReplaced, const std::string&) override {
        Line("saved " + rFile + (bReplaced ? " replaced" : ""));
    }
    // An entry that was not there before reads "(none)", which keeps it apart from one that held
    // an empty value.
    void OnProfileEntryWritten(const std::string& rFile, const std::string& rGroup,
                               const std::string& rKey, const std::optional<std::string>& rOld,
                               const std::string& rNew) override {
        Line("entry " + rFile + " [" + rGroup + "] " + rKey + " " + rOld.value_or("(none)") +
             " -> " + rNew);
    }

private:
    // Flushed line by line, because the listener made in Events() is never deleted: nothing else
    // would surely bring the last lines to the file before the child ends.
    void Line(const std::string& r) { aOut << r << "\n" << std::flush; }
    std::ofstream aOut;
};

std::string Events(const Layout& r, bool bWhatIf) {
    const std::string aFile = r.aRoot + (bWhatIf ? "/what-if.txt" : "/real.txt");
    const int nStatus = MigrateInChild(r, [&] {
        // Static and never deleted, so the listener outlives this lambda and serves the run that
        // follows. A static is set up once in a process: only because each call of Events() has
        // its own child does the second run write to its own file.
        static LineListener* pListener = new LineListener(aFile);
        SetChangeListener(pListener);
        SetWhatIfMode(bWhatIf);
    });
    EXPECT_EQ(DescribeStatus(nStatus), "exited 0");
    return tamtest::ReadFile(aFile);
}

TEST(WhatIf, AWholeRunTellsWhatTheRealRunDoesAndChangesNothing) {
    Layout aLayout;
    MakeInstallations(aLayout);
    // Left out are the target, which has a snapshot of its own, and the two event files the runs
    // write.
    const std::set<std::string> aNotOutside = {"new", "what-if.txt", "real.txt"};
    const Tree aOutside = Snapshot(aLayout.aRoot, aNotOutside);
    const Tree aBefore = Snapshot(aLayout.aTarget);

    // The what-if run has to come first: both must start from the same target, and the real run
    // changes it.
    const std::string aWhatIf = Events(aLayout, true);
    EXPECT_EQ(Diff(aBefore, Snapshot(aLayout.aTarget)), "");
    const std::string aReal = Events(aLayout, false);
    // Without a change here, and the kinds of events asked for below, two empty lists would pass
    // as equal.
    EXPECT_NE(Diff(aBefore, Snapshot(aLayout.aTarget)), "");
    EXPECT_EQ(aWhatIf, aReal);
    for (const char* p : {"copied ", "replaced", "made ", "saved ", "entry ", "created "})
        EXPECT_NE(aReal.find(p), std::string::npos) << p;
    EXPECT_EQ(Diff(aOutside, Snapshot(aLayout.aRoot, aNotOutside)), "");
}

}  // namespace
