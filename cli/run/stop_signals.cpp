// SPDX-License-Identifier: Apache-2.0
#include "cli/run/stop_signals.h"

#include <signal.h>

#include "platform/run_switches.h"

namespace tammig {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Indexed like kSignals and shared by all instances: a second StopSignals alive at once would
// overwrite what the first saved.
struct sigaction previous[3];

extern "C" void OnStopSignal(int) {
    RequestStop();
}

}  // namespace

StopSignals::StopSignals() {
    // Comes before the handlers go in, so a signal arriving during installation is not erased.
    ClearStopRequest();
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: a copy's read or write goes on and the step finishes.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous[i]);
}

StopSignals::~StopSignals() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous[i], nullptr);
}

int StopSignals::Received() const {
    if (!IsStopRequested()) return 0;
    for (int signal : kSignals) {
        struct sigaction now {};
        // SA_RESETHAND removed the handler as it ran; if SIGINT and SIGTERM both came, SIGINT is
        // returned, being first in kSignals.
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != OnStopSignal) return signal;
    }
    // Stop requested with all three handlers still in place: counted as SIGINT.
    return SIGINT;
}

const char* StopSignals::Name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGINT";
    }
}

}  // namespace tammig
