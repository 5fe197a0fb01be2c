// SPDX-License-Identifier: Apache-2.0
// The progress bar's frames.
#include <gtest/gtest.h>

#include "cli/run/progress_bar.h"

namespace {

using namespace tammig;

TEST(ProgressBar, Frames) {
    struct Case {
        uint64_t done, total;
        double seconds;
        int width;
        bool finished;
        std::vector<std::string> shows;
    };
    const Case cases[] = {
        {0, 1000, 0, 80, false, {"  0% [", "0 bytes of 1000 bytes", "--/s", "--:-- left"}},
        {512 << 10,
         1 << 20,
         2,
         80,
         false,
         {" 50% [", "512.0 KiB of 1.0 MiB", "256.0 KiB/s", "0:02 left"}},
        {1 << 20, 1 << 20, 4, 80, true, {"100% [", "1.0 MiB of 1.0 MiB", "done in 0:04"}},
        // A run that moved less than expected ends where it is, not at 100%.
        {600, 1000, 1, 80, true, {" 60% [", "600 bytes of 1000 bytes", "done in"}},
        // More copied than calculated (a total beyond 32 bits wraps): full, not above.
        {3000, 1000, 1, 80, false, {"100% ["}},
        {0, 0, 1, 80, false, {"100% ["}},
        // Too narrow for the bar: the numbers stay.
        {10, 100, 1, 40, false, {" 10% 10 bytes of 100 bytes"}},
        // Narrower still, the gauge goes first, then the rate, then the
        // total: the time left stays whole.
        {718029, 1153433, 1, 45, false, {" 62% 701.2 KiB of 1.1 MiB  0:01 left"}},
        {718029, 1153433, 1, 30, false, {" 62% 701.2 KiB  0:01 left"}},
        {718029, 1153433, 1, 16, false, {" 62% 0:01 left"}},
        {1 << 20, 1 << 20, 61, 45, true, {"100% 1.0 MiB of 1.0 MiB  done in 1:01"}},
    };
    for (const Case& c : cases) {
        std::string frame = ProgressBar::Frame(c.done, c.total, c.seconds, c.width, c.finished);
        EXPECT_LE(frame.size(), static_cast<size_t>(c.width)) << frame;
        for (const std::string& text : c.shows)
            EXPECT_NE(frame.find(text), std::string::npos) << "\"" << text << "\" in " << frame;
    }
    std::string half = ProgressBar::Frame(50, 100, 1, 80, false);
    size_t open = half.find('['), close = half.find(']');
    std::string bar = half.substr(open + 1, close - open - 1);
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '#'), static_cast<long>(bar.size() / 2)) << half;
    EXPECT_EQ(ProgressBar::Frame(1, 2, 1, 10, false).size(), 10u);
}

}  // namespace
