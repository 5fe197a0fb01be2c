// SPDX-License-Identifier: Apache-2.0
// Test helper: allocations that fail on purpose.
//
//   { tamtest::AllocFault aFault(7); DoTheSave(); }  // its seventh allocation fails
//
// While an AllocFault lives, allocations are counted from 1, and the nNth
// fails (with bLasting, every one from the nNth on): operator new throws
// std::bad_alloc, its nothrow forms return null, and an allocator that asks
// AllocationFails() before it allocates (SQLite's, where a test puts one in
// front of it) returns null. Hit() tells whether one failed: a run whose
// fault was never hit went through whole, which ends a sweep over nNth.
//
// Linking alloc_fault.cpp replaces the program's operator new and delete;
// without an AllocFault they allocate as ever. Counting is process-wide:
// keep other threads idle while one lives.
#ifndef TAM_TESTS_SUPPORT_ALLOC_FAULT_H
#define TAM_TESTS_SUPPORT_ALLOC_FAULT_H

#include <cstdint>

namespace tamtest {

class AllocFault {
public:
    explicit AllocFault(uint64_t nNth, bool bLasting = false);
    ~AllocFault();
    AllocFault(const AllocFault&) = delete;
    AllocFault& operator=(const AllocFault&) = delete;

    bool Hit() const;
};

// Counts one allocation: true when it is to fail.
bool AllocationFails();

}  // namespace tamtest

#endif
