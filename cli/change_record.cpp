/*
 * Packs a Change into a compact byte string and reads it back. A record is a length followed by a
 * body: a kind byte, a flags byte, five numbers, seven texts and then the values that the flags
 * announce. Nothing in the body names a field, so AppendRecord and ReadRecord must keep the same
 * order and change together. TakeRecord cuts one body off the front of a run of records, and
 * RecordKind or ReadRecord then works on that body.
 */
#include "cli/change_record.h"

#include <cstdint>

namespace tammig {

namespace {

// Bits of the flags byte, which has to hold them all. kHasOld and kHasNew tell the reader whether
// an optional value follows, so an absent value differs from an empty one.
constexpr unsigned kReplaced = 1, kExisted = 2, kHidden = 4, kForJournal = 8, kHasOld = 16,
                   kHasNew = 32;

constexpr unsigned kLastKind = static_cast<unsigned>(ChangeKind::kEntry);

// Seven bits go into each byte, lowest first, and the top bit says that more follow: 300 becomes
// AC 02.
void AppendNumber(std::string& out, uint64_t n) {
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
}

void AppendText(std::string& out, std::string_view text) {
    AppendNumber(out, text.size());
    out += text;
}

// Fails when the data ends, or ten bytes pass, before one without the top bit.
bool ReadNumber(std::string_view& data, uint64_t& n) {
    n = 0;
    for (unsigned shift = 0; shift < 64 && !data.empty(); shift += 7) {
        const auto byte = static_cast<unsigned char>(data.front());
        data.remove_prefix(1);
        n |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

bool ReadText(std::string_view& data, std::string& text) {
    uint64_t size = 0;
    // Checking the size against what is left keeps a damaged length from reading past the data.
    if (!ReadNumber(data, size) || size > data.size()) return false;
    text.assign(data.data(), static_cast<size_t>(size));
    data.remove_prefix(static_cast<size_t>(size));
    return true;
}

bool ReadOptionalText(std::string_view& data, bool present, std::optional<std::string>& text) {
    if (!present) {
        text.reset();
        return true;
    }
    if (!text) text.emplace();
    return ReadText(data, *text);
}

}  // namespace

void AppendRecord(std::string& out, const Change& c) {
    // A hidden change loses its values here even if the caller filled them in.
    const bool values = !c.hidden;
    const bool has_old = values && c.old_value.has_value();
    const bool has_new = values && c.new_value.has_value();
    const unsigned flags = (c.replaced ? kReplaced : 0u) | (c.existed ? kExisted : 0u) |
                           (c.hidden ? kHidden : 0u) | (c.for_journal ? kForJournal : 0u) |
                           (has_old ? kHasOld : 0u) | (has_new ? kHasNew : 0u);
    // The body goes after a length of one byte, which most bodies fit;
    // a longer length makes room for itself.
    const size_t start = out.size();
    out += '\0';
    out += static_cast<char>(c.kind);
    out += static_cast<char>(flags);
    for (uint64_t n : {c.number, c.bytes, uint64_t{c.old_mode}, uint64_t{c.new_mode}, c.save})
        AppendNumber(out, n);
    for (const std::string* text :
         {&c.path, &c.source, &c.kept, &c.digest, &c.identity, &c.group, &c.key})
        AppendText(out, *text);
    if (has_old) AppendText(out, *c.old_value);
    if (has_new) AppendText(out, *c.new_value);
    const size_t body = out.size() - start - 1;
    if (body < 0x80) {
        out[start] = static_cast<char>(body);
        return;
    }
    std::string length;
    AppendNumber(length, body);
    // A body of 200 bytes needs the length C8 01, so the body moves up by one byte.
    out.replace(start, 1, length);
}

// On failure data stays as it was, so a cut-off last record is not consumed.
std::optional<std::string_view> TakeRecord(std::string_view& data) {
    std::string_view rest = data;
    uint64_t size = 0;
    if (!ReadNumber(rest, size) || size > rest.size()) return std::nullopt;
    data = rest.substr(static_cast<size_t>(size));
    return rest.substr(0, static_cast<size_t>(size));
}

std::optional<ChangeKind> RecordKind(std::string_view body) {
    if (body.empty() || static_cast<unsigned char>(body[0]) > kLastKind) return std::nullopt;
    return static_cast<ChangeKind>(body[0]);
}

bool ReadRecord(std::string_view body, Change& c) {
    std::optional<ChangeKind> kind = RecordKind(body);
    if (!kind || body.size() < 2) return false;
    c.kind = *kind;
    const auto flags = static_cast<unsigned char>(body[1]);
    body.remove_prefix(2);
    c.replaced = flags & kReplaced;
    c.existed = flags & kExisted;
    c.hidden = flags & kHidden;
    c.for_journal = flags & kForJournal;
    uint64_t old_mode = 0, new_mode = 0;
    if (!ReadNumber(body, c.number) || !ReadNumber(body, c.bytes) || !ReadNumber(body, old_mode) ||
        !ReadNumber(body, new_mode) || !ReadNumber(body, c.save))
        return false;
    c.old_mode = static_cast<uint32_t>(old_mode);
    c.new_mode = static_cast<uint32_t>(new_mode);
    for (std::string* text :
         {&c.path, &c.source, &c.kept, &c.digest, &c.identity, &c.group, &c.key})
        if (!ReadText(body, *text)) return false;
    // Bytes left over make the record invalid too. After false, c may be partly overwritten.
    return ReadOptionalText(body, flags & kHasOld, c.old_value) &&
           ReadOptionalText(body, flags & kHasNew, c.new_value) && body.empty();
}

}  // namespace tammig
