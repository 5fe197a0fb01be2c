// SPDX-License-Identifier: Apache-2.0
// What a journal notes of a file it saw written, to tell later whether the
// file is still as it was left: a digest of its content, and its identity on
// disk.
#ifndef TAMMIG_CLI_JOURNAL_FILE_DIGEST_H
#define TAMMIG_CLI_JOURNAL_FILE_DIGEST_H

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/change_listener.h"

namespace tammig {

// The kinds of content digest a journal may hold. A digest only has to tell
// a changed file from an untouched one, not resist someone who forges a
// file to match: new journals note XXH3-128, a fraction of SHA-256's cost;
// journals written before keep their SHA-256 and are checked with it.
enum class DigestKind {
    kXxh128,  // XXH3-128, 32 lower-case hex digits (as xxh128sum prints it)
    kSha256,  // SHA-256, 64 lower-case hex digits
};

// The digest of the regular file at path (symbolic links not followed);
// empty when it is no regular file or cannot be read.
std::string FileDigest(const std::string& path, DigestKind kind);
// The same of the file open at fd, read from where it stands.
std::string FileDigestOf(int fd, DigestKind kind);

// What a journal notes of a file just written: the new kind of digest
// and the identity, both of the one file opened once (so they cannot
// describe two different files). Either is empty as above. Faster than the
// two calls when the files come directory by directory, as a migration
// writes them: the last directory is held open and the file looked up in
// it. Not for use on several threads at once.
struct WrittenFile {
    std::string digest;    // DigestKind::kXxh128
    std::string identity;  // as FileIdentity
};
WrittenFile LookAtWritten(const std::string& path);

// The digest a journal notes of a file, made of its bytes in order as
// they are written, with its identity once it stands in its place: the
// same texts as LookAtWritten gives for the file read back.
class CopyDigest {
public:
    CopyDigest();
    ~CopyDigest();
    CopyDigest(CopyDigest&& other) noexcept;
    CopyDigest& operator=(CopyDigest&& other) noexcept;
    CopyDigest(const CopyDigest&) = delete;
    CopyDigest& operator=(const CopyDigest&) = delete;

    // Starts again, for another file.
    void Reset();
    // The next bytes; data null: bytes zeros.
    void Add(const void* data, size_t bytes);
    void Placed(const WrittenIdentity& identity);
    // The digest and identity; empty texts when the state could not be made
    // or the file was not placed.
    WrittenFile Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The identity text of a file as the runtime told it once placed
// (ChangeListener::OnCopyPlaced): the same text as FileIdentity gives.
std::string WrittenIdentityText(const WrittenIdentity& identity);

// True when the regular file open for reading at copy (read from where its
// offset stands, and left open) holds, byte for byte, what the file at
// source holds, and source is still who source_identity
// (SourceIdentityText) says it was when it was copied: then a copy noted
// without a digest is still what the copy made of it, whatever its identity
// says.
bool SameAsUnchangedSource(int copy, const std::string& source, const std::string& source_identity);

// Device, inode, size and the modification and status change times of the
// entry at path (not followed), as one text; empty when nothing is there.
// Every write, replacement, change of mode or link changes it, and nothing
// can set it back, so an equal identity means an untouched file. An unequal
// one proves nothing: a copied or moved file has another.
std::string FileIdentity(const std::string& path);
// The same of a status already taken.
std::string FileIdentityOf(const struct stat& st);
// Whether two identities name the same file, written since or not: the
// same device and inode. The run never writes into a file in place; it
// puts a new one in its place, so a file that has them still is the one
// that stood there.
bool SameFile(const std::string& identity, const std::string& other);

// The FileIdentity text of what the runtime told of a file it wrote.
std::string WrittenIdentityText(const WrittenIdentity& identity);
// Whether the entry whose status is st is a copy's own file, made is its
// WrittenIdentityText as told before the copy's intent (the copy's data may
// have come after it): the same device and inode, and the size and
// modification time of the source, source_identity, which a finished copy
// takes. A copy is put in place only once it is finished, so such a file is
// that copy, not written since. False for no regular file.
bool IsReadyCopy(const struct stat& st, const std::string& made,
                 const std::string& source_identity);

// True when the entry at path is still what a journal noted of it: the
// same identity, or else a regular file of the same content by a digest of
// kind (a file moved, copied back or touched since). False for nothing
// there.
bool StillAsWritten(const std::string& path, DigestKind kind, const std::string& digest,
                    const std::string& identity);

// A copy's source as the runtime identified it when it opened it: device,
// inode, size, and the modification and change times, as one text (a
// journal before version 3 holds no change time: its texts never equal
// today's, so its copies are made again). Equal texts at two times mean a
// source that was not written in between.
std::string SourceIdentityText(const SourceIdentity& identity);

// The numbers of an identity: those of st, which FileIdentityOf() writes as
// text; and those an identity text holds, when it is in the one form the
// texts above are written in (so that equal numbers mean equal texts);
// nullopt for any other text, such as an older journal's.
SourceIdentity IdentityOf(const struct stat& st);
std::optional<SourceIdentity> ParseIdentityText(std::string_view text);
// Whether two identities are equal in every number.
bool SameIdentity(const SourceIdentity& a, const SourceIdentity& b);

}  // namespace tammig

#endif
