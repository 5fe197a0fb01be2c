// SPDX-License-Identifier: Apache-2.0
// ChangeListener: what the runtime changes on disk, told to whoever listens.
//
// FileCopier, Config, DirEntry::MakeDir and FileStat::SetReadOnlyFlag report
// through one process-wide listener, when one is set (SetChangeListener, one
// of the run's switches in run_switches.h), and so does the storage library
// for the files it creates; without one nothing extra happens. The runtime
// calls it on the thread that made the change; a listener must not throw.
//
// Enough is told to take a change back: before a file is replaced the
// listener may keep it (OnFileReplacing), and what it kept is named again
// with the change that replaced it.
//
// A copy's events, in this order (FileCopier; a journal depends on it):
//   OnSourceIdentified       the source has been looked at; nothing is made yet
//   IsAlreadyPlaced          skip mode only: true ends the copy with
//                            OnFileSkipped("already placed")
//   OnFilePlacing(t, temp)   a named temporary, before it is created
//   WantsCopyData            a copy into a file without a name, before data moves
//   OnCopyData, OnCopyProgress  while the data moves; progress ends with the
//                            whole size
//   -- Prepare ends here, Place begins (Execute does both) --
//   OnCopyReady              the copy is finished where it stands, still
//                            unplaced: who it is (device and inode go with
//                            it into place; with the copy workers, told
//                            with the batch's intents, before the data)
//   OnFilePlacing(t, "")     an unnamed copy, just before it gets the target's
//                            name; where a file stands there, instead
//   OnFileReplacing          the old file is kept, first, and then
//   OnFilePlacing(t, temp)   the intent, before the copy takes a temporary
//                            name beside it and is renamed over the old one;
//                            a named temporary, told before it was made, has
//                            OnFileReplacing alone here, before the rename
//   OnCopyPlaced             the copy as it stands in place (every copy placed)
//   OnFileCopied             the copy stands at the target
// So the intent a journal records names what stood at the target and where
// it was kept, or is followed by OnFileReplacing for that very target. After
// each OnFilePlacing the copier asks IsPlacingRecorded: a placement whose
// intent was not recorded is not made.
// A source that is not there or is no regular file is told as
// OnFileSkipped, and nothing else. A copy that fails at any step ends with
// OnFileNotCopied (so does, in a privileged run, a source that lies outside
// the source installation: EACCES, with nothing else told), after
// OnCopyProgress(0, bytes) once it had made progress; the old target is as
// it was. With the copy workers (copy_queue.h) a copy's events from
// OnFileReplacing on come in a batch's order instead: OnCopyReady,
// OnFileReplacing, then OnCopyPlacing(t, temp or ""), before the copy is
// handed on to be placed (a listed file the workers opened themselves is
// told OnSourceIdentified, and all of this, once its data has moved); the
// rest once its result is collected. A copier tells an intent as
// OnCopyPlacing where it has just looked at the target, and the listener
// hears OnFilePlacing from it unless it takes the look. After a stop request a copy not yet made is
// dropped without OnFileNotCopied; one already prepared is still placed. In what-if mode a copy
// tells OnSourceIdentified, IsAlreadyPlaced and, at Place, OnCopyProgress of the whole size and
// OnFileCopied: nothing is placed, nothing kept.
#ifndef TAM_PLATFORM_CHANGE_LISTENER_H
#define TAM_PLATFORM_CHANGE_LISTENER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/dir_entry.h"
#include "platform/export.h"
#include "platform/run_switches.h"

// Who a copy's source is: enough to tell whether it changed since a copy
// was made of it. The change time counts: a file rewritten in place with
// its size and modification time set back (a restore from a backup, rsync
// -a) has another one, which nothing can set back.
struct SourceIdentity {
    uint64_t nDevice = 0;
    uint64_t nInode = 0;
    uint64_t nSize = 0;
    int64_t nMTimeSec = 0;
    int64_t nMTimeNsec = 0;
    int64_t nCTimeSec = 0;
    int64_t nCTimeNsec = 0;
};

// What a file is on disk right after it was written, in the same terms
// (see ChangeListener::OnCopyPlaced).
struct WrittenIdentity : SourceIdentity {};

class TAM_PLATFORM_API ChangeListener {
public:
    virtual ~ChangeListener();

    // Bytes of the running copy that have reached the target so far, out of
    // the source's size. Called as a copy proceeds; the last call, made once
    // when all is copied, has the whole size (0 of 0 for an empty file).
    virtual void OnCopyProgress(uint64_t nBytesDone, uint64_t nBytesTotal);
    // Something stands at rPath and is about to be replaced, by a copy or by
    // a profile's new text; it is still there as it was, content and mode.
    // The listener may keep it (a hard link, say) and returns where, or an
    // empty string when it kept nothing. The replacement may still fail;
    // then no report of it follows.
    virtual std::string OnFileReplacing(const std::string& rPath);
    // A copy is complete: rTarget now holds rSource's content. bReplaced when
    // a file stood at rTarget before; rKept is where OnFileReplacing kept
    // that file, empty when it was not kept.
    virtual void OnFileCopied(const std::string& rSource, const std::string& rTarget,
                              uint64_t nBytes, bool bReplaced, const std::string& rKept);
    // A file that did not exist was written whole and has appeared at rPath
    // (a new storage file).
    virtual void OnFileCreated(const std::string& rPath, uint64_t nBytes);
    // A directory that did not exist was created.
    virtual void OnDirectoryCreated(const std::string& rPath);
    // The permission bits of the file at rPath went from nOldMode to nNewMode
    // (the read-only flag was set or cleared).
    virtual void OnFileModeChanged(const std::string& rPath, uint32_t nOldMode, uint32_t nNewMode);
    // A profile's new text has been saved at rFile (where a profile that is
    // a symbolic link points). bReplaced when the profile existed; rKept as
    // for OnFileCopied. One OnProfileEntryWritten per entry follows.
    virtual void OnProfileSaved(const std::string& rFile, bool bReplaced, const std::string& rKept);
    // A profile entry was written and saved; rOld is empty when the entry
    // did not exist before. rFile is the profile as it was named.
    virtual void OnProfileEntryWritten(const std::string& rFile, const std::string& rGroup,
                                       const std::string& rKey,
                                       const std::optional<std::string>& rOld,
                                       const std::string& rNew);

    // What follows tells the listener what did not happen, and what is about
    // to happen, so that a host can say whether a run was complete and a
    // journal can name every file a killed run may have left behind.

    // Calculate mode: a file the task added to its byte count, with its true
    // size (the count itself is 32-bit and wraps; this one does not). Told
    // once per counted file, never for the walk's other size look-ups.
    virtual void OnFileCounted(const std::string& rPath, uint64_t nBytes);
    // A file that existed as a regular file could not be placed at rTarget:
    // nError is the errno of the step that failed; the old target, if any,
    // is as it was.
    virtual void OnFileNotCopied(const std::string& rSource, const std::string& rTarget,
                                 uint64_t nBytes, int nError);
    // A placement not made on purpose or for want of a source: the source
    // does not exist, or the target already has what a task never
    // overwrites. rReason is a short text for people ("no source file",
    // "the target has one"). Not a failure.
    virtual void OnFileSkipped(const std::string& rSource, const std::string& rTarget,
                               const std::string& rReason);
    // Something that exists and that a task was to read or follow was
    // not transferred: rPath could not be read (a profile, a view file, the
    // views list, a directory of a walk), is not of the kind the task reads
    // (a FIFO where a profile should stand), or is a link the run does not
    // follow. What would have come of it at rTarget is left out; rTarget
    // is rPath itself for a file of the target that cannot be read, and is
    // therefore not rewritten. nError is the errno of the step that failed,
    // 0 when no system call did (a file of another kind, a link refused);
    // rReason says why in words. Told by the tasks: in execute mode, and by
    // the views task's discovery once, in the mode that runs it first. A
    // file that is not there is no such failure and is not told.
    virtual void OnNotTransferred(const std::string& rPath, const std::string& rTarget, int nError,
                                  const std::string& rReason);
    // A directory could not be made; nError is the errno.
    virtual void OnDirectoryNotCreated(const std::string& rPath, int nError);
    // A directory told by OnDirectoryCreating was there when it was to be
    // made: someone else made it in between. This run did not make it, so
    // it is not the run's to take back. Not a failure.
    virtual void OnDirectoryFound(const std::string& rPath);
    // A profile's new text could not be saved at rFile; its entries of this
    // save did not change. nError is the errno.
    virtual void OnProfileNotSaved(const std::string& rFile, int nError);
    // A file that is written whole (a new storage file) could not be made.
    virtual void OnFileNotCreated(const std::string& rPath, int nError);
    // A complete new file is about to be put at rTarget (a copy, a profile's
    // new text, a storage file). rTemporary is the named temporary file it
    // stands in now, empty when it has no name yet (then a kill leaves
    // nothing behind but, at most, the file in place). Told before the
    // file gets its place, so that a record of it outlives any kill. A new
    // storage file is told once, earlier: before its temporary is created,
    // since it is built there over many writes.
    virtual void OnFilePlacing(const std::string& rTarget, const std::string& rTemporary);
    // Asked right after OnFilePlacing and OnDirectoryCreating: whether the
    // listener recorded that intent. False (its journal could not be
    // written, say): the placement is not made (ECANCELED, as after a stop
    // request), so that nothing stands in the target that the record does
    // not name. The default answers true.
    virtual bool IsPlacingRecorded(const std::string& rTarget);
    // The file at rPath is about to be removed (an old address book file
    // that has no counterpart in the source). As for OnFileReplacing, the
    // listener may keep it and returns where.
    virtual std::string OnFileRemoving(const std::string& rPath);
    // The file at rPath was removed; rKept as returned by OnFileRemoving.
    virtual void OnFileRemoved(const std::string& rPath, const std::string& rKept);

    // A copy's source was opened: who it is, told before the copy is made
    // (and before OnFilePlacing), so that a journal can record it with the
    // copy and a later run can tell whether it changed since.
    virtual void OnSourceIdentified(const std::string& rSource, const std::string& rTarget,
                                    const SourceIdentity& rIdentity);
    // A directory is about to be made at rPath (told just before, so that a
    // record of it outlives any kill); OnDirectoryCreated,
    // OnDirectoryNotCreated or OnDirectoryFound follows. Not told in what-if mode.
    virtual void OnDirectoryCreating(const std::string& rPath);
    // The permission bits of the file at rPath are about to go from nOldMode
    // to nNewMode (told just before, so that a record of it outlives any
    // kill); OnFileModeChanged follows once they have. Not told in what-if
    // mode.
    virtual void OnFileModeChanging(const std::string& rPath, uint32_t nOldMode, uint32_t nNewMode);
    // Skip mode only (see run_policy.h): whether rTarget still holds what an
    // earlier run placed there from rSource, which is rIdentity now. True:
    // the copy is not made and is told as OnFileSkipped ("already placed").
    // The default answers false.
    virtual bool IsAlreadyPlaced(const std::string& rSource, const std::string& rTarget,
                                 const SourceIdentity& rIdentity);
    // Skip mode only: whether the entry rKey of rGroup in the profile rFile
    // (named as OnProfileEntryWritten names it) still holds what an earlier
    // run wrote there, rCurrent being its value now. True: the entry is not
    // written again, so that a run that goes on after an incomplete one does
    // not merge the same paths into a list twice. The default answers false.
    virtual bool IsAlreadyWritten(const std::string& rFile, const std::string& rGroup,
                                  const std::string& rKey, const std::string& rCurrent);

    // A listener that notes what each copy holds (a digest, say) may have
    // the bytes as the copier writes them, rather than read the copy back,
    // at its own cost: the data then goes through the copier's own buffer
    // instead of the kernel's copy, which on a file system that shares
    // extents (btrfs, XFS) means a full second copy of the data. Asked once
    // per copy into a file without a name, before its data moves; the
    // default answers false, and tammig answers false. When true,
    // OnCopyData tells every piece written, in order from the start (with
    // pData null, nBytes of zeros: a hole the copy keeps). A copy that is
    // not placed ends with OnFileNotCopied (or nothing, after a stop), and
    // what was told of it is void.
    //
    // OnCopyPlaced tells every copy that stands at rTarget what it is on
    // disk (its identity and the change time its placing left), looked at
    // through the descriptor that wrote it or, after the rename over an old
    // file, by its name in the held directory; right before OnFileCopied.
    // A listener needs no look of its own by path.
    virtual bool WantsCopyData(const std::string& rTarget);
    virtual void OnCopyData(const std::string& rTarget, const void* pData, size_t nBytes);
    virtual void OnCopyPlaced(const std::string& rTarget, const WrittenIdentity& rIdentity);
    // The file a copy for rTarget is made in stands ready, not yet in
    // place, and its placement's intent follows (a named temporary's intent
    // came before it was made): who that file is. Linked or renamed into
    // place it keeps its device and inode, and once finished it has the
    // source's size and modification time, so a journal that records it
    // with the intent can later tell the copy in place from a file that
    // stood there, even when the run was cut before the outcome. A copy
    // made on the calling thread is finished here; one the copy workers
    // make (CopyQueue) is told as its batch's intents are, before its data
    // moves.
    virtual void OnCopyReady(const std::string& rTarget, const WrittenIdentity& rIdentity);
    // A copy's intent, told instead of OnFilePlacing(rTarget, rTemporary)
    // with what the copier saw at rTarget right before it: bPresent when
    // something stood there (rStood, as lstat saw it: a link as a link),
    // nothing when the place was empty. A journal records that, rather
    // than look at the target again. The default tells OnFilePlacing.
    virtual void OnCopyPlacing(const std::string& rTarget, const std::string& rTemporary,
                               bool bPresent, const WrittenIdentity& rStood);

    // The copy workers (CopyQueue, copy_queue.h): a batch of copies is about
    // to be handed to them. Between OnCopyBatch and OnCopyBatchReady the
    // listener hears, for each copy of the batch, OnFileReplacing (where a
    // file stands at its target) and OnFilePlacing, and nothing else; no
    // copy of the batch is placed before OnCopyBatchReady returns. A journal
    // may hold the intents it hears and write them in one write there.
    // False: they could not be recorded; the batch is dropped, with nothing
    // more told of its copies (what was kept for them is the listener's to
    // let go), and no later copy is handed on.
    virtual void OnCopyBatch();
    virtual bool OnCopyBatchReady();
};

// Who the file at rFile is now (links followed), as FileCopier tells a
// copy's source (OnSourceIdentified): for a task that asks IsAlreadyPlaced
// itself, before it decides where a copy goes. False when it cannot be
// looked at.
TAM_PLATFORM_API bool IdentifySource(const DirEntry& rFile, SourceIdentity& rIdentity);

#endif
