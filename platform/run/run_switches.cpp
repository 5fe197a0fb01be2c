// SPDX-License-Identifier: Apache-2.0
#include "platform/run_switches.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/run/run_state.h"
#include "platform/run/store_hooks.h"
#include "platform/run/what_if.h"
#include "platform/store/store.h"
#include "platform/sys_calls.h"

namespace {

// The state of every switch but the stop request, changed by the setters
// below only. Since none of it changes while a run is in progress, whatever
// reads it during a run reads a value that stands still.
struct Switches {
    ChangeListener* pListener = nullptr;
    tam_platform::RunPolicy aPolicy;
    uint64_t nGeneration = 0;  // counts the policies set
    bool bPrivilegeHandedOn = false;
    bool bWhatIf = false;
    uid_t nWhatIfUser = 0;  // the effective user when what-if mode was switched
    // Where the storage library builds the new files of a what-if run, which
    // it would otherwise build beside their names, in the target; made for
    // the mode and removed with it.
    std::string aBuildDir;
    bool bSkipPlaced = false;
    bool bReadOnlyMount = false;
    int nCaseOverride = -1;
    unsigned nCopyWorkers = 0;
    unsigned nRuns = 0;       // RunInstallations scopes alive
    uint64_t nRunNumber = 0;  // counts the runs started
    // Modes whose RunModes scope ended in mid-run: they end with the run.
    bool bWhatIfEndsWithRun = false;
    bool bSkipPlacedEndsWithRun = false;
};
Switches aSwitches;

// Lock-free, so that a signal handler may set it.
std::atomic<bool> bStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void ClosePolicy() {
    tam_platform::RunPolicy& r = aSwitches.aPolicy;
    if (r.nRootFd >= 0) tam::os::close(r.nRootFd);
    r = tam_platform::RunPolicy();
    ++aSwitches.nGeneration;
}

void ApplyPolicy(const std::string& rSource, const std::string& rTarget) {
    tam_platform::RunPolicy aNew =
        tam_platform::MakePolicy(rSource, rTarget, aSwitches.bPrivilegeHandedOn);
    ClosePolicy();
    aSwitches.aPolicy = std::move(aNew);
}

void SetStoreBuildDir(bool bOn) {
    std::string& rDir = aSwitches.aBuildDir;
    if (!rDir.empty()) {
        store_setBuildDirectory(nullptr);
        tam::os::rmdir(rDir.c_str());
        rDir.clear();
    }
    if (!bOn) return;
    const char* pTmp = std::getenv("TMPDIR");
    std::string aTemplate = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/tam-what-if-XXXXXX";
    if (tam::os::mkdtemp(aTemplate.data()) == nullptr) return;
    rDir = aTemplate;
    store_setBuildDirectory(rDir.c_str());
}

// A real switch of the mode starts the overlay afresh; asking for the state
// it is in changes nothing, so a host need not guard against that.
void ApplyWhatIf(bool bOn) {
    if (bOn == aSwitches.bWhatIf) return;
    tam_platform::OverlayClear();
    SetStoreBuildDir(bOn);
    aSwitches.bWhatIf = bOn;
    aSwitches.nWhatIfUser = geteuid();
}

void EndModesOfRun() {
    if (aSwitches.bSkipPlacedEndsWithRun) aSwitches.bSkipPlaced = false;
    if (aSwitches.bWhatIfEndsWithRun) ApplyWhatIf(false);
    aSwitches.bSkipPlacedEndsWithRun = false;
    aSwitches.bWhatIfEndsWithRun = false;
}

}  // namespace

bool IsRunInProgress() {
    return aSwitches.nRuns > 0;
}

void StartRuntime() noexcept {
    tam_platform::StartStoreHooks();
}

bool SetChangeListener(ChangeListener* pListener) {
    if (IsRunInProgress()) return false;
    StartRuntime();
    aSwitches.pListener = pListener;
    tam_platform::ConnectCreatedHook(pListener != nullptr);
    return true;
}

ChangeListener* GetChangeListener() {
    return aSwitches.pListener;
}

bool SetRunInstallations(const std::string& rSource, const std::string& rTarget) {
    if (IsRunInProgress()) return false;
    StartRuntime();
    ApplyPolicy(rSource, rTarget);
    return true;
}

bool ClearRunInstallations() {
    if (IsRunInProgress()) return false;
    ClosePolicy();
    return true;
}

bool SetPrivilegedRun(bool bOn) {
    if (IsRunInProgress()) return false;
    StartRuntime();
    if (bOn && !tam_platform::MayChangeOwners()) return false;
    aSwitches.bPrivilegeHandedOn = bOn;
    return true;
}

bool IsPrivilegedRun() {
    return aSwitches.aPolicy.bSet && aSwitches.aPolicy.bPrivileged;
}

bool SetWhatIfMode(bool bOn) {
    if (IsRunInProgress()) return false;
    StartRuntime();
    ApplyWhatIf(bOn);
    return true;
}

bool IsWhatIfMode() {
    return aSwitches.bWhatIf;
}

bool SetSkipPlacedMode(bool bOn) {
    if (IsRunInProgress()) return false;
    aSwitches.bSkipPlaced = bOn;
    return true;
}

bool IsSkipPlacedMode() {
    return aSwitches.bSkipPlaced;
}

bool SetReadOnlyTargetMount(bool bOn) {
    if (IsRunInProgress()) return false;
    aSwitches.bReadOnlyMount = bOn;
    return true;
}

bool IsReadOnlyTargetMount() {
    return aSwitches.bReadOnlyMount;
}

bool SetCaseSensitiveOverride(int nOverride) {
    if (IsRunInProgress() || nOverride < -1 || nOverride > 1) return false;
    aSwitches.nCaseOverride = nOverride;
    return true;
}

bool SetCopyWorkers(unsigned nWorkers) {
    if (IsRunInProgress() || nWorkers > kMaxCopyWorkers) return false;
    aSwitches.nCopyWorkers = nWorkers;
    return true;
}

unsigned GetCopyWorkers() {
    return aSwitches.nCopyWorkers;
}

void RequestStop() noexcept {
    bStopRequested.store(true, std::memory_order_relaxed);
}

bool IsStopRequested() noexcept {
    return bStopRequested.load(std::memory_order_relaxed);
}

bool ClearStopRequest() noexcept {
    if (IsRunInProgress()) return false;
    StartRuntime();
    bStopRequested.store(false, std::memory_order_relaxed);
    return true;
}

RunInstallations::RunInstallations(const std::string& rSource, const std::string& rTarget)
    : bOuter(aSwitches.aPolicy.bSet) {
    StartRuntime();
    if (!bOuter) ApplyPolicy(rSource, rTarget);
    if (aSwitches.nRuns++ == 0) ++aSwitches.nRunNumber;
}

RunInstallations::~RunInstallations() {
    --aSwitches.nRuns;
    if (!bOuter) ClosePolicy();
    if (aSwitches.nRuns == 0) EndModesOfRun();
}

RunModes::RunModes(Modes aModes) {
    if (IsRunInProgress()) return;
    StartRuntime();
    if (aModes.bWhatIf && !aSwitches.bWhatIf) {
        ApplyWhatIf(true);
        bEndsWhatIf = true;
    }
    if (aModes.bSkipPlaced && !aSwitches.bSkipPlaced) {
        aSwitches.bSkipPlaced = true;
        bEndsSkipPlaced = true;
    }
    bOn = true;
}

RunModes::~RunModes() {
    if (IsRunInProgress()) {
        aSwitches.bWhatIfEndsWithRun |= bEndsWhatIf;
        aSwitches.bSkipPlacedEndsWithRun |= bEndsSkipPlaced;
        return;
    }
    if (bEndsSkipPlaced) aSwitches.bSkipPlaced = false;
    if (bEndsWhatIf) ApplyWhatIf(false);
}

namespace tam_platform {

RunPolicy& CurrentPolicy() {
    return aSwitches.aPolicy;
}

uid_t WhatIfUser() {
    return aSwitches.bWhatIf ? aSwitches.nWhatIfUser : geteuid();
}

uint64_t PolicyGeneration() {
    return aSwitches.nGeneration;
}

uint64_t RunNumber() {
    return aSwitches.nRunNumber;
}

int CaseSensitiveOverride() {
    return aSwitches.nCaseOverride;
}

}  // namespace tam_platform
