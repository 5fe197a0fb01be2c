// SPDX-License-Identifier: Apache-2.0
// TestSignal: a test build's way to stop tammig at a point a test can name
// again. TAMMIG_TEST_SIGNAL_AT=N:SIGNAL[:before] raises SIGNAL (INT, TERM,
// HUP, KILL, or STOP, which holds the process there, its lock held, until
// the test lets it go on) at the Nth point the command passes: as the point
// is reached, with ":before", or once what it stands for is done and noted.
// A migration counts the events the runtime tells (progress aside), undo
// its steps. "KIND:N:SIGNAL[:before]" names the Nth point of another kind
// instead: "record", the writes of the migration record. Without
// TAMMIG_TEST_HOOKS the variable is not read and every call does nothing.
#ifndef TAMMIG_CLI_CORE_TEST_SIGNAL_H
#define TAMMIG_CLI_CORE_TEST_SIGNAL_H

#include <cstdint>

namespace tammig {

class TestSignal {
public:
    // Reads the variable, in a test build: the points of kind, or, without
    // one, the command's own.
    explicit TestSignal(const char* kind = nullptr);

    // A point is reached: counted, and the signal raised if it is the one
    // named with ":before".
    void Arrived() noexcept;
    // What the point stands for is done: the signal raised if it is the one
    // named without ":before".
    void Done() noexcept;
    // The points reached so far.
    uint64_t count() const { return count_; }

private:
    uint64_t count_ = 0;
    uint64_t at_ = 0;  // 0: none
    int signal_ = 0;
    bool before_ = false;
};

}  // namespace tammig

#endif
