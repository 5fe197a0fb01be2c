// SPDX-License-Identifier: Apache-2.0
#include "cli/run/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "cli/text/format.h"

namespace tammig {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr double kRateAfterSeconds = 0.5;  // a rate from a shorter time is noise

void WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// n * done / total rounded down, n when done reaches total (or there is no
// total), in integers: a 32-bit build's x87 arithmetic keeps excess
// precision, where 600.0 / 1000 * 100 is 59.99... and shows as 59%.
int Share(uint64_t done, uint64_t total, int n) {
    if (total == 0 || done >= total) return n;
    const uint64_t k = static_cast<uint64_t>(n);
    if (done <= UINT64_MAX / k) return static_cast<int>(done * k / total);
    // done, and so total, beyond 2^64 / k: total / k is large, the error small.
    return static_cast<int>(std::min<uint64_t>(k, done / (total / k)));
}
}  // namespace

ProgressBar::ProgressBar(int fd, uint64_t total)
    : fd_(fd), total_(total), start_(Clock::now()), last_draw_(start_) {}

ProgressBar::~ProgressBar() {
    Finish();
}

void ProgressBar::Update(uint64_t done) {
    done_ = done;
    Clock::time_point now = Clock::now();
    if (drawn_ && now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    Draw(false);
}

void ProgressBar::Finish() {
    if (finished_) return;
    finished_ = true;
    Draw(true);
    WriteAll(fd_, "\n");
}

int ProgressBar::Columns() const {
    struct winsize size {};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void ProgressBar::Draw(bool finished) {
    drawn_ = true;
    double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    // One column short of the width, so that the cursor never wraps.
    std::string frame = Frame(done_, total_, elapsed, Columns() - 1, finished);
    WriteAll(fd_, "\r" + frame + "\x1b[K");
}

std::string ProgressBar::Frame(uint64_t done, uint64_t total, double elapsed_seconds, int width,
                               bool finished) {
    // A total may be smaller than what is copied (the plug-in's own count
    // wraps at 32 bits, and the new views list is written, not counted):
    // the bar then stays full. A run that moved less than it expected ends
    // where it really is.
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", Share(done, total, 100));

    const std::string amount = HumanBytes(done) + " of " + HumanBytes(total);
    bool timed = elapsed_seconds >= kRateAfterSeconds;
    double rate = timed ? static_cast<double>(done) / elapsed_seconds : 0.0;
    const std::string speed =
        (timed ? HumanBytes(static_cast<uint64_t>(rate)) : std::string("--")) + "/s";
    std::string time;
    if (finished)
        time = "done in " + Duration(elapsed_seconds);
    else if (timed && rate > 0 && total > done)
        time = Duration(static_cast<double>(total - done) / rate) + " left";
    else
        time = "--:-- left";

    // A narrow terminal loses the gauge first, then the rate, then the
    // total; the time left stays whole, as a cut figure ("0:") says nothing.
    const std::string tails[] = {amount + "  " + speed + "  " + time, amount + "  " + time,
                                 HumanBytes(done) + "  " + time, time};
    std::string line = percent;
    const std::string& full = tails[0];
    int room = width - static_cast<int>(line.size() + full.size()) - 4;
    if (room >= 10) {
        int bar = std::min(room, 40);
        int filled = Share(done, total, bar);
        line += " [" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(bar - filled), '.') + "] " + full;
    } else {
        const std::string* tail = &tails[3];
        for (const std::string& candidate : tails)
            if (width <= 0 || line.size() + 1 + candidate.size() <= static_cast<size_t>(width)) {
                tail = &candidate;
                break;
            }
        line += " " + *tail;
    }
    // Narrower than the percentage and the time together: what fits.
    if (width > 0 && line.size() > static_cast<size_t>(width))
        line.resize(static_cast<size_t>(width));
    return line;
}

}  // namespace tammig
