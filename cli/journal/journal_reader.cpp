// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/journal_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cli/core/held_root.h"
#include "cli/journal/journal_format.h"
#include "cli/journal/secrets_file.h"
#include "cli/text/flat_json_line.h"
#include "cli/text/json_integer.h"

namespace tammig {

using nlohmann::json;
using namespace journal_format;

namespace {

// The members of a journal line, by name, as both readers give them: a
// FlatJsonLine for the writer's own form, JsonFields for any other. Each
// accessor throws for a member that is missing or of another form; a text
// is a JSON string or JournalText()'s {"hex": ...}.
// Integers as JsonUnsigned() reads them, the one reader for both: a
// number the fast reader refuses (a fraction, an exponent) is damage here.
struct JsonFields {
    const json& j;
    bool Has(const char* name) const { return j.contains(name); }
    std::string String(const char* name) const { return StringMember(j, name); }
    std::string Text(const char* name) const { return FromJournalText(j.at(name)); }
    std::optional<std::string> OptionalText(const char* name) const {
        return journal_format::OptionalText(j, name);
    }
    uint64_t Number(const char* name) const { return UnsignedMember(j, name); }
    uint64_t NumberOr(const char* name, uint64_t fallback) const {
        return UnsignedMember(j, name, fallback);
    }
    bool BoolOr(const char* name, bool fallback) const { return BoolMember(j, name, fallback); }
    std::string StringOr(const char* name) const {
        // Absent, not null: a null is of another form, as the fast reader says.
        if (!j.contains(name)) return std::string();
        return StringMember(j, name);
    }
};

// The change a journal line records, from its members; nullopt for a line
// that is none.
template <typename Fields>
std::optional<Change> FromFields(const Fields& j, const std::string& base) {
    using namespace field;
    if (!j.Has(kChange)) return std::nullopt;
    std::optional<ChangeKind> kind = KindNamed(j.String(kChange));
    if (!kind) throw std::runtime_error("a change of an unknown kind");
    Change c;
    c.kind = *kind;
    c.number = j.Number(kNumber);
    // The paths of the target installation: relative to it, each
    // component a name. A line that names one otherwise is read, and
    // refused by whoever would act on it.
    auto target_path = [&](const char* name, const std::string& text) {
        if (c.refused.empty() && !IsPlainRelative(text)) c.refused = name;
        return Resolve(base, text);
    };
    c.path = target_path(kPath, j.Text(kPath));
    // An intent's "source" is the file its copy is made of; its temporary
    // takes the place of a copy's source.
    if (j.Has(kSource)) (c.kind == ChangeKind::kPlacing ? c.from : c.source) = j.Text(kSource);
    if (j.Has(kTemporary)) {
        const std::string temporary = j.Text(kTemporary);
        if (!temporary.empty()) c.source = target_path(kTemporary, temporary);
    }
    c.bytes = j.NumberOr(kBytes, 0);
    c.replaced = j.BoolOr(kReplaced, false);
    if (auto kept = j.OptionalText(kKept)) c.kept = target_path(kKept, *kept);
    if (j.Has(kStood)) c.stood = j.OptionalText(kStood).value_or(std::string());
    // Journals written before XXH3-128 came hold SHA-256 digests.
    if (j.Has(kXxh128)) {
        c.digest = j.String(kXxh128);
        c.digest_kind = DigestKind::kXxh128;
    } else if (j.Has(kSha256)) {
        c.digest = j.String(kSha256);
        c.digest_kind = DigestKind::kSha256;
    }
    c.identity = j.StringOr(kIdentity);
    c.source_identity = j.StringOr(kSourceIdentity);
    c.for_journal = j.BoolOr(kForJournal, false);
    if (c.kind == ChangeKind::kMode) {
        c.old_mode = ModeFrom(j.String(kOld));
        c.new_mode = ModeFrom(j.String(kNew));
    }
    if (c.kind == ChangeKind::kEntry) {
        c.group = j.Text(kGroup);
        c.key = j.Text(kKey);
        c.existed = j.BoolOr(kExisted, false);
        c.save = j.NumberOr(kSave, 0);
        c.hidden = j.BoolOr(kHidden, false);
        if (!c.hidden) {
            c.old_value = j.OptionalText(kOld);
            c.new_value = j.OptionalText(kNew);
        }
    }
    return c;
}

using Visit = std::function<void(Change&&)>;

// What a line after the first adds to contents: a change (handed to visit),
// a change taken back, or the end.
template <typename Fields>
void AddLine(const Fields& j, const std::string& base, JournalContents& contents,
             const Visit& visit) {
    if (j.Has(field::kUndone)) {
        contents.undone.insert(j.Number(field::kUndone));
    } else if (j.Has(field::kRestoring)) {
        contents.restoring.insert(j.Number(field::kRestoring));
    } else if (j.Has(field::kEnd)) {
        contents.ended = true;
    } else if (std::optional<Change> change = FromFields(j, base)) {
        visit(std::move(*change));
    }
}

// The lines of the file open at fd, read a block at a time: visit(line,
// cut_short) for each, the last one cut short when no line break ends it.
// total: the bytes read; whole: those up to and with the last line break.
// Throws std::runtime_error for a read that fails.
void ForEachLineOf(int fd, const std::string& path,
                   const std::function<void(std::string_view, bool)>& visit, uint64_t& total,
                   uint64_t& whole) {
    constexpr size_t kBlock = size_t(1) << 20;
    // Filled once; grown only for a line longer than what it holds.
    std::string buffer(kBlock, '\0');
    size_t filled = 0;  // bytes of buffer that hold what was read
    total = whole = 0;
    for (;;) {
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw std::runtime_error("cannot read the journal " + path + ": " +
                                     std::strerror(errno));
        if (n == 0) break;
        const size_t scanned = filled;
        filled += static_cast<size_t>(n);
        total += static_cast<uint64_t>(n);
        // Every whole line in the buffer; what follows the last line break
        // goes to its start, for the next read to complete.
        size_t start = 0;
        for (size_t at = scanned;;) {
            const void* found = std::memchr(buffer.data() + at, '\n', filled - at);
            if (!found) break;
            const size_t end = static_cast<size_t>(static_cast<const char*>(found) - buffer.data());
            visit(std::string_view(buffer.data() + start, end - start), false);
            start = at = end + 1;
        }
        whole += start;
        std::memmove(buffer.data(), buffer.data() + start, filled - start);
        filled -= start;
    }
    if (filled > 0) visit(std::string_view(buffer.data(), filled), true);
}

struct ClosedAtEnd {
    int fd;
    ~ClosedAtEnd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

JournalContents ReadJournal(const std::string& path, const std::string& secrets_path,
                            const std::string& base) {
    std::vector<Change> changes;
    JournalContents contents = ReadJournal(
        path, secrets_path, base, [&](Change&& change) { changes.push_back(std::move(change)); });
    contents.changes = std::move(changes);
    return contents;
}

JournalContents ReadJournal(const std::string& path, const std::string& secrets_path,
                            const std::string& base, const Visit& visit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read the journal " + path + ": " + std::strerror(errno));
    const ClosedAtEnd closed{fd};
    JournalContents contents;
    // The secret values, given to their entries as they are read.
    std::optional<std::map<uint64_t, SecretsFile::Values>> secrets =
        SecretsFile::Read(secrets_path);
    contents.secrets_read = secrets.has_value();
    auto hand_on = [&](Change&& change) {
        if (secrets && change.kind == ChangeKind::kEntry && change.hidden) {
            if (auto it = secrets->find(change.number); it != secrets->end()) {
                change.old_value = it->second.old_value;
                change.new_value = it->second.new_value;
            }
        }
        visit(std::move(change));
    };
    size_t line_number = 0;
    bool torn = false;
    FlatJsonLine flat;
    uint64_t total = 0, whole = 0;
    ForEachLineOf(
        fd, path,
        [&](std::string_view line, bool cut_short) {
            ++line_number;
            auto damaged = [&] {
                return std::runtime_error(path + " is damaged at line " +
                                          std::to_string(line_number));
            };
            // The lines of changes, read at once; the first and any other form
            // through nlohmann::json.
            if (line_number > 1 && flat.Parse(line)) {
                try {
                    AddLine(flat, base, contents, hand_on);
                } catch (const std::exception&) {
                    throw damaged();
                }
                return;
            }
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) {
                if (line_number == 1)
                    throw std::runtime_error(path + " is no migration journal of tammig");
                if (cut_short) {
                    torn = true;  // the run died while writing it
                    return;
                }
                throw damaged();
            }
            if (line_number == 1) {
                auto mark = j.find(field::kJournal);
                if (mark == j.end() || !mark->is_string() || *mark != kJournalMark)
                    throw std::runtime_error(path + " is no migration journal of tammig");
                // A version that is no integer is damage; an integer that is
                // no version this tammig reads, another tammig's journal.
                auto version = j.find(field::kVersion);
                if (version == j.end() || !JsonInteger(*version, INT64_MIN, INT64_MAX))
                    throw damaged();
                if (!JsonInteger(*version, kOldestJournalVersion, kJournalVersion))
                    throw std::runtime_error(path + " is a journal of another version of tammig");
                // What undo shows and uses of the run's description.
                try {
                    for (const char* name : {"started", "source", "target"})
                        contents.description[name] = StringMember(j, name, std::string("?"));
                    if (auto made = j.find("made"); made != j.end())
                        for (const json& dir : made->get_ref<const json::array_t&>())
                            contents.made.push_back(dir.get<std::string>());
                } catch (const std::exception&) {
                    throw damaged();
                }
                contents.header = std::move(j);
                return;
            }
            try {
                AddLine(JsonFields{j}, base, contents, hand_on);
            } catch (const std::exception&) {
                throw damaged();
            }
        },
        total, whole);
    if (line_number == 0) throw std::runtime_error(path + " is empty: no journal");
    // Where a line added to it goes: after the last whole line.
    contents.length = torn ? whole : total;
    contents.unended = !torn && whole != total;
    return contents;
}

}  // namespace tammig
