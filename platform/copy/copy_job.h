// SPDX-License-Identifier: Apache-2.0
// CopyJob: one copy as the copy workers make it (CopyQueue,
// platform/copy_queue.h). An early one (a listed file): a worker opens the
// source by its name in the held directory and moves the data into a file
// without a name; the calling thread tells who the source is, looks at the
// target and tells the intent; a worker places it. Any other: the calling
// thread prepares it in FileCopier (the source opened and told, the
// target's directory held, what stands there looked at, the copy's file
// without a name made), tells the listener of its intent and hands it on;
// a worker moves the data, sets owner, mode and times and places it. The
// calling thread tells the outcome. A worker sees descriptors, names and
// numbers only, never a runtime object or the listener.
#ifndef TAM_PLATFORM_COPY_COPY_JOB_H
#define TAM_PLATFORM_COPY_COPY_JOB_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/change_listener.h"
#include "platform/dir_entry.h"

namespace tam_platform {

// A directory descriptor of the copier's own, closed with the last copy
// that needs it, on whichever thread that ends.
struct HeldDirFd {
    int n = -1;
    explicit HeldDirFd(int nFd) : n(nFd) {}
    HeldDirFd(const HeldDirFd&) = delete;
    HeldDirFd& operator=(const HeldDirFd&) = delete;
    ~HeldDirFd();
};

struct CopyJob {
    // For the calling thread: who to tell, and what.
    std::string aSource, aTarget;  // as the task named them
    std::string aTempPath;         // the temporary as told (OnFilePlacing), empty for none
    std::string aKept;             // where the replaced file was kept
    // For the worker.
    int nIn = -1;   // the source, open for reading
    int nOut = -1;  // the copy without a name; -1: a named one, made by the worker
    std::shared_ptr<HeldDirFd> pDir;
    std::string aName;  // the target's name in pDir
    std::string aTemp;  // the temporary's name in pDir; empty: the copy is linked at aName
    bool bNamed = false;
    bool bReplaced = false;  // a file stood at the target when the copy was prepared
    struct stat aOld {};     // that file, as it was looked at
    // A copy the worker starts itself: it opens the source by its name in
    // a held directory and moves the data into a file without a name
    // (RunCopyJobData); the calling thread then looks at the target and
    // tells the intent, with who the source and the copy are; then the
    // worker places it (RunCopyJob).
    bool bEarly = false;
    std::shared_ptr<HeldDirFd> pFromDir;
    std::string aFromName;
    int nOpenAs = 0;         // see OpenAs in file_copier.cpp
    bool bDataDone = false;  // the data has moved
    bool bRedo = false;      // could not be made so: the calling thread copies it itself
    struct stat aReady {};   // the copy's file once its data moved
    bool bGuarded = false;   // the copy gets nUid, nGid (the run's policy)
    uid_t nUid = 0;
    gid_t nGid = 0;
    struct stat aSt {};  // the source's status
    // Skip mode: the target still holds an earlier run's copy of this very
    // source. Nothing is made; the skip is told in its turn.
    bool bPlacedAlready = false;
    // The outcome.
    bool bDispatch = false;  // prepared: to be handed on
    bool bSerial = false;    // to be copied by FileCopier::Execute instead
    FSysError nErr = FSYS_ERR_OK;
    uint64_t nBytes = 0;
    struct stat aMade {};  // the copy as placed
    bool bMade = false;

    CopyJob() = default;
    CopyJob(const CopyJob&) = delete;
    CopyJob& operator=(const CopyJob&) = delete;
    ~CopyJob();  // closes what is still open
    // Closes what is still open and lets the directory go: the copy is not
    // made this way.
    void Release();
};

// The worker's part: data, owner, mode, times, the place. No listener is
// told anything; a stop request is looked at between chunks, and a copy
// stopped is not placed.
void RunCopyJob(CopyJob& rJob) noexcept;
// The first part of an early copy (bEarly): the source opened, looked at
// and its data moved into a new file without a name. Nothing is told and
// nothing named; bRedo when any of it failed (all of it is let go then).
void RunCopyJobData(CopyJob& rJob) noexcept;

// Lets go of the directory the last copies handed on shared (the queue is
// done with them).
void ForgetSharedDirs();

// The copy's identity as ChangeListener::OnCopyPlaced tells it.
WrittenIdentity WrittenOf(const struct stat& rSt);

}  // namespace tam_platform

#endif
