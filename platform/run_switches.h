// SPDX-License-Identifier: Apache-2.0
// The run's switches: every process-wide setting of the runtime library, in
// one list.
//
// The runtime has no configuration of its own; what a host may choose, it
// chooses here, and nowhere else. Every switch is set on the host's thread
// before a run, and stays as it is while the run goes on: a run is in
// progress while a RunInstallations scope lives (the plug-in makes one for
// each ExecuteCalc and each Execute), and while it is, every setter below
// refuses, returns false and changes nothing, as an embedded database
// refuses to be reconfigured once it is in use. A setter that is not refused
// returns true. RequestStop alone is taken at any moment, from any thread
// and from a signal handler.
//
//  switch                 setter                      set by, when
//  ---------------------  --------------------------  --------------------------
//  change listener        SetChangeListener           the host, before the run
//  run installations      SetRunInstallations,        the plug-in's task list,
//                         ClearRunInstallations,      for each run (the scope);
//                         RunInstallations (scope)    tests
//  privileged run         SetPrivilegedRun            a host run as root, before
//                                                     it drops root
//  what-if mode           SetWhatIfMode, RunModes     the host, for a dry run
//  skip-placed mode       SetSkipPlacedMode, RunModes the host, for a rerun
//  read-only target mount SetReadOnlyTargetMount      the host that mounted it
//  case sensitivity       SetCaseSensitiveOverride    tests; a host that knows
//  copy workers           SetCopyWorkers              a host that asks for them
//  stop request           RequestStop (any time),     the host's signal handler;
//                         ClearStopRequest            the host, before a run
//
// What each changes, and where that is done, is told with each below. The
// switches' state lives in platform/run/run_switches.cpp; the runtime's own
// code reads what the readers here do not show through run/run_state.h.
#ifndef TAM_PLATFORM_RUN_SWITCHES_H
#define TAM_PLATFORM_RUN_SWITCHES_H

#include <string>

#include "platform/export.h"

class ChangeListener;

// True while a RunInstallations scope lives: the switches are fixed.
TAM_PLATFORM_API bool IsRunInProgress();

// Registers the runtime's rules with the storage library: the hooks by
// which a stop request, what-if mode and a privileged run's policy hold for
// the storage files it creates (run/store_hooks.cpp). Once per process;
// later calls do nothing. Every run starts it (RunInstallations), and so do
// the setters of the listener, of the installations, of the privileged run
// and of what-if mode, and ClearStopRequest, so that a host or a test that
// uses the runtime without the plug-in has the rules as soon as it sets one
// of them.
TAM_PLATFORM_API void StartRuntime() noexcept;

// Registers the runtime's rules with the storage library (the hooks by
// which a stop request, what-if mode and a privileged run's policy hold for
// the storage files it creates, see run/store_hooks.h). Once per process;
// later calls do nothing. Every run starts it (RunInstallations), and so do
// the setters of the listener, of what-if mode, of the installations and of
// the privileged run, so a host or test that uses the runtime without the
// plug-in has the rules as soon as one of them is on.
TAM_PLATFORM_API void StartRuntime() noexcept;

// The change listener (change_listener.h): who hears of every change the
// runtime makes on disk; null, the start value, for none. It stays the
// caller's. Heard from copy/file_copier.cpp, profile/config.cpp and
// config_doc.cpp, fs/dir_entry.cpp and file_stat.cpp, run/placement.cpp
// and run/store_hooks.cpp (the storage library's files).
TAM_PLATFORM_API bool SetChangeListener(ChangeListener* pListener);
TAM_PLATFORM_API ChangeListener* GetChangeListener();

// The run's installations (absolute or relative to the working directory;
// empty: none), and from them, now, the privilege and the target owner of
// the run (run_policy.h). Read by run/placement.cpp, which decides from them
// what is guarded, and through it by every writer.
TAM_PLATFORM_API bool SetRunInstallations(const std::string& rSource, const std::string& rTarget);
// Forgets the installations: nothing is guarded any more.
TAM_PLATFORM_API bool ClearRunInstallations();

// The privileged-run flag. A host that runs as root and becomes the target
// owner before the plug-in runs says so first: then every run whose
// installations are set afterwards is a privileged run, with the rules of
// run_policy.h, although the process can no longer change owners. A process
// that may change owners when the installations are set (effective uid 0,
// or the CAP_CHOWN capability) runs a privileged run without saying so.
// Saying true is refused (false) where the process cannot change owners
// now: only what held privilege can hand it on. Off by default.
TAM_PLATFORM_API bool SetPrivilegedRun(bool bOn);
// True while installations are set and the run is privileged: the process
// could change owners when they were set, or the host said so before.
TAM_PLATFORM_API bool IsPrivilegedRun();

// What-if mode. While it is on, FileCopier (copy/file_copier.cpp), Config
// saves (profile/config_doc.cpp), DirEntry::MakeDir and DirEntry::Kill
// (fs/dir_entry.cpp, run/placement.cpp), FileStat::SetReadOnlyFlag
// (fs/file_stat.cpp) and the storage library's creates (run/store_hooks.cpp)
// change nothing on disk; each tells the listener what it would do, with
// the events a real run tells (a copy: one OnCopyProgress of the whole size
// and OnFileCopied; a save: OnProfileSaved and its entries; and so on),
// except OnFilePlacing and OnFileReplacing, since nothing is placed and
// nothing needs keeping. What would not work is told as it would fail: a
// missing or unreadable source, a directory that cannot be written (checked
// with the process's rights), a link the policy refuses. What the run would
// have made (files with their sizes and modes, directories, mode changes,
// removals) is kept in an overlay (run/what_if.cpp) that the run's later
// checks see: DirEntry::Exists, FileStat, FileStat::GetReadOnlyFlag,
// MakeDir and MakeShortName, so later steps choose as a real run would. The
// storage library builds its new files in a directory of the mode's own
// below $TMPDIR. A listener asks IsWhatIfMode() to tell the two kinds of
// run apart. Switching the mode on or off forgets the overlay; asking for
// the state it is in already changes nothing.
TAM_PLATFORM_API bool SetWhatIfMode(bool bOn);
TAM_PLATFORM_API bool IsWhatIfMode();

// Skip mode. While it is on, FileCopier asks the listener, before it copies
// a file, whether the target still holds what an earlier run placed there
// from this unchanged source (ChangeListener::IsAlreadyPlaced); when it
// does, nothing is copied and the copy is told as OnFileSkipped with the
// reason "already placed". Config::WriteKey (profile/config.cpp) likewise
// asks whether an entry still holds what an earlier run wrote there
// (ChangeListener::IsAlreadyWritten) and then leaves it. Off, no listener
// is asked.
TAM_PLATFORM_API bool SetSkipPlacedMode(bool bOn);
TAM_PLATFORM_API bool IsSkipPlacedMode();

// A host may mount the target read-only for a what-if run, in a mount
// namespace of its own, so that a write the mode missed fails instead of
// landing. It says so here: then MayWriteInto (run/run_policy.cpp), the
// check of whether a real run could write somewhere, looks through that
// mount, answering a read-only file system by the permission bits, owner
// and groups, as a writable one would (access control lists aside).
TAM_PLATFORM_API bool SetReadOnlyTargetMount(bool bOn);
TAM_PLATFORM_API bool IsReadOnlyTargetMount();

// Forces the answer of DirEntry::IsCaseSensitive (fs/dir_entry.cpp): 1
// sensitive, 0 not, -1 detect (the start value); any other value is
// refused. Nothing else sets it, the environment included: a setting there
// would reach every host that inherits it and change the name of every
// copied file.
TAM_PLATFORM_API bool SetCaseSensitiveOverride(int nOverride);

// The copy workers: how many threads may place a run's copies beside the
// host's thread (CopyQueue, copy_queue.h: the copy task's and the views
// task's copies). 0 and 1, the start value 0 included, mean none: every
// copy is made on the calling thread. More than kMaxCopyWorkers is refused.
// A host that does not ask keeps a runtime that starts no thread; what-if
// mode starts none either.
inline constexpr unsigned kMaxCopyWorkers = 64;
TAM_PLATFORM_API bool SetCopyWorkers(unsigned nWorkers);
TAM_PLATFORM_API unsigned GetCopyWorkers();

// The stop request (stop_request.h): once it is made, every further change
// the runtime is asked to make is refused, quietly. RequestStop is never
// refused and is safe to call from a signal handler. ClearStopRequest
// forgets the request, for a process that runs more than one migration.
TAM_PLATFORM_API void RequestStop() noexcept;
TAM_PLATFORM_API bool IsStopRequested() noexcept;
TAM_PLATFORM_API bool ClearStopRequest() noexcept;

// Sets the installations for the life of the object and restores the
// previous ones afterwards (a run inside a run keeps the outer one's). While
// any such scope lives a run is in progress, and the switches are fixed.
class TAM_PLATFORM_API RunInstallations {
public:
    RunInstallations(const std::string& rSource, const std::string& rTarget);
    ~RunInstallations();
    RunInstallations(const RunInstallations&) = delete;
    RunInstallations& operator=(const RunInstallations&) = delete;

private:
    bool bOuter;
};

// Switches what-if mode and skip mode on for the life of the object and off
// again at its end, however the scope is left. A mode that is on already is
// left on, and left to whoever switched it on; a mode not asked for is left
// as it is. Made in mid-run it changes nothing (IsOn() is false). Should it
// end in mid-run, its modes end with the run: the modes of a run never
// change while it goes on.
class TAM_PLATFORM_API RunModes {
public:
    struct Modes {
        bool bWhatIf = false;
        bool bSkipPlaced = false;
    };
    explicit RunModes(Modes aModes);
    ~RunModes();
    RunModes(const RunModes&) = delete;
    RunModes& operator=(const RunModes&) = delete;

    // Whether the modes asked for are on (false: refused in mid-run).
    bool IsOn() const { return bOn; }

private:
    bool bOn = false;
    bool bEndsWhatIf = false;
    bool bEndsSkipPlaced = false;
};

#endif
