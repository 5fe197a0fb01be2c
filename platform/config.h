// SPDX-License-Identifier: Apache-2.0
// Config: a profile file of named groups of Key=Value entries.
//
// The text form: "[Group]" lines open a group; "Key=Value" lines are its
// entries. The key ends at the first "=", without the blanks and tabs around
// it; the value is every byte after the "=" up to the line end (a CR before
// the LF is dropped). Lines whose first non-blank character is ";" or "#"
// are comments. Group and key names match ignoring ASCII case; the spelling
// in the file is kept. A group written more than once in a file is read as
// one, in file order; of two equal keys the first counts.
//
// The file is read once, when the Config is made. Changes are kept in memory
// and saved by Flush() or the destructor, which rewrite the file only when
// its text changed: the new text goes into a temporary file beside it, is
// synced, and is renamed over the old one, so a crash or a full disk leaves
// the old file whole. Every line that was not changed is written back byte
// for byte, line ends (LF or CRLF) included; new lines take the file's line
// end. A new key goes after the last key of its group, a new group at the
// end of the file. A new file is created readable by its owner only (it may
// hold a mail password), with any missing parent directories; an existing
// file keeps its mode and, where the process may keep it, its owner. A
// profile that is a symbolic link is written where the link points. A file
// that exists but cannot be read (or is 4 GiB or more, or is no regular
// file: a FIFO is opened without blocking and refused) is never rewritten.
// No save throws; one that runs out of memory fails as any other.
// A save is told to the ChangeListener: the old file is offered to it just
// before it is replaced, then the save and each entry written are reported.
//
// While a Config::Session lives on the thread, Configs share what they read
// and save once, at the session's end (see Session below). Outside a
// session every Config reads and saves on its own, as described above.
#ifndef TAM_PLATFORM_CONFIG_H
#define TAM_PLATFORM_CONFIG_H

#include <cstdint>
#include <memory>

#include "platform/export.h"
#include "platform/read_failure.h"
#include "platform/string.h"

class TAM_PLATFORM_API Config {
public:
    explicit Config(const String& rFileName);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    const String& GetFileName() const;

    // Selects the group that the key operations work on.
    void SetGroup(const String& rGroup);
    const String& GetGroup() const;
    bool HasGroup(const String& rGroup) const;

    // The entries of the selected group, in file order.
    uint16_t GetKeyCount() const;
    String GetKeyName(uint16_t nKey) const;
    String ReadKey(uint16_t nKey) const;
    // The value of a key of the selected group; rDefault (empty) when the
    // file, the group or the key is missing.
    String ReadKey(const String& rKey) const;
    String ReadKey(const String& rKey, const String& rDefault) const;

    // Creates or replaces an entry of the selected group, creating the group
    // when missing. Refused (false) for a key that is empty, has blanks around
    // it or holds "=", a line break or starts like a group or a comment, for
    // a value with a line break, and for a group name that is empty or holds
    // "]" or a line break: they would change the file's structure.
    bool WriteKey(const String& rKey, const String& rValue);
    // Removes an entry of the selected group; false when there was none.
    bool DeleteKey(const String& rKey);

    // Why the file could not be read when the Config was made: no failure
    // when it was read or does not exist. A file that failed is never
    // rewritten (its changes are lost, and the save is told as failed).
    const ReadFailure& GetReadFailure() const;

    // Saves the changes now; true when there was nothing to save or the file
    // was written. Inside a session it saves the shared document at once,
    // with what earlier Configs of the session wrote to it, so that its
    // answer is the save's own.
    bool Flush();

    // While a Session lives, the Configs made on its thread on one file
    // (found by its resolved path) work on one document: the file is read
    // when the first of them is made, and again only when its identity
    // (device, inode, size, modification and change times) differs and the
    // document has no unsaved changes. A Config's destructor does not save
    // (unless the Config outlives the session); the end of the outermost of
    // nested sessions saves every changed document once, as a Config would,
    // with the listener told once, each entry from its first old value. A
    // failed save leaves the old file and cannot be reported: the changes
    // are lost, as with a destructor.
    // A Config made while another Config on the same file lives reads the
    // file and saves it on its own, after the pending changes of the file
    // were saved, so that it sees what it would see without a session; and
    // the runtime's copier and DirEntry::Kill save pending changes before
    // they replace or delete a profile no Config holds open.
    // Per thread, because the documents are not locked: a Config of another
    // thread is not part of the session and reads and saves on its own. A
    // Session must end on the thread that began it.
    class TAM_PLATFORM_API Session {
    public:
        Session();
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};

#endif
