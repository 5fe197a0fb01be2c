// SPDX-License-Identifier: Apache-2.0
#include "tests/support/alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Makes chosen allocations of the program fail. Constructing an AllocFault sets the limit and
// resets the count; from then on the replaced forms of operator new and outside callers of
// AllocationFails() share one counter, until the destructor disarms it. The state is global, so
// only one AllocFault may live at a time: a second would restart the first's count, and the end of
// either disarms both.
std::atomic<bool> bArmed{false};
std::atomic<uint64_t> nSeen{0};
std::atomic<bool> bHit{false};
uint64_t nFailAt = 0;
bool bFailOn = false;

void* Allocate(std::size_t n) {
    if (tamtest::AllocationFails()) return nullptr;
    // malloc(0) may return null, which would pass for a failure, so an empty request asks for one
    // byte.
    return std::malloc(n ? n : 1);
}

void* AllocateOrThrow(std::size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace tamtest {

AllocFault::AllocFault(uint64_t nNth, bool bLasting) {
    nFailAt = nNth;
    bFailOn = bLasting;
    nSeen = 0;
    bHit = false;
    // Armed last, so that nothing is counted against an old limit.
    bArmed = true;
}

AllocFault::~AllocFault() {
    bArmed = false;
}

bool AllocFault::Hit() const {
    return bHit;
}

bool AllocationFails() {
    if (!bArmed.load(std::memory_order_relaxed)) return false;
    const uint64_t n = ++nSeen;
    // With nFailAt 3 the third fails, and the fourth and later ones only when bFailOn is set.
    if (n != nFailAt && !(bFailOn && n > nFailAt)) return false;
    bHit = true;
    return true;
}

}  // namespace tamtest

// The program's own allocation functions: every form of new and delete
// that does not ask for an alignment of its own.
void* operator new(std::size_t n) {
    return AllocateOrThrow(n);
}
void* operator new[](std::size_t n) {
    return AllocateOrThrow(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
