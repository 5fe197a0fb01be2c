// SPDX-License-Identifier: Apache-2.0
// ProgressBar: bytes copied of the expected total, the rate and the time
// left, drawn on one line of a terminal and redrawn in place. The last
// frame shows what was really moved: a run that moved less than expected
// ends short of 100%.
//
// The caller decides that the descriptor is a terminal. Updates are drawn
// at most ten times a second; the first one and the final state always
// are. Writes that fail are ignored: progress is never worth a failure.
#ifndef TAMMIG_CLI_RUN_PROGRESS_BAR_H
#define TAMMIG_CLI_RUN_PROGRESS_BAR_H

#include <chrono>
#include <cstdint>
#include <string>

namespace tammig {

class ProgressBar {
public:
    ProgressBar(int fd, uint64_t total);
    // Finish() when it has not been called.
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(uint64_t done);
    // Draws the last state and ends the line.
    void Finish();

    // One frame, at most width columns: percentage, bar, "done of total",
    // rate and time left (or, when finished, the time taken). A rate is
    // shown once elapsed_seconds is long enough to mean something.
    static std::string Frame(uint64_t done, uint64_t total, double elapsed_seconds, int width,
                             bool finished);

private:
    using Clock = std::chrono::steady_clock;
    void Draw(bool finished);
    int Columns() const;

    int fd_;
    uint64_t total_;
    uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point last_draw_;
    bool drawn_ = false;
    bool finished_ = false;
};

}  // namespace tammig

#endif
