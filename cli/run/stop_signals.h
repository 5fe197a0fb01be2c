// SPDX-License-Identifier: Apache-2.0
// StopSignals: SIGINT, SIGTERM and SIGHUP ask the running migration or undo
// to stop at its next safe point instead of killing tammig on the spot.
//
// The handler only calls RequestStop(). It is installed to run once: the
// same signal a second time has its default effect and ends tammig at
// once, for a person who will not wait. Which signal came is read back
// afterwards from which of the three lost its handler.
#ifndef TAMMIG_CLI_RUN_STOP_SIGNALS_H
#define TAMMIG_CLI_RUN_STOP_SIGNALS_H

namespace tammig {

class StopSignals {
public:
    // Installs the handler for the three signals.
    StopSignals();
    // Puts back what was there before.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that asked for the stop, 0 when none did.
    int Received() const;
    // The exit code for a run ended by it: 128 + the signal.
    static int ExitCode(int signal) { return 128 + signal; }
    // "SIGINT", "SIGTERM", "SIGHUP".
    static const char* Name(int signal);
};

}  // namespace tammig

#endif
