// SPDX-License-Identifier: Apache-2.0
// The journal's format, for its writer and its readers alike: the mark and
// the versions of its first line, the names of the kinds of change, and
// the forms its values take on disk (texts that need not be UTF-8, paths
// relative to the installation, permission bits in octal).
//
// Every line is one flat JSON object, its members sorted by name as
// nlohmann::json's dump() sorts them, the form every journal has had.
#ifndef TAMMIG_CLI_JOURNAL_JOURNAL_FORMAT_H
#define TAMMIG_CLI_JOURNAL_JOURNAL_FORMAT_H

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/journal/change.h"

namespace tammig {

// True for a profile key whose value must never be shown: "MailPassword"
// and every key that contains "Password", in any letter case.
bool IsSecretKey(std::string_view key);

// Names and values as a journal keeps them: a JSON string when the text
// is UTF-8, else {"hex": "..."}, so that they come back to the byte.
nlohmann::json JournalText(std::string_view text);
// The text a JournalText() value holds; throws std::runtime_error for a
// value of another form.
std::string FromJournalText(const nlohmann::json& value);

namespace journal_format {

// The names of the members of a journal's lines, in the order of their
// names, which is the order every line writes them in. A new member is
// named here, written by AppendJournalLine in its place among the others,
// and read by the reader's FromFields, which both of its readers share.
namespace field {
// A change's line.
inline constexpr char kBytes[] = "bytes";
inline constexpr char kChange[] = "change";  // the kind of change, KindName()
inline constexpr char kExisted[] = "existed";
inline constexpr char kForJournal[] = "for_journal";
inline constexpr char kGroup[] = "group";
inline constexpr char kHidden[] = "hidden";
inline constexpr char kIdentity[] = "identity";
inline constexpr char kKept[] = "kept";
inline constexpr char kKey[] = "key";
inline constexpr char kNumber[] = "n";
inline constexpr char kNew[] = "new";
inline constexpr char kOld[] = "old";
inline constexpr char kPath[] = "path";
inline constexpr char kReplaced[] = "replaced";
inline constexpr char kSave[] = "save";
inline constexpr char kSha256[] = "sha256";  // the digest of journals before XXH3-128
inline constexpr char kSource[] = "source";
inline constexpr char kSourceIdentity[] = "source_identity";
inline constexpr char kStood[] = "stood";
inline constexpr char kTemporary[] = "temporary";
inline constexpr char kXxh128[] = "xxh128";
// The first line's own, beside the run's description.
inline constexpr char kJournal[] = "journal";  // kJournalMark
inline constexpr char kVersion[] = "version";
// The last line's; and undo's lines, one for each change taken back, and
// one before each file it puts back from the kept files.
inline constexpr char kEnd[] = "end";
inline constexpr char kUndone[] = "undone";
inline constexpr char kRestoring[] = "restoring";
}  // namespace field

inline constexpr const char* kJournalMark = "tammig migration journal";
// Version 2 added the sources' identities; version 3 what stood at the path
// of each intent, and the change time in the sources' identities; version
// 4 the source of a copy's intent and the copy's own file (a tammig that
// reads version 3 would take that source for a temporary). Journals of
// versions 1 to 3 still undo.
inline constexpr int kJournalVersion = 4;
inline constexpr int kOldestJournalVersion = 1;

// File names and profile values need not be UTF-8, and undo needs them to
// the byte: text that is not UTF-8 is kept as {"hex": "..."}.
void AppendText(std::string& out, std::string_view s);
void AppendOptionalText(std::string& out, const std::optional<std::string>& s);
std::optional<std::string> OptionalText(const nlohmann::json& record, const char* field);

// A path as the journal names it: relative to base when inside it.
std::string_view Relative(const std::string& base, const std::string& path);
// The path a journal's name stands for.
std::string Resolve(const std::string& base, const std::string& path);

// Permission bits from their text, ModeText()'s four octal digits (throws
// std::invalid_argument for a text that is none).
uint32_t ModeFrom(const std::string& text);

// The name of a kind of change in the member "change", and the kind a name
// stands for.
const char* KindName(ChangeKind kind);
std::optional<ChangeKind> KindNamed(std::string_view name);

// Calls visit with each whole line of text and whether it was the last one,
// cut short without its line break.
void ForEachLine(std::string_view text,
                 const std::function<void(std::string_view, bool cut_short)>& visit);

// For the lines written once a run (its first and last) and by undo.
std::string Line(const nlohmann::json& j);

}  // namespace journal_format

}  // namespace tammig

#endif
