// SPDX-License-Identifier: Apache-2.0
#include "cli/core/test_signal.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace tammig {

TestSignal::TestSignal([[maybe_unused]] const char* kind) {
#ifdef TAMMIG_TEST_HOOKS
    if (const char* at = std::getenv("TAMMIG_TEST_SIGNAL_AT")) {
        // "KIND:N:...", or "N:..." for the command's own points: a kind that
        // is not this one leaves no number to read.
        const std::string prefix = kind ? std::string(kind) + ":" : std::string();
        if (std::string(at).rfind(prefix, 0) != 0) return;
        at += prefix.size();
        char* end = nullptr;
        at_ = std::strtoull(at, &end, 10);
        const std::string rest = end && *end == ':' ? end + 1 : "";
        signal_ = rest.rfind("KILL", 0) == 0   ? SIGKILL
                  : rest.rfind("TERM", 0) == 0 ? SIGTERM
                  : rest.rfind("HUP", 0) == 0  ? SIGHUP
                  : rest.rfind("STOP", 0) == 0 ? SIGSTOP
                                               : SIGINT;
        before_ = rest.find(":before") != std::string::npos;
    }
#endif
}

void TestSignal::Arrived() noexcept {
    ++count_;
    if (at_ != 0 && count_ == at_ && before_) raise(signal_);
}

void TestSignal::Done() noexcept {
    if (at_ != 0 && count_ == at_ && !before_) raise(signal_);
}

}  // namespace tammig
