// SPDX-License-Identifier: Apache-2.0
#include "framework/left_out.h"

#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/run_switches.h"

// Hands what a task leaves out to the change listener, or drops it when none is set.
// ProfileWasRead() reports a failed read through TellNotTransferred(), which stays quiet after a
// stop; TellSkipped() makes no such check.
void TellNotTransferred(const DirEntry& rWhat, const DirEntry& rTarget, const ReadFailure& rWhy) {
    // After a stop, what is left undone is the stop's, not a failure.
    if (IsStopRequested()) return;
    if (ChangeListener* pListener = GetChangeListener())
        pListener->OnNotTransferred(rWhat.Text(), rTarget.Text(), rWhy.nError, rWhy.aReason);
}

void TellSkipped(const DirEntry& rSource, const DirEntry& rTarget, const std::string& rReason) {
    if (ChangeListener* pListener = GetChangeListener())
        pListener->OnFileSkipped(rSource.Text(), rTarget.Text(), rReason);
}

// The answer does not depend on the report: after a stop, or without a listener, a failed read
// still gives false.
bool ProfileWasRead(const Config& rProfile, const DirEntry& rFile, const DirEntry& rTarget) {
    const ReadFailure& rFailure = rProfile.GetReadFailure();
    if (!rFailure.Failed()) return true;
    TellNotTransferred(rFile, rTarget, rFailure);
    return false;
}
