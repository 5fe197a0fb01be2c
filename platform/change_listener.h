// ChangeListener: what the runtime changes on disk, told to whoever listens.
//
// FileCopier, Config and DirEntry::MakeDir report through one process-wide
// listener, when one is set; without one nothing extra happens. The runtime
// calls it on the thread that made the change; a listener must not throw.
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
    // A copy is complete: rTarget now holds rSource's content. bReplaced when
    // a file stood at rTarget before.
    virtual void OnFileCopied(const std::string& rSource, const std::string& rTarget,
                              uint64_t nBytes, bool bReplaced);
    // A directory that did not exist was created.
    virtual void OnDirectoryCreated(const std::string& rPath);
    // A profile entry was written and saved; rOld is empty when the entry
    // did not exist before.
    virtual void OnProfileEntryWritten(const std::string& rFile, const std::string& rGroup,
                                       const std::string& rKey,
                                       const std::optional<std::string>& rOld,
                                       const std::string& rNew);
};

// Sets the process-wide listener (null: none); it stays the caller's.
TAM_PLATFORM_API void SetChangeListener(ChangeListener* pListener);
TAM_PLATFORM_API ChangeListener* GetChangeListener();

#endif
