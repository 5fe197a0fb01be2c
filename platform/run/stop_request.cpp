#include "platform/stop_request.h"

#include <atomic>

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> bStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void RequestStop() noexcept {
    bStopRequested.store(true, std::memory_order_relaxed);
}

bool IsStopRequested() noexcept {
    return bStopRequested.load(std::memory_order_relaxed);
}

void ClearStopRequest() noexcept {
    bStopRequested.store(false, std::memory_order_relaxed);
}
