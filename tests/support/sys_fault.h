// SPDX-License-Identifier: Apache-2.0
// Test helper: system calls that fail on purpose, through the system-call
// table (platform/sys_calls.h).
//
//   tamtest::SysFault<&tam::os::SysCallTable::renameat> aFault(EIO);     // the next rename
//   tamtest::SysFault<&tam::os::SysCallTable::close> aFault(EIO, 3);     // the third close
//   tamtest::SysFault<&tam::os::SysCallTable::write> aFault(ENOSPC, 5, 0);  // the fifth on
//
// While it lives, the calls through that entry are counted from 1, and the
// nNth and the nTimes - 1 after it (every one from the nNth on when nTimes
// is 0) fail with nErr and the entry's failure result: -1, a null pointer,
// MAP_FAILED for mmap. With nNth 0 nothing fails; the calls are only
// counted. A close that fails still closes the descriptor, as Linux's close
// does whatever it reports. The entry is put back when it goes.
//
// One fault per entry at a time; faults on different entries combine. Made
// and dropped while no other thread goes through the table.
#ifndef TAM_TESTS_SUPPORT_SYS_FAULT_H
#define TAM_TESTS_SUPPORT_SYS_FAULT_H

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <type_traits>

#include "platform/sys_calls.h"

namespace tamtest {

namespace detail {

template <auto a, auto b>
inline constexpr bool kSameEntry = false;
template <auto a>
inline constexpr bool kSameEntry<a, a> = true;

}  // namespace detail

template <auto pEntry, class Fn = std::remove_reference_t<decltype(tam::os::aSysCalls.*pEntry)>>
class SysFault;

template <auto pEntry, class R, class... A>
class SysFault<pEntry, R (*)(A...)> {
public:
    explicit SysFault(int nError, uint32_t nNth = 1, uint32_t nTimes = 1) {
        if (bActive.exchange(true)) std::abort();  // one at a time
        nErr = nError;
        nFirst = nNth;
        nCount = nTimes;
        nCalls = 0;
        nFailed = 0;
        pReal = tam::os::aSysCalls.*pEntry;
        tam::os::aSysCalls.*pEntry = &Call;
    }
    ~SysFault() {
        tam::os::aSysCalls.*pEntry = pReal;
        bActive = false;
    }
    SysFault(const SysFault&) = delete;
    SysFault& operator=(const SysFault&) = delete;

    // The calls made through the entry so far, and how many of them failed.
    uint32_t Calls() const { return nCalls; }
    uint32_t Failed() const { return nFailed; }

private:
    static R Call(A... a) {
        const uint32_t n = ++nCalls;
        const bool bFails = nFirst != 0 && n >= nFirst && (nCount == 0 || n - nFirst < nCount);
        if (!bFails) return pReal(a...);
        ++nFailed;
        if constexpr (detail::kSameEntry<pEntry, &tam::os::SysCallTable::close>) pReal(a...);
        errno = nErr;
        if constexpr (detail::kSameEntry<pEntry, &tam::os::SysCallTable::mmap>)
            return MAP_FAILED;
        else if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else
            return static_cast<R>(-1);
    }

    inline static std::atomic<bool> bActive{false};
    inline static R (*pReal)(A...) = nullptr;
    inline static int nErr = 0;
    inline static uint32_t nFirst = 0;
    inline static uint32_t nCount = 0;
    inline static std::atomic<uint32_t> nCalls{0};
    inline static std::atomic<uint32_t> nFailed{0};
};

// One entry's fault by name, for tables of cases: Run(nNth, f) runs f with
// the nNth call through the entry failing with nErr, and tells whether one
// failed. A sweep runs a case for nNth = 1, 2, ... until a run in which
// none failed: then every call the case makes has failed once.
struct FaultPoint {
    const char* pName;
    int nErr;
    bool (*pRun)(int nErr, uint32_t nNth, const std::function<void()>& f);
    bool Run(uint32_t nNth, const std::function<void()>& f) const { return pRun(nErr, nNth, f); }
};

template <auto pEntry>
bool RunFailing(int nErr, uint32_t nNth, const std::function<void()>& f) {
    SysFault<pEntry> aFault(nErr, nNth);
    f();
    return aFault.Failed() > 0;
}

template <auto pEntry>
FaultPoint Point(const char* pName, int nErr) {
    return {pName, nErr, &RunFailing<pEntry>};
}

}  // namespace tamtest

#endif
