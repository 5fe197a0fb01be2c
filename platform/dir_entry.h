// SPDX-License-Identifier: Apache-2.0
// DirEntry: a path in the file system, and the operations on it.
//
// The text is kept normalised: "." components and repeated "/" are dropped
// and ".." removes the component before it (lexically; at the root it is
// dropped). Levels, ancestors and equality therefore always compare whole
// components, and a path spelled with ".." never passes for one inside a
// directory it is not inside. Path styles 0, 9 and 11 share the POSIX text
// form here.
//
//   "/a/./b//c/"  =>  "/a/b/c"      Level 4 (the root counts as a level)
//   "/a/../../b"  =>  "/b"          Level 2
//   "a/../../b"   =>  "../b"        relative, Level 2
//   ""            =>  "."           relative, Level 0
#ifndef TAM_PLATFORM_DIR_ENTRY_H
#define TAM_PLATFORM_DIR_ENTRY_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/export.h"
#include "platform/string.h"

enum FSysPathStyle : uint16_t {
    FSYS_STYLE_HOST = 0,      // the host's native form
    FSYS_STYLE_PORTABLE = 9,  // file names formed by MakeShortName
    FSYS_STYLE_STORED = 11,   // paths stored in views lists
};

enum DirEntryFlag : uint16_t {
    FSYS_FLAG_NORMAL = 0,
    FSYS_FLAG_ABSROOT = 2,  // "/"
    FSYS_FLAG_CURRENT = 3,  // "."
};

// Kinds of directory entries; Dir takes a mask of them.
using DirEntryKind = uint16_t;
inline constexpr DirEntryKind FSYS_KIND_NONE = 0;
inline constexpr DirEntryKind FSYS_KIND_FILE = 1;
inline constexpr DirEntryKind FSYS_KIND_DIR = 2;
inline constexpr DirEntryKind FSYS_KIND_ALL = FSYS_KIND_FILE | FSYS_KIND_DIR;
// A symbolic link to a directory: listed only when asked for by name (it is
// not part of FSYS_KIND_ALL), for a walk that decides itself where it goes.
inline constexpr DirEntryKind FSYS_KIND_DIRLINK = 4;
// Whatever else stands in a directory: a device, a FIFO, a socket, or a
// symbolic link that cannot be followed for another reason than that
// nothing is where it leads (a loop, a directory that may not be
// searched). Listed only when asked for by name, for a walk that tells what
// it leaves out; never copied.
inline constexpr DirEntryKind FSYS_KIND_OTHER = 8;

using FSysAccess = uint16_t;
using FSysAction = uint16_t;
// 0 is success; otherwise the errno of the failed system call.
using FSysError = uint32_t;
inline constexpr FSysError FSYS_ERR_OK = 0;

// MakeShortName tries at most this many names: rName itself, then
// "name_2.ext" up to "name_<FSYS_SHORTNAME_MAX_TRIES>.ext".
inline constexpr uint32_t FSYS_SHORTNAME_MAX_TRIES = 10000;

class TAM_PLATFORM_API DirEntry {
public:
    explicit DirEntry(DirEntryFlag eFlag = FSYS_FLAG_CURRENT);
    explicit DirEntry(const String& rPath, FSysPathStyle eStyle = FSYS_STYLE_HOST);
    explicit DirEntry(std::string_view aPath);
    // A literal alone would fit both constructors above.
    explicit DirEntry(const char* pPath);

    // Appends a relative path. Appending never leaves the left-hand path:
    // an absolute right-hand side is appended as if it were relative, and a
    // ".." that would climb above the left-hand path is dropped, as at the
    // root ("/t" += "../../etc" is "/t/etc"; "/t" += "a/../b" is "/t/b").
    // Paths that come from scripts and profiles thus stay inside the
    // installation they are joined to.
    DirEntry& operator+=(const DirEntry& rRelative);
    DirEntry operator+(const DirEntry& rRelative) const;

    // Makes a relative path absolute against the working directory.
    bool ToAbs();
    bool IsAbs() const { return !aPath.empty() && aPath[0] == '/'; }

    // The full text, without a trailing delimiter unless bWithDelimiter;
    // cut short at nMaxChars.
    String GetFull(FSysPathStyle eStyle = FSYS_STYLE_HOST, bool bWithDelimiter = false,
                   uint16_t nMaxChars = STRING_LEN) const;
    const std::string& Text() const { return aPath; }

    DirEntry GetPath() const { return (*this)[1]; }
    // The last component; empty for the root and for ".".
    String GetName(FSysPathStyle eStyle = FSYS_STYLE_HOST) const;
    std::string_view Name() const;
    // Removes the last component and returns it; the root and "." have
    // none and stay as they are.
    String CutName(FSysPathStyle eStyle = FSYS_STYLE_HOST);

    // Components, the root counting as one for an absolute path.
    uint16_t Level() const;
    // The nLevel-th ancestor, 0 being the entry itself. Above the root is
    // the root; above a relative path's first component is ".", and above
    // that "..", "../.." and so on, so an ancestor is always a directory
    // that holds the entry.
    DirEntry operator[](uint16_t nLevel) const;

    friend bool operator==(const DirEntry& a, const DirEntry& b) { return a.aPath == b.aPath; }

    // Whether something exists at the path (symbolic links followed).
    bool Exists(FSysAccess nAccess = 1) const;
    // Creates the directory and every missing ancestor. True when the
    // directory exists afterwards. Each one made is told to the listener,
    // and the one that could not be made; after a stop request nothing is
    // made; in what-if mode nothing is made but all is told, as it would
    // be (see run_policy.h for that and for privileged runs).
    bool MakeDir(bool bSloppy = false) const;
    // Deletes a file (or an empty directory); 0 on success. After a stop
    // request nothing is deleted (ECANCELED); in what-if mode the deletion
    // is only noted for the run's later checks; under a privileged run's
    // policy nothing in the target is reached through a link.
    FSysError Kill(FSysAction nActions = 0) const;

    // Whether names in the entry's directory (the entry itself, or the
    // nearest ancestor that is a directory) are told apart by case. Found
    // by looking a present name up with its case swapped; for a directory
    // held open by a listing, on ext4, f2fs and tmpfs by its case-folding
    // flag, and on btrfs, which never folds, without asking.
    bool IsCaseSensitive(FSysPathStyle eStyle = FSYS_STYLE_HOST) const;
    // SetCaseSensitiveOverride (run_switches.h) forces the answer.

    // *this names an existing directory: turns it into an entry for a name
    // in it that nothing uses, derived from rName: "name.ext" itself, then
    // "name_2.ext", "name_3.ext", ... (the stem shortened by whole UTF-8
    // characters to keep the name within NAME_MAX). Nothing is created.
    // False, *this unchanged, when rName is not a plain file name, *this is
    // no directory, or FSYS_SHORTNAME_MAX_TRIES names are all taken. The
    // kind, delimiter and style arguments make no difference here.
    bool MakeShortName(const String& rName, DirEntryKind eKind = FSYS_KIND_NONE,
                       bool bUseDelimiter = true, FSysPathStyle eStyle = FSYS_STYLE_PORTABLE);
    // The nth name MakeShortName tries for the plain file name aName, n
    // from 1 (aName itself) to FSYS_SHORTNAME_MAX_TRIES: for one who must
    // look at the taken names on the way.
    static std::string ShortNameCandidate(std::string_view aName, uint32_t n);

    // True for a name that can stand as one directory entry: not empty, not
    // "." or "..", without "/" or NUL, and at most NAME_MAX bytes.
    static bool IsPlainFileName(std::string_view aName);

private:
    friend class Dir;
    // rDir with a name appended that a listing gave: nothing to normalise.
    static DirEntry Child(const DirEntry& rDir, std::string_view aListedName);

    std::string aPath;  // normalised; "." for the empty relative path
};

#endif
