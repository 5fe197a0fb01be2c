// SPDX-License-Identifier: Apache-2.0
// FileCopier: copies the content of one file onto another.
//
// The copy is written into a file without a name in the target's directory
// (or, where the file system cannot make one, a named temporary file beside
// the target) and put in place only when it is complete, replacing the old
// target in one step; so a failed copy (unreadable source, full disk,
// missing directory) leaves the old target as it was and no partial file; a
// read-only target is replaced like any other. The copy keeps the source's
// modification time and permission bits, whatever the umask, not its owner;
// a source is copied as long as it was when it was opened. A target that is
// a symbolic link is replaced by the copy, never written through. The data
// moves by copy_file_range, or by read and write where the kernel cannot
// copy between the two files. A source with holes (fewer blocks than its
// size) keeps them: only its data is copied, and the copy takes no room
// for what reads as zeros. Entries of a directory held open by a listing
// are opened relative to it (see Dir); a path whose text holds a NUL names
// nothing.
//
// The source is opened without blocking and must be a regular file (a link
// to one is followed): a FIFO, a device or a directory is not read at all.
//
// Two phases: Prepare makes the complete copy, invisible at the target;
// Place puts it there, or Discard drops it. Execute does both at once. So a
// set of files that belong together is copied whole first and then placed
// one right after the other, or not at all: a copy that fails to be made
// leaves every old file of the set as it was.
//
// What the listener (see ChangeListener) hears of a copy, and in which
// order, is the journal's contract; change_listener.h writes it down. So a
// kill at any instant leaves nothing in the target the listener was not
// told of first.
//
// Once a stop is requested (see stop_request.h), Prepare and Execute refuse
// quietly (ECANCELED, nothing told), and a copy under way is not placed. A
// copy already prepared is still placed by Place, so that a set is placed
// whole.
#ifndef TAM_PLATFORM_FILE_COPIER_H
#define TAM_PLATFORM_FILE_COPIER_H

#include <cstdint>
#include <memory>

#include "platform/dir_entry.h"
#include "platform/export.h"

namespace tam_platform {
struct CopyJob;
}

class TAM_PLATFORM_API FileCopier {
public:
    FileCopier(const DirEntry& rSource, const DirEntry& rTarget);
    // A copy prepared and neither placed nor discarded is discarded quietly.
    ~FileCopier();
    FileCopier(FileCopier&&) noexcept;
    FileCopier& operator=(FileCopier&&) noexcept;

    // Copies; 0 on success, otherwise the errno of the step that failed.
    // The source must be a regular file (or a link to one); the target's
    // directory must exist.
    FSysError Execute(FSysAction nActions = 0);

    // Makes the complete copy beside the target without placing it; 0 on
    // success, then IsPrepared() is true until Place or Discard. On failure
    // nothing is left and the failure is told as Execute tells it.
    FSysError Prepare();
    // Puts the prepared copy at the target (replacing what stands there);
    // 0 on success. A failure is told as OnFileNotCopied and leaves the old
    // target; without a prepared copy, EINVAL and nothing is told.
    FSysError Place();
    // Drops the prepared copy; nothing is left of it. With nReason (an
    // errno, e.g. ECANCELED when another file of a set failed) the copy is
    // told as OnFileNotCopied; with 0 nothing is told.
    void Discard(FSysError nReason = 0);
    bool IsPrepared() const { return pPrepared != nullptr; }
    // The size of the prepared copy (0 without one).
    uint64_t PreparedBytes() const;

private:
    friend class CopyQueue;
    struct Prepared;
    FSysError DoPrepare(bool bHoldDir, tam_platform::CopyJob* pJob = nullptr);
    // The copy workers' preparation (CopyQueue): as Prepare up to the
    // copy's file, made but not written; what is left is rJob's. Told as
    // Prepare tells, up to OnSourceIdentified (and a skip or failure).
    FSysError PrepareJob(tam_platform::CopyJob& rJob);
    // Whether the copy can be started by a worker itself (an early job:
    // a listed regular file in a held directory, a target directory that
    // can be held); if so rJob holds what the worker needs, and nothing
    // was told but, in skip mode, OnSourceIdentified of the source as it
    // stands now. In skip mode rJob.bPlacedAlready when the target still
    // holds an earlier run's copy of it: nothing is made, and the skip is
    // the caller's to tell. False: nothing was done (or told).
    bool PrepareEarlyJob(tam_platform::CopyJob& rJob);

    DirEntry aSource;
    DirEntry aTarget;
    std::unique_ptr<Prepared> pPrepared;
};

#endif
