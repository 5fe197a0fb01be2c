// SPDX-License-Identifier: Apache-2.0
// A change to a target installation as tammig records it: what the
// journal writes, the journal's readers give back, and the report's spool
// keeps for the report.
#ifndef TAMMIG_CLI_JOURNAL_CHANGE_H
#define TAMMIG_CLI_JOURNAL_CHANGE_H

#include <cstdint>
#include <optional>
#include <string>

#include "cli/journal/file_digest.h"

namespace tammig {

enum class ChangeKind {
    kCopy,         // a file copied into place
    kCreate,       // a new file written whole (a storage file)
    kDirectory,    // a directory created
    kMode,         // a file's permission bits changed
    kProfileSave,  // a profile's new text saved
    kEntry,        // a profile entry written, by the save before it
    kPlacing,      // a file about to be put in place: its intent, before the outcome
    kNotPlaced,    // the outcome of an intent whose file could not be placed
    kRemove,       // a file removed
    kMaking,       // a directory about to be made: its intent, before the outcome
};

// One change. Paths are absolute in memory.
struct Change {
    ChangeKind kind = ChangeKind::kCopy;
    uint64_t number = 0;    // 1, 2, ... in the order of the run; Add() sets it
    std::string path;       // the file, directory or profile (an entry's: as named)
    std::string source;     // kCopy: the file copied; kPlacing: the temporary it stands in
    std::string from;       // kPlacing of a copy: the file copied; empty otherwise
    uint64_t bytes = 0;     // kCopy, kCreate
    bool replaced = false;  // kCopy, kProfileSave, kPlacing: a file stood at path before
    // kCopy, kProfileSave, kPlacing, kRemove: where that file was kept; empty: not kept
    std::string kept;
    // kPlacing: the identity (FileIdentity) of what stood at path when the
    // intent was recorded, after it was kept; empty when nothing stood
    // there; absent in journals from before it was recorded.
    std::optional<std::string> stood;
    // Read back: the member whose path is not one of the target's (absolute,
    // or with an empty, "." or ".." component); empty when each path is.
    std::string refused;
    std::string digest;  // kCopy, kCreate, kProfileSave: FileDigest of what was written
    DigestKind digest_kind = DigestKind::kXxh128;  // which digest that is
    // kCopy, kCreate, kProfileSave: the same, its FileIdentity right after;
    // kPlacing of a copy: the FileIdentity of the file the copy is made in,
    // before it was put in place (its device and inode stay with it there)
    std::string identity;
    std::string source_identity;  // kCopy, kPlacing of a copy: the source's SourceIdentity then
    uint32_t old_mode = 0, new_mode = 0;  // kMode
    std::string group, key;               // kEntry
    bool existed = false;                 // kEntry: the entry had a value before
    bool hidden = false;                  // kEntry: a secret key
    // kEntry: the values; for a hidden key only when read back with the
    // journal's secrets. old_value is absent when !existed.
    std::optional<std::string> old_value, new_value;
    uint64_t save = 0;         // kEntry: the number of the kProfileSave that wrote it
    bool for_journal = false;  // kDirectory: made by tammig to hold the journal
};

struct FileChange {
    std::string source;  // empty for a file that was written rather than copied
    std::string target;
    uint64_t bytes = 0;
    bool replaced = false;  // a file stood at target before
};

struct ProfileChange {
    std::string file;
    std::string group;
    std::string key;
    bool existed = false;  // the entry had a value before ("changed"), or not ("set")
    bool hidden = false;   // a secret key: both values are left out
    std::optional<std::string> old_value;  // absent when !existed or hidden
    std::optional<std::string> new_value;  // absent when hidden
};

}  // namespace tammig

#endif
