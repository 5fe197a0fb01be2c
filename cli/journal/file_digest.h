// What a journal notes of a file it saw written, to tell later whether the
// file is still as it was left: its content's SHA-256, and its identity on
// disk.
#ifndef TAMMIG_CLI_JOURNAL_FILE_DIGEST_H
#define TAMMIG_CLI_JOURNAL_FILE_DIGEST_H

#include <string>

#include "platform/change_listener.h"

namespace tammig {

// The SHA-256 of the regular file at path (symbolic links not followed),
// as 64 lower-case hex digits; empty when it is no regular file or cannot
// be read.
std::string FileDigest(const std::string& path);

// Device, inode, size and the modification and status change times of the
// entry at path (not followed), as one text; empty when nothing is there.
// Every write, replacement, change of mode or link changes it, and nothing
// can set it back, so an equal identity means an untouched file. An unequal
// one proves nothing: a copied or moved file has another.
std::string FileIdentity(const std::string& path);

// True when the entry at path is still what a journal noted of it: the
// same identity, or else a regular file of the same content (a file moved,
// copied back or touched since). False for nothing there.
bool StillAsWritten(const std::string& path, const std::string& digest,
                    const std::string& identity);

// A copy's source as the runtime identified it when it opened it: device,
// inode, size and modification time, as one text. Equal texts at two times
// mean a source that was not written in between.
std::string SourceIdentityText(const SourceIdentity& identity);

}  // namespace tammig

#endif
