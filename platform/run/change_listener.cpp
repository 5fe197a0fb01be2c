// SPDX-License-Identifier: Apache-2.0
#include "platform/change_listener.h"

#include "platform/sys_calls.h"

// Gives each callback a default, so that a listener overrides only those it needs. Events are
// dropped, and the yes-or-no questions get fixed answers: a placing counts as recorded, a batch as
// ready, nothing as already placed or written, and copy data is not wanted. One default passes its
// call on to another callback. Separately, a file's stat result is turned into an identity that
// can be compared later.
ChangeListener::~ChangeListener() = default;
void ChangeListener::OnCopyProgress(uint64_t, uint64_t) {}
std::string ChangeListener::OnFileReplacing(const std::string&) {
    return std::string();
}
void ChangeListener::OnFileCopied(const std::string&, const std::string&, uint64_t, bool,
                                  const std::string&) {}
void ChangeListener::OnFileCreated(const std::string&, uint64_t) {}
// In what-if mode MakeDirs calls this for a directory it only noted in the overlay, with no
// OnDirectoryCreating before it.
void ChangeListener::OnDirectoryCreated(const std::string&) {}
void ChangeListener::OnFileModeChanged(const std::string&, uint32_t, uint32_t) {}
void ChangeListener::OnProfileSaved(const std::string&, bool, const std::string&) {}
void ChangeListener::OnProfileEntryWritten(const std::string&, const std::string&,
                                           const std::string&, const std::optional<std::string>&,
                                           const std::string&) {}
void ChangeListener::OnFileCounted(const std::string&, uint64_t) {}
void ChangeListener::OnFileNotCopied(const std::string&, const std::string&, uint64_t, int) {}
void ChangeListener::OnFileSkipped(const std::string&, const std::string&, const std::string&) {}
void ChangeListener::OnNotTransferred(const std::string&, const std::string&, int,
                                      const std::string&) {}
// May come without an OnDirectoryCreating first, as when a plain file already holds the name
// (ENOTDIR).
void ChangeListener::OnDirectoryNotCreated(const std::string&, int) {}
void ChangeListener::OnDirectoryFound(const std::string&) {}
void ChangeListener::OnProfileNotSaved(const std::string&, int) {}
void ChangeListener::OnFileNotCreated(const std::string&, int) {}
void ChangeListener::OnFilePlacing(const std::string&, const std::string&) {}
// MakeDirs asks this right after OnDirectoryCreating and gives up with ECANCELED on false, so a
// default of false would keep every missing directory from being made.
bool ChangeListener::IsPlacingRecorded(const std::string&) {
    return true;
}
std::string ChangeListener::OnFileRemoving(const std::string&) {
    return std::string();
}
void ChangeListener::OnFileRemoved(const std::string&, const std::string&) {}
void ChangeListener::OnDirectoryCreating(const std::string&) {}
void ChangeListener::OnFileModeChanging(const std::string&, uint32_t, uint32_t) {}
void ChangeListener::OnSourceIdentified(const std::string&, const std::string&,
                                        const SourceIdentity&) {}
bool ChangeListener::IsAlreadyPlaced(const std::string&, const std::string&,
                                     const SourceIdentity&) {
    return false;
}
bool ChangeListener::IsAlreadyWritten(const std::string&, const std::string&, const std::string&,
                                      const std::string&) {
    return false;
}

bool ChangeListener::WantsCopyData(const std::string&) {
    return false;
}
void ChangeListener::OnCopyData(const std::string&, const void*, size_t) {}
void ChangeListener::OnCopyPlaced(const std::string&, const WrittenIdentity&) {}
void ChangeListener::OnCopyReady(const std::string&, const WrittenIdentity&) {}
// A listener that overrides only OnFilePlacing still hears of these placings; one that overrides
// this as well must call OnFilePlacing itself if it wants both.
void ChangeListener::OnCopyPlacing(const std::string& rTarget, const std::string& rTemporary, bool,
                                   const WrittenIdentity&) {
    OnFilePlacing(rTarget, rTemporary);
}
void ChangeListener::OnCopyBatch() {}
bool ChangeListener::OnCopyBatchReady() {
    return true;
}

bool IdentifySource(const DirEntry& rFile, SourceIdentity& rIdentity) {
    struct stat aSt {};
    // Returns before any field is written: on failure rIdentity keeps what the caller had in it.
    if (tam::os::stat(rFile.Text().c_str(), &aSt) != 0) return false;
    rIdentity.nDevice = static_cast<uint64_t>(aSt.st_dev);
    // Inode numbers are unique only within one file system, hence the device beside it.
    rIdentity.nInode = static_cast<uint64_t>(aSt.st_ino);
    rIdentity.nSize = static_cast<uint64_t>(aSt.st_size);
    rIdentity.nMTimeSec = static_cast<int64_t>(aSt.st_mtim.tv_sec);
    // Two writes within the same second can differ here alone.
    rIdentity.nMTimeNsec = static_cast<int64_t>(aSt.st_mtim.tv_nsec);
    // A program can set the modification time back, but doing so moves the change time: a file
    // rewritten at equal size with its old mtime restored still differs here.
    rIdentity.nCTimeSec = static_cast<int64_t>(aSt.st_ctim.tv_sec);
    rIdentity.nCTimeNsec = static_cast<int64_t>(aSt.st_ctim.tv_nsec);
    return true;
}
