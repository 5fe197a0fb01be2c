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
// that exists but cannot be read is never rewritten. A save is told to the
// ChangeListener: the old file is offered to it just before it is replaced,
// then the save and each entry written are reported.
#ifndef TAM_PLATFORM_CONFIG_H
#define TAM_PLATFORM_CONFIG_H

#include <cstdint>
#include <memory>

#include "platform/export.h"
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

    // Saves the changes now; true when there was nothing to save or the file
    // was written.
    bool Flush();

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};

#endif
