// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/change_record.h"

#include <cstdint>
#include <cstring>

namespace tammig {

namespace {

// Turns a Change into a length-prefixed byte record and back. AppendRecord() measures the whole
// body, grows the output once and fills it in place; TakeRecord() then cuts one body at a time off
// the front of the data, and RecordKind() or ReadRecord() decodes it. Nothing in a record names
// its fields, so writer and reader must agree on their order, and the flag bits alone tell whether
// the two optional values follow.
constexpr unsigned kReplaced = 1, kExisted = 2, kHidden = 4, kForJournal = 8, kHasOld = 16,
                   kHasNew = 32;

// RecordKind() refuses a byte above this, so a kind numbered past kMaking would be written but not
// read back.
constexpr unsigned kLastKind = static_cast<unsigned>(ChangeKind::kMaking);

// Must count exactly the bytes PutNumber() writes, since AppendRecord() sizes its output by it.
size_t NumberSize(uint64_t n) {
    size_t size = 1;
    for (; n >= 0x80; n >>= 7) ++size;
    return size;
}

// Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC 0x02.
char* PutNumber(char* p, uint64_t n) {
    for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>((n & 0x7F) | 0x80);
    *p++ = static_cast<char>(n);
    return p;
}

// Takes at most ten bytes, shifts 0 to 63. On false the bytes read are already gone from data.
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

bool ReadText(std::string_view& data, std::string_view& text) {
    uint64_t size = 0;
    // The size is checked while still 64 bits wide, so the casts below cannot cut it short.
    if (!ReadNumber(data, size) || size > data.size()) return false;
    text = data.substr(0, static_cast<size_t>(size));
    data.remove_prefix(static_cast<size_t>(size));
    return true;
}

// Keeps an absent value (nullopt) apart from a present but empty one.
bool ReadOptionalText(std::string_view& data, bool present, std::optional<std::string_view>& text) {
    text.reset();
    if (!present) return true;
    return ReadText(data, text.emplace());
}

void Assign(std::optional<std::string>& to, const std::optional<std::string_view>& from) {
    if (!from)
        to.reset();
    else if (to)
        to->assign(*from);
    else
        to.emplace(*from);
}

}  // namespace

void AppendRecord(std::string& out, const Change& c) {
    const bool values = !c.hidden;
    const bool has_old = values && c.old_value.has_value();
    const bool has_new = values && c.new_value.has_value();
    // The value bits come from has_old and has_new, not from the fields, so a hidden change never
    // announces values that were not written.
    const unsigned flags = (c.replaced ? kReplaced : 0u) | (c.existed ? kExisted : 0u) |
                           (c.hidden ? kHidden : 0u) | (c.for_journal ? kForJournal : 0u) |
                           (has_old ? kHasOld : 0u) | (has_new ? kHasNew : 0u);
    const uint64_t numbers[] = {c.number, c.bytes, c.old_mode, c.new_mode, c.save};
    // Seven texts are always there, in the order ReadRecord() reads them; the last two slots are
    // for the values.
    std::string_view texts[9] = {c.path, c.source, c.kept, c.digest, c.identity, c.group, c.key};
    size_t count = 7;
    if (has_old) texts[count++] = *c.old_value;
    if (has_new) texts[count++] = *c.new_value;

    // Sized first and written in place: this runs once for every change.
    size_t body = 2;
    for (uint64_t n : numbers) body += NumberSize(n);
    for (size_t i = 0; i < count; ++i) body += NumberSize(texts[i].size()) + texts[i].size();
    const size_t start = out.size();
    // May move the buffer, so no text of c may live in out. A body of 300 bytes adds 302.
    out.resize(start + NumberSize(body) + body);
    char* p = PutNumber(out.data() + start, body);
    *p++ = static_cast<char>(c.kind);
    *p++ = static_cast<char>(flags);
    for (uint64_t n : numbers) p = PutNumber(p, n);
    for (size_t i = 0; i < count; ++i) {
        p = PutNumber(p, texts[i].size());
        std::memcpy(p, texts[i].data(), texts[i].size());
        p += texts[i].size();
    }
}

std::optional<std::string_view> TakeRecord(std::string_view& data) {
    std::string_view rest = data;
    uint64_t size = 0;
    if (!ReadNumber(rest, size) || size > rest.size()) return std::nullopt;
    // Only reached once the whole body is known to be there, which leaves data untouched on
    // failure.
    data = rest.substr(static_cast<size_t>(size));
    return rest.substr(0, static_cast<size_t>(size));
}

std::optional<ChangeKind> RecordKind(std::string_view body) {
    // Compared unsigned: a byte of 0x80 or more could otherwise pass as negative.
    if (body.empty() || static_cast<unsigned char>(body[0]) > kLastKind) return std::nullopt;
    return static_cast<ChangeKind>(body[0]);
}

bool ReadRecord(std::string_view body, RecordView& r) {
    std::optional<ChangeKind> kind = RecordKind(body);
    if (!kind || body.size() < 2) return false;
    r.kind = *kind;
    const auto flags = static_cast<unsigned char>(body[1]);
    body.remove_prefix(2);
    r.replaced = flags & kReplaced;
    r.existed = flags & kExisted;
    r.hidden = flags & kHidden;
    r.for_journal = flags & kForJournal;
    uint64_t old_mode = 0, new_mode = 0;
    if (!ReadNumber(body, r.number) || !ReadNumber(body, r.bytes) || !ReadNumber(body, old_mode) ||
        !ReadNumber(body, new_mode) || !ReadNumber(body, r.save))
        return false;
    r.old_mode = static_cast<uint32_t>(old_mode);
    r.new_mode = static_cast<uint32_t>(new_mode);
    for (std::string_view* text :
         {&r.path, &r.source, &r.kept, &r.digest, &r.identity, &r.group, &r.key})
        if (!ReadText(body, *text)) return false;
    // Bytes left over after the last value also make the body invalid.
    return ReadOptionalText(body, flags & kHasOld, r.old_value) &&
           ReadOptionalText(body, flags & kHasNew, r.new_value) && body.empty();
}

bool ReadRecord(std::string_view body, Change& c) {
    RecordView r;
    // Decoded into a view first, so c changes only when the whole body was good.
    if (!ReadRecord(body, r)) return false;
    c.kind = r.kind;
    c.number = r.number;
    c.path.assign(r.path);
    c.source.assign(r.source);
    c.bytes = r.bytes;
    c.replaced = r.replaced;
    c.kept.assign(r.kept);
    c.digest.assign(r.digest);
    c.identity.assign(r.identity);
    c.source_identity.clear();  // the journal's alone, not the report's
    c.old_mode = r.old_mode;
    c.new_mode = r.new_mode;
    c.group.assign(r.group);
    c.key.assign(r.key);
    c.existed = r.existed;
    c.hidden = r.hidden;
    Assign(c.old_value, r.old_value);
    Assign(c.new_value, r.new_value);
    c.save = r.save;
    c.for_journal = r.for_journal;
    return true;
}

}  // namespace tammig
