// SPDX-License-Identifier: Apache-2.0
// ConfigDoc: the parsed text of one profile file, as Config reads and
// changes it (see config.h for the text form and the rules of saving).
//
// The file's bytes stay in one buffer; each line is a small record of
// offsets into it, so that reading a file costs no allocation per line. A
// line that is changed or inserted gets its text in a second buffer. Lines
// are linked in file order by index, so an index stays valid for the
// document's life. The lines between two group lines share one record until
// their group is selected. Internal to the runtime library; not
// thread-safe (one thread works on a document at a time).
#ifndef TAM_PLATFORM_PROFILE_CONFIG_DOC_H
#define TAM_PLATFORM_PROFILE_CONFIG_DOC_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/export.h"
#include "platform/read_failure.h"
#include "platform/string.h"

namespace tam_platform {

// What tells one state of a file from another without reading it.
struct FileIdentity {
    bool bExists = false;
    dev_t nDev = 0;
    ino_t nIno = 0;
    off_t nSize = 0;
    timespec aMTime{}, aCTime{};
    static FileIdentity Of(const std::string& rPath);
    bool operator==(const FileIdentity& r) const;
};

class ConfigDoc {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The key lines of one group, in file order, and the line a new key of
    // the group goes after (kNone when the group has no section yet).
    struct Selection {
        std::vector<uint32_t> aKeys;
        std::vector<uint32_t> aHashes;  // of each key's name, ignoring case
        uint32_t nInsertAfter = kNone;
        // For a big group, made when first searched: the first position in
        // aKeys of each hash.
        std::unordered_map<uint32_t, uint32_t> aFirst;
        bool bIndexed = false;
    };

    // Reads the file named rFileName. A missing file gives an empty
    // document; one that exists but cannot be read (or is 4 GiB or more)
    // gives an empty document that is never saved.
    explicit ConfigDoc(const String& rFileName);
    ConfigDoc(const ConfigDoc&) = delete;
    ConfigDoc& operator=(const ConfigDoc&) = delete;

    const String& FileName() const { return aFileName; }
    // The file as it was when it was read or last saved.
    const FileIdentity& Identity() const { return aIdentity; }
    bool IsModified() const { return bModified; }
    bool IsUnreadable() const { return bUnreadable; }
    // Why the file could not be read; no failure when it was read or is
    // not there.
    const ReadFailure& GetReadFailure() const { return aReadFailure; }
    // A file that was there and read, and has not been saved since (for
    // real or in what-if mode): the document holds what the file holds.
    bool IsPlainRead() const { return bExisted && !bUnreadable && !bSaved && !bModified; }
    // Makes the lines what a fresh read of the document's text would give
    // (the next Config of a session sees what it would read from the saved
    // file); changes stay pending.
    void Reread();

    void Select(std::string_view aGroup, Selection& rSel);
    bool HasGroup(std::string_view aGroup) const;
    // The first line of the key in the selection, or kNone.
    uint32_t Find(Selection& rSel, std::string_view aKey) const;
    std::string_view Name(uint32_t nLine) const;
    std::string_view Value(uint32_t nLine) const;

    // The caller has checked that key, value and group read back as such.
    void WriteKey(Selection& rSel, std::string_view aGroup, std::string_view aKey,
                  std::string_view aValue);
    bool DeleteKey(Selection& rSel, std::string_view aGroup, std::string_view aKey);

    // Writes the changes (temporary file, sync, rename) and tells the
    // listener; true when there was nothing to save or the file was
    // written. On failure the file and the changes stay as they were, and
    // the listener hears OnProfileNotSaved; after a stop request nothing is
    // written and nothing told. The temporary's name is told first
    // (OnFilePlacing). Under a privileged run's policy a profile in the
    // target that is a symbolic link is not written (ELOOP), and a new one
    // gets the target owner.
    bool Save();

private:
    // Unparsed: a line that may be an entry; Run: whole lines not split yet.
    enum class Kind : uint8_t { Other, Group, Key, Unparsed, Run };
    struct Line {
        size_t nStart = 0;  // in pText, or in aExtra when bExtra
        uint32_t nLen = 0;  // without the LF; a CR before it is counted
        uint32_t nPrev = kNone, nNext = kNone;
        uint32_t nName = 0, nNameLen = 0;  // from nStart: group or key name, as spelt
        uint32_t nValue = 0;               // from nStart: key lines' value, up to a final CR
        Kind eKind = Kind::Other;
        bool bExtra = false;
        bool bCR = false;
    };
    struct Change {
        std::string aGroup, aKey;
        std::optional<std::string> aOld;
        std::string aNew;
    };

    // Frees a text buffer: mapped pages when nMapped is set, else delete[].
    struct TextRelease {
        size_t nMapped;
        void operator()(char* p) const;
    };
    using TextBuffer = std::unique_ptr<char[], TextRelease>;
    static TextBuffer NewText(size_t nSize);

    void Load();
    void RenewLineEnd();
    std::string_view Original() const;
    size_t LineEnd(size_t nFrom) const;
    static Line Run(size_t nBegin, size_t nEnd);
    uint32_t Append(const Line& rLine);
    void Classify(Line& r) const;
    void SplitRun(uint32_t nRun);
    uint32_t LastLine();
    std::string_view Text(const Line& r) const;
    void Parse(Line& r) const;
    void SetText(uint32_t nLine, std::string_view aText);
    uint32_t InsertLine(uint32_t nAfter, std::string_view aText);
    void Unlink(uint32_t nLine);
    void Record(std::string_view aGroup, std::string_view aKey, std::optional<std::string> aOld,
                std::string_view aNew);
    // The document's text as the pieces it is made of, in order, and their
    // length together: runs of the text read, changed lines, line ends.
    size_t Pieces(std::vector<std::string_view>& rOut) const;
    bool Replace(const std::vector<std::string_view>& rText, size_t nSize, const std::string& rPath,
                 bool& rOld, std::string& rKept, int& rErr);

    String aFileName;
    // The file's text as read or as last saved: nText bytes.
    TextBuffer pText;
    size_t nText = 0;
    std::string aExtra;  // changed and inserted lines
    std::vector<Line> aLines;
    uint32_t nHead = kNone, nTail = kNone;
    std::vector<uint32_t> aGroupLines;  // in file order
    FileIdentity aIdentity;
    bool bExisted = false;
    bool bTrailingNewline = false;
    bool bCRLF = false;
    bool bUnreadable = false;
    ReadFailure aReadFailure;
    bool bModified = false;
    // Saved since it was read: the file holds the lines, no longer the text
    // that was read (which the lines still point into).
    bool bSaved = false;
    // Entries written since the last save, one per key, for the listener.
    std::vector<Change> aChanges;
    std::unordered_map<std::string, size_t> aChangeIndex;
};

// How many profile files have been read since the process started; for the
// tests that check that a file is read once.
TAM_PLATFORM_API uint64_t ConfigLoadCount();

}  // namespace tam_platform

#endif
