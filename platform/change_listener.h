// ChangeListener: what the runtime changes on disk, told to whoever listens.
//
// FileCopier, Config, DirEntry::MakeDir and FileStat::SetReadOnlyFlag report
// through one process-wide listener, when one is set, and so does the
// storage library for the files it creates; without one nothing extra
// happens. The runtime calls it on the thread that made the change; a
// listener must not throw.
//
// Enough is told to take a change back: before a file is replaced the
// listener may keep it (OnFileReplacing), and what it kept is named again
// with the change that replaced it.
#ifndef TAM_PLATFORM_CHANGE_LISTENER_H
#define TAM_PLATFORM_CHANGE_LISTENER_H

#include <cstdint>
#include <optional>
#include <string>

#include "platform/export.h"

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
};

// Sets the process-wide listener (null: none); it stays the caller's.
TAM_PLATFORM_API void SetChangeListener(ChangeListener* pListener);
TAM_PLATFORM_API ChangeListener* GetChangeListener();

#endif
