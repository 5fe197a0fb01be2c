#include "cli/run/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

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
    // the bar then stays full.
    double fraction =
        total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    // A run that moved less than it expected ends where it really is.
    if (finished && done >= total) fraction = 1.0;
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));

    std::string tail = HumanBytes(done) + " of " + HumanBytes(total);
    bool timed = elapsed_seconds >= kRateAfterSeconds;
    double rate = timed ? static_cast<double>(done) / elapsed_seconds : 0.0;
    tail += "  " + (timed ? HumanBytes(static_cast<uint64_t>(rate)) : std::string("--")) + "/s";
    if (finished)
        tail += "  done in " + Duration(elapsed_seconds);
    else if (timed && rate > 0 && total > done)
        tail += "  " + Duration(static_cast<double>(total - done) / rate) + " left";
    else
        tail += "  --:-- left";

    std::string line = percent;
    int room = width - static_cast<int>(line.size() + tail.size()) - 4;
    if (room >= 10) {
        int bar = std::min(room, 40);
        int filled = static_cast<int>(fraction * bar);
        line += " [" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(bar - filled), '.') + "] ";
    } else {
        line += " ";
    }
    line += tail;
    if (width > 0 && line.size() > static_cast<size_t>(width))
        line.resize(static_cast<size_t>(width));
    return line;
}

}  // namespace tammig
