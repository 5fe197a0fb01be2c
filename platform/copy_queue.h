// SPDX-License-Identifier: Apache-2.0
// CopyQueue: a task's copies, placed by the runtime's copy workers where
// the host asked for them (SetCopyWorkers in run_switches.h), else one by
// one on the calling thread by FileCopier::Execute, exactly as without a
// queue.
//
// The workers are the one deliberate extension of the rule that the
// runtime runs on the host's thread alone: they exist only for a host that
// asked, only while a queue lives (a task makes one inside its Execute, and
// its end waits for every copy and joins them), and they block every
// signal. The walk, every listener call and every decision stay on the
// calling thread:
//
//  - A listed regular file in a held directory (where files without a
//    name can be made) is handed to a worker at once, with
//    the source's directory and name and the target's directory: the
//    worker opens the source (in a privileged run without following a
//    link, the directory judged by the calling thread), makes the copy's
//    file without a name and moves the data, and posts it back; nothing is
//    told yet. The calling thread then tells OnSourceIdentified of the file
//    the data came from (so an intent never names another source than the
//    one the copy holds), looks at what stands in the target's place, and
//    gathers the copy into a batch of intents (below); the worker then
//    sets owner, mode and times and places it. A copy the worker could not
//    make so (the source no regular file any more, gone, a link; any
//    error; a stop), or whose target holds a directory or a link it may
//    not replace, is made on the calling thread by FileCopier::Execute when
//    its turn to be told comes, as a run without workers makes it.
//  - In skip mode the calling thread first looks at such a file by its
//    name (no link followed) and tells OnSourceIdentified of what it saw:
//    where the target still holds an earlier run's copy of it, nothing is
//    made, and OnFileSkipped ("already placed") is told in its turn, after
//    the outcomes of the copies asked for before it. Otherwise the worker
//    goes on as above, and the file it opened is told again.
//  - Any other copy is prepared on the calling thread (the source opened
//    and told as OnSourceIdentified, skip mode asked, the target's
//    directory held and what stands in the target's place looked at, the
//    copy's file without a name made) and gathered into a batch. Two
//    copies to one target are made one after the other, in the order they
//    were asked for.
//  - A batch is handed on as one: the listener hears OnCopyBatch, then for
//    each copy OnCopyReady, OnFileReplacing where a file stands at its
//    target (the last look the old file gets before it is replaced: the
//    listener keeps it there) and OnCopyPlacing (the intent, with that
//    look), then OnCopyBatchReady, where a journal writes the batch's
//    intents in one write. Only then does a worker place (or, for a copy
//    prepared here, start) the copies; false from OnCopyBatchReady (the intents are not on
//    record) drops the batch, with nothing more told of it, and every later
//    copy is refused, quietly, as after a stop request.
//  - A worker gets descriptors and names only: it opens a listed source by
//    its name, moves the data (copy_file_range), sets owner, mode and
//    times, places the copy whole
//    (or not at all) and posts the result back. It looks at the stop
//    request between chunks; a copy stopped is not placed.
//  - The outcomes are told as they are collected, on the calling thread, at
//    each Copy() and at Drain(): OnCopyProgress of the whole size,
//    OnCopyPlaced and OnFileCopied, or OnCopyProgress(0, size) and
//    OnFileNotCopied; then the copy's own callback hears its errno.
//  - A full disk or quota (ENOSPC, EDQUOT) from a worker stops the handing
//    on: the copies under way are collected, and every later copy is made
//    on the calling thread, each failing or fitting as it would in a run
//    without workers.
//
// At most 8 copies a worker are prepared or under way at once, so a kill
// may find that many intents without an outcome. What-if mode, and a host
// that asked for fewer than two workers, never start a thread.
#ifndef TAM_PLATFORM_COPY_QUEUE_H
#define TAM_PLATFORM_COPY_QUEUE_H

#include <functional>
#include <memory>

#include "platform/dir_entry.h"
#include "platform/export.h"

class TAM_PLATFORM_API CopyQueue {
public:
    // The outcome of one copy: 0, or the errno FileCopier::Execute gives.
    using Done = std::function<void(FSysError)>;

    CopyQueue();
    // Waits for every copy (Drain) and ends the workers.
    ~CopyQueue();
    CopyQueue(const CopyQueue&) = delete;
    CopyQueue& operator=(const CopyQueue&) = delete;

    // Copies rSource onto rTarget as FileCopier::Execute does; fDone, when
    // given, hears the outcome on the calling thread, at once or later
    // (while a later Copy, Settle or Drain runs).
    void Copy(const DirEntry& rSource, const DirEntry& rTarget, Done fDone = {});
    // Waits for the copies to rTarget asked for so far.
    void Settle(const DirEntry& rTarget);
    // Waits for every copy asked for so far; the workers stay for more.
    void Drain();
    // Whether copies go to workers (the host asked for two or more).
    bool HasWorkers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};

#endif
