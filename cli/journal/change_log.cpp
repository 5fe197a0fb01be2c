/*
 * Keeps the changes of a run twice: as compact records in an unnamed temporary file, from which
 * the report is listed, and, when a journal path is given, as JSON lines that undo can read back.
 * The Add functions fill a Change and hand it to Record, which numbers and counts it, writes its
 * journal line first and then buffers its record; Flush moves the buffer to the temporary file.
 * The ForEach functions flush and then walk the records in the order they were made. Read goes the
 * other way for a journal on disk: it checks the first line, turns the others into Changes and
 * joins the values of hidden entries from the secrets file by change number. Writing while the run
 * goes on does not throw: a failure clears complete_ and the run continues.
 */
#include "cli/journal/change_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "cli/journal/change_record.h"
#include "cli/text/json_text.h"

namespace tammig {

using nlohmann::json;

// Finds the word anywhere in the key, whatever its letter case: "SmtpPassword2" matches at
// position 4, "Pass" is too short. Record hides the values of an entry whose key matches, so a
// change here decides what ends up in the journal in plain sight. The cast is needed because
// tolower() is undefined for negative char values.
bool IsSecretKey(std::string_view key) {
    static constexpr std::string_view kWord = "password";
    if (key.size() < kWord.size()) return false;
    for (size_t i = 0; i + kWord.size() <= key.size(); ++i) {
        size_t j = 0;
        while (j < kWord.size() && std::tolower(static_cast<unsigned char>(key[i + j])) == kWord[j])
            ++j;
        if (j == kWord.size()) return true;
    }
    return false;
}

namespace {

// Two lower-case digits per byte, the high half first: byte 0xE9 becomes "e9". The unsigned char
// keeps the shift from giving a negative index for bytes from 0x80 up. The readers of journal
// texts refuse upper-case digits, so the table must stay lower-case.
void AppendHex(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : s) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

}  // namespace

// The json value for what AppendText writes as characters; the two must keep the same form, as
// FromJournalText reads both. A text that is UTF-8 stays a plain string, the bytes FF 41 become
// {"hex":"ff41"}.
json JournalText(std::string_view text) {
    if (IsUtf8(text)) return std::string(text);
    std::string hex;
    AppendHex(hex, text);
    return json{{"hex", hex}};
}

// Gives back the exact bytes of a journal text. Any other form throws: a number, an object without
// a "hex" string, an odd count of digits, an upper-case digit. For a journal line Read turns that
// into its "damaged at line" error.
std::string FromJournalText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object() || !value.contains("hex") || !value["hex"].is_string())
        throw std::runtime_error("a text of the wrong form");
    const std::string hex = value["hex"].get<std::string>();
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::runtime_error("a text of the wrong form");
    };
    if (hex.size() % 2) throw std::runtime_error("a text of the wrong form");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return out;
}

namespace {

// Goes into the first line as the member "journal" and is compared there by Read. Another text
// here would make the journals already on disk unreadable.
constexpr const char* kJournalMark = "tammig migration journal";
// Version 2 added the sources' identities; version 1 journals still undo.
constexpr int kJournalVersion = 2;
// Read takes the versions from this one to kJournalVersion, both included.
constexpr int kOldestJournalVersion = 1;

// File names and profile values need not be UTF-8, and undo needs them to
// the byte: text that is not UTF-8 is kept as {"hex": "..."}.
void AppendText(std::string& out, std::string_view s) {
    if (IsUtf8(s)) {
        AppendJsonString(out, s);
        return;
    }
    out += "{\"hex\":\"";
    AppendHex(out, s);
    out += "\"}";
}

// An absent value is written as null and an empty one as "", so an entry without a value and an
// entry with an empty value stay apart when read back.
void AppendOptionalText(std::string& out, const std::optional<std::string>& s) {
    if (s)
        AppendText(out, *s);
    else
        out += "null";
}

// A missing member and a null both give nullopt, while a member of a wrong form throws.
std::optional<std::string> OptionalText(const json& record, const char* field) {
    auto it = record.find(field);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return FromJournalText(*it);
}

// Shortens a path under base, at a folder boundary only: with base "/a/b", "/a/b/c/d" gives "c/d"
// and "/a/b" itself ".", but "/a/bc" stays whole, since the character after the base is no slash.
// A base that ends in a slash, such as "/", is handled too. The view points into path, which must
// outlive it.
std::string_view Relative(const std::string& base, const std::string& path) {
    std::string_view p = path;
    if (base.empty() || path.empty()) return p;
    if (path == base) return ".";
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
        (base.back() == '/' || path[base.size()] == '/'))
        return p.substr(base.size() + (base.back() == '/' ? 0 : 1));
    return p;
}

// The reverse of Relative, against the base of the reading run: "c/d" read with base "/mnt/x" is
// "/mnt/x/c/d", so a journal still fits a target that has moved. Paths outside the base come back
// unchanged only when they are absolute, as a relative one is taken to lie under it.
std::string Resolve(const std::string& base, const std::string& path) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    if (path == ".") return base;
    return base + (base.back() == '/' ? "" : "/") + path;
}

// Octal text of the low twelve bits, the permissions with the set-id and sticky bits, padded to
// four digits: 420 gives "0644". The file type bits are dropped.
std::string ModeText(uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
    return buf;
}

// Base 8 is given, so "0644" is 420 again. Text without an octal digit at its start makes stoul()
// throw.
uint32_t ModeFrom(const json& value) {
    return static_cast<uint32_t>(std::stoul(value.get<std::string>(), nullptr, 8)) & 07777;
}

// The names are part of the journal's format. AppendJournalLine spells them out itself, so a new
// or changed name has to go in both places, or KindNamed will not find what was written.
constexpr std::pair<ChangeKind, const char*> kKindNames[] = {
    {ChangeKind::kCopy, "copy"},           {ChangeKind::kCreate, "create"},
    {ChangeKind::kDirectory, "directory"}, {ChangeKind::kMode, "mode"},
    {ChangeKind::kProfileSave, "profile"}, {ChangeKind::kEntry, "entry"},
    {ChangeKind::kPlacing, "placing"},     {ChangeKind::kNotPlaced, "not-placed"},
    {ChangeKind::kRemove, "remove"}};

// An unknown name gives nullopt, which FromFields turns into an error rather than passing over a
// change that undo would then miss.
std::optional<ChangeKind> KindNamed(const std::string& name) {
    for (const auto& [k, text] : kKindNames)
        if (name == text) return k;
    return std::nullopt;
}

// A change as one journal line; the values of a hidden entry are left out.
// The members go in the order of their names, as dump() of a json object
// put them when the journal was first written that way.
void AppendJournalLine(std::string& out, const Change& c, const std::string& base) {
    // Writes straight into out, with no object in between. Member() puts down the name and gives
    // the string the value goes to, so the value must be appended before the next member starts.
    JsonObject j(out);
    auto text = [&](std::string_view name, std::string_view value) {
        AppendText(j.Member(name), value);
    };
    // A null says that no earlier file was kept; FromFields then leaves c.kept empty.
    auto kept = [&] {
        if (c.kept.empty())
            j.Null("kept");
        else
            text("kept", Relative(base, c.kept));
    };
    auto identity = [&] {
        if (!c.identity.empty()) j.String("identity", c.identity);
    };
    // A digest sorts among the members by its kind's name: "sha256" before
    // "source", "xxh128" last.
    auto digest = [&](bool before_source) {
        // A SHA-256 digest gets past this in the call with true, the other kind in the call with
        // false. Making both calls therefore writes a digest exactly once, at its place in the
        // order, and an empty digest is left out.
        if (c.digest.empty() || (c.digest_kind == DigestKind::kSha256) != before_source) return;
        j.String(c.digest_kind == DigestKind::kSha256 ? "sha256" : "xxh128", c.digest);
    };
    switch (c.kind) {
        case ChangeKind::kCopy:
        // Saving the profile is laid out as a copy without its size, source and source identity.
        case ChangeKind::kProfileSave: {
            const bool copy = c.kind == ChangeKind::kCopy;
            if (copy) j.Number("bytes", c.bytes);
            j.String("change", copy ? "copy" : "profile");
            identity();
            kept();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            j.Bool("replaced", c.replaced);
            digest(true);
            if (copy) text("source", c.source);
            if (copy && !c.source_identity.empty()) j.String("source_identity", c.source_identity);
            digest(false);
            break;
        }
        // No "replaced" member: Record sets it to false for a created file, which is also what
        // FromFields assumes when it is missing.
        case ChangeKind::kCreate:
            j.Number("bytes", c.bytes).String("change", "create");
            identity();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            // No member of this kind sorts between the two places of a digest, so the two calls
            // follow each other.
            digest(true);
            digest(false);
            break;
        case ChangeKind::kDirectory:
            j.String("change", "directory");
            // Written only when true; a missing member reads as false. "hidden" below works the
            // same way.
            if (c.for_journal) j.Bool("for_journal", true);
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            break;
        case ChangeKind::kMode:
            j.String("change", "mode").Number("n", c.number);
            j.String("new", ModeText(c.new_mode)).String("old", ModeText(c.old_mode));
            text("path", Relative(base, c.path));
            break;
        case ChangeKind::kEntry:
            j.String("change", "entry").Bool("existed", c.existed);
            text("group", c.group);
            if (c.hidden) j.Bool("hidden", true);
            text("key", c.key);
            j.Number("n", c.number);
            // A hidden entry keeps its key and number here but not its values. WriteSecret puts
            // those into the secrets file under the same number, by which Read finds them again.
            if (!c.hidden) {
                AppendOptionalText(j.Member("new"), c.new_value);
                AppendOptionalText(j.Member("old"), c.old_value);
            }
            text("path", Relative(base, c.path));
            j.Number("save", c.save);
            break;
        case ChangeKind::kPlacing:
            j.String("change", "placing");
            kept();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            j.Bool("replaced", c.replaced);
            // For this kind c.source holds the temporary file's path, written relative to the
            // base, while the source of a copy is written as it stands. FromFields puts it back
            // into source.
            text("temporary", Relative(base, c.source));
            break;
        case ChangeKind::kNotPlaced:
            j.String("change", "not-placed").Number("n", c.number);
            text("path", Relative(base, c.path));
            break;
        case ChangeKind::kRemove:
            j.String("change", "remove");
            kept();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            break;
    }
    j.Close();
    // The break goes last, so a line that was only partly written can be told by its missing end.
    out += '\n';
}

// The members of a journal line as nlohmann::json holds them, for FromFields.
struct JsonFields {
    // A reference: the object must outlive this view of it. The functions have the names and
    // results of FlatLine's, so that FromFields works with either.
    const json& j;
    bool Has(const char* name) const { return j.contains(name); }
    std::string String(const char* name) const { return j.at(name).get<std::string>(); }
    std::string Text(const char* name) const { return FromJournalText(j.at(name)); }
    std::optional<std::string> OptionalText(const char* name) const {
        return tammig::OptionalText(j, name);
    }
    uint64_t Number(const char* name) const { return j.at(name).get<uint64_t>(); }
    // The fallback stands in for a missing member only; one of a wrong type throws, and Read
    // reports the line as damaged.
    uint64_t NumberOr(const char* name, uint64_t fallback) const { return j.value(name, fallback); }
    bool BoolOr(const char* name, bool fallback) const { return j.value(name, fallback); }
    std::string StringOr(const char* name) const { return j.value(name, std::string()); }
    uint32_t Mode(const char* name) const { return ModeFrom(j.at(name)); }
};

// A line of one flat object as the journal's writer writes it: members
// without spaces between them, each a string, an unsigned integer, true,
// false, null or {"hex":"..."}. Read without building JSON values, as a
// journal of a hundred thousand copies is read at the start of every
// run that goes on after an incomplete one. Any other form (the first
// line's list of directories, spaces, a fraction, a name twice, text that
// is no UTF-8) is left to nlohmann::json, which reads it as before.
class FlatLine {
public:
    // Fills members_ from one line. False means no more than that the line is not in the flat
    // form: Read then gives it to nlohmann::json, which decides whether it is damaged. The names
    // and texts are views, good while the line exists and until the next Parse.
    bool Parse(std::string_view line) {
        members_.clear();
        // Frees the decoded buffers for this line without giving up their storage; texts decoded
        // for the line before are overwritten from here on.
        decoded_used_ = 0;
        p_ = line.data();
        end_ = p_ + line.size();
        if (!Take('{')) return false;
        // An empty object is accepted. Here as at the end of the loop, nothing may follow the
        // closing brace.
        if (Take('}')) return p_ == end_;
        for (;;) {
            Member m;
            if (!ParseString(m.name) || !Take(':') || !ParseValue(m)) return false;
            // A line from AppendJournalLine has at most ten members, so going through them costs
            // less than keeping an index.
            for (const Member& other : members_)
                if (other.name == m.name) return false;
            members_.push_back(m);
            // A name has to follow a comma, so {"n":1,} fails in the next round.
            if (Take(',')) continue;
            return Take('}') && p_ == end_;
        }
    }

    bool Has(std::string_view name) const { return Find(name) != nullptr; }
    // Refuses a text kept as hex, which Text accepts. Kinds, digests and identities are read with
    // this one, paths and profile values with Text.
    std::string String(std::string_view name) const {
        const Member& m = Need(name);
        if (m.kind != Kind::kString) Wrong();
        return std::string(m.text);
    }
    std::string Text(std::string_view name) const {
        const Member& m = Need(name);
        if (m.kind != Kind::kString && m.kind != Kind::kHex) Wrong();
        return std::string(m.text);
    }
    // A null and a missing member both mean no value, as in the function of the same name for
    // json.
    std::optional<std::string> OptionalText(std::string_view name) const {
        const Member* m = Find(name);
        if (!m || m->kind == Kind::kNull) return std::nullopt;
        return Text(name);
    }
    uint64_t Number(std::string_view name) const {
        const Member& m = Need(name);
        if (m.kind != Kind::kNumber) Wrong();
        return m.number;
    }
    uint64_t NumberOr(std::string_view name, uint64_t fallback) const {
        return Has(name) ? Number(name) : fallback;
    }
    // Truth values are kept in number, 1 for true and 0 for false.
    bool BoolOr(std::string_view name, bool fallback) const {
        const Member* m = Find(name);
        if (!m) return fallback;
        if (m->kind != Kind::kBool) Wrong();
        return m->number != 0;
    }
    std::string StringOr(std::string_view name) const {
        return Has(name) ? String(name) : std::string();
    }
    // Reads the octal form of ModeText; a mode that is no string throws.
    uint32_t Mode(std::string_view name) const {
        return static_cast<uint32_t>(std::stoul(String(name), nullptr, 8)) & 07777;
    }

private:
    // Tells how a member was written. Hex is kept apart from a plain string so that String can
    // refuse it.
    enum class Kind { kString, kHex, kNumber, kBool, kNull };
    // Texts point into the line, or into a decoded copy where the line
    // holds escapes or hex.
    struct Member {
        std::string_view name;
        Kind kind = Kind::kNull;
        std::string_view text;
        uint64_t number = 0;
    };

    // By now the line has been accepted as flat, so this is not a reason to try the other parser:
    // Read catches it and reports the line as damaged.
    [[noreturn]] static void Wrong() { throw std::runtime_error("a member of the wrong form"); }
    const Member* Find(std::string_view name) const {
        for (const Member& m : members_)
            if (m.name == name) return &m;
        return nullptr;
    }
    const Member& Need(std::string_view name) const {
        const Member* m = Find(name);
        if (!m) throw std::runtime_error("a member is missing");
        return *m;
    }
    // Steps over the character only when it matches, so a caller can test for one and go on to the
    // next possibility.
    bool Take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // As Take, nothing is consumed on a mismatch, which lets ParseValue try true, false, null and
    // hex one after the other. The length is compared first, so no byte behind the line is read.
    bool TakeWord(std::string_view word) {
        if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }
    // A buffer for one decoded text, kept from line to line.
    std::string& Decoded() {
        // A new buffer is made only when the line needs more of them than any line before it.
        if (decoded_used_ == decoded_.size()) decoded_.emplace_back();
        std::string& out = decoded_[decoded_used_++];
        out.clear();
        return out;
    }
    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool Hex4(unsigned& value) {
        if (end_ - p_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(*p_++);
            if (d < 0) return false;
            value = value * 16 + unsigned(d);
        }
        return true;
    }
    // One to four bytes by the size of the code: 0xE9 gives C3 A9, 0x1F600 gives F0 9F 98 80. The
    // caller must have joined or refused surrogate halves, as they are not checked here.
    static void AppendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    // Strict UTF-8, as JSON strings hold it; runs of ASCII at once.
    static bool Utf8(std::string_view s) {
        // The OR of the bytes stays below 0x80 exactly when each of them is ASCII, so the full
        // check runs only for texts that hold something else.
        unsigned char any = 0;
        for (const char c : s) any |= static_cast<unsigned char>(c);
        return any < 0x80 || IsUtf8(s);
    }
    // Leaves out pointing into the line when the text has no escape, and into a decoded buffer
    // when it has. After false p_ may stand anywhere in the text, as no caller goes on from there.
    bool ParseString(std::string_view& out) {
        if (!Take('"')) return false;
        const char* begin = p_;
        // Most texts hold no escape: they are taken where they stand.
        const auto* quote = static_cast<const char*>(std::memchr(p_, '"', size_t(end_ - p_)));
        if (!quote) return false;
        // Without a backslash before it, the first quote is the closing one. With one, that quote
        // may itself be escaped, so the loop below starts again at the beginning of the text.
        if (!std::memchr(p_, '\\', size_t(quote - p_))) {
            // One pass finds both the smallest byte and the OR of them. Starting low at 0xff lets
            // an empty text pass the test below.
            unsigned char low = 0xff, any = 0;
            for (const char* c = p_; c < quote; ++c) {
                low = std::min(low, static_cast<unsigned char>(*c));
                any |= static_cast<unsigned char>(*c);
            }
            // JSON does not allow bare control characters in a string; they have to be escaped.
            if (low < 0x20) return false;
            out = std::string_view(begin, size_t(quote - begin));
            p_ = quote + 1;
            return any < 0x80 || IsUtf8(out);
        }
        std::string& decoded = Decoded();
        decoded.assign(begin, size_t(p_ - begin));
        // Marks the start of the plain bytes not yet copied. They are copied in one go at an
        // escape or at the closing quote: for a\tb first "a", then the tab, then "b".
        const char* run = p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                decoded.append(run, size_t(p_ - run));
                ++p_;
                out = decoded;
                return Utf8(out);
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            decoded.append(run, size_t(p_ - run));
            // A backslash as the last character of the line has nothing to escape.
            if (++p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"':
                    decoded += '"';
                    break;
                case '\\':
                    decoded += '\\';
                    break;
                case '/':
                    decoded += '/';
                    break;
                case 'b':
                    decoded += '\b';
                    break;
                case 'f':
                    decoded += '\f';
                    break;
                case 'n':
                    decoded += '\n';
                    break;
                case 'r':
                    decoded += '\r';
                    break;
                case 't':
                    decoded += '\t';
                    break;
                case 'u': {
                    unsigned code = 0;
                    if (!Hex4(code)) return false;
                    if (code >= 0xD800 && code < 0xDC00) {
                        unsigned low2 = 0;
                        if (!TakeWord("\\u") || !Hex4(low2) || low2 < 0xDC00 || low2 >= 0xE000)
                            return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low2 - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        // A second half without a first one stands for no character.
                        return false;
                    }
                    AppendUtf8(decoded, code);
                    break;
                }
                default:
                    return false;
            }
            // The next plain bytes begin behind the whole escape, which for a pair is twelve
            // characters long.
            run = p_;
        }
        // The line ended before a closing quote.
        return false;
    }
    // The first character decides for strings and numbers, the other forms are tried in turn. It
    // expects a fresh Member, whose number is still 0.
    bool ParseValue(Member& m) {
        if (p_ == end_) return false;
        if (*p_ == '"') {
            m.kind = Kind::kString;
            return ParseString(m.text);
        }
        if (*p_ >= '0' && *p_ <= '9') {
            // An unsigned integer without a leading zero, as dump() writes it.
            if (*p_ == '0' && end_ - p_ > 1 && p_[1] >= '0' && p_[1] <= '9') return false;
            m.kind = Kind::kNumber;
            m.number = 0;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                const uint64_t digit = uint64_t(*p_++ - '0');
                // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a
                // further digit 5 gives exactly UINT64_MAX and is taken, while for a 6 the limit
                // is one lower and the line goes to the other parser.
                if (m.number > (UINT64_MAX - digit) / 10) return false;
                m.number = m.number * 10 + digit;
            }
            // A fraction or an exponent makes it no integer of the journal's form; accepting the
            // digits before it would give a wrong number.
            return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
        }
        if (TakeWord("true")) {
            m.kind = Kind::kBool;
            m.number = 1;
            return true;
        }
        if (TakeWord("false")) {
            // Number is left at the 0 of a fresh Member, which BoolOr reads as false.
            m.kind = Kind::kBool;
            return true;
        }
        if (TakeWord("null")) {
            m.kind = Kind::kNull;
            return true;
        }
        // {"hex":"..."}: text that is no UTF-8, in lower-case digits.
        std::string_view hex;
        // The last form left, so negative numbers, lists and other objects fail here as well. An
        // odd count of digits cannot be whole bytes.
        if (!TakeWord("{\"hex\":") || !ParseString(hex) || !Take('}') || hex.size() % 2)
            return false;
        auto digit = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        std::string& decoded = Decoded();
        for (size_t i = 0; i < hex.size(); i += 2) {
            const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
            // Keeps to what AppendHex writes. FromJournalText refuses upper-case digits too, so
            // both ways of reading agree on what is damaged.
            if (hi < 0 || lo < 0) return false;
            decoded += char(hi * 16 + lo);
        }
        m.kind = Kind::kHex;
        m.text = decoded;
        return true;
    }

    std::vector<Member> members_;
    // Decoded texts; a deque, so that a view of one stays valid while more
    // are made.
    std::deque<std::string> decoded_;
    // How many of the buffers hold a text of the present line; those behind them are free for
    // reuse.
    size_t decoded_used_ = 0;
    // The next character to read; Parse sets it with end_, and the parsing functions move it on.
    const char* p_ = nullptr;
    const char* end_ = nullptr;
};

// The change a journal line records, from its members; nullopt for a line
// that is none.
template <typename Fields>
std::optional<Change> FromFields(const Fields& j, const std::string& base) {
    // One template for both parsers, so that a line gives the same Change whichever of them read
    // it. Without a "change" member there is nothing to undo, and Read passes over the line.
    if (!j.Has("change")) return std::nullopt;
    std::optional<ChangeKind> kind = KindNamed(j.String("change"));
    if (!kind) throw std::runtime_error("a change of an unknown kind");
    Change c;
    c.kind = *kind;
    // The number and the path are needed for any kind of change and throw when missing. What
    // follows has a default, as a writer leaves out members that do not apply.
    c.number = j.Number("n");
    c.path = Resolve(base, j.Text("path"));
    if (j.Has("source")) c.source = j.Text("source");
    // Undoes the naming in AppendJournalLine: the temporary file of a placing is kept in source,
    // with its path made whole again.
    if (j.Has("temporary")) c.source = Resolve(base, j.Text("temporary"));
    c.bytes = j.NumberOr("bytes", 0);
    c.replaced = j.BoolOr("replaced", false);
    if (auto kept = j.OptionalText("kept")) c.kept = Resolve(base, *kept);
    // Journals written before XXH3-128 came hold SHA-256 digests.
    if (j.Has("xxh128")) {
        c.digest = j.String("xxh128");
        c.digest_kind = DigestKind::kXxh128;
    } else if (j.Has("sha256")) {
        c.digest = j.String("sha256");
        c.digest_kind = DigestKind::kSha256;
    }
    c.identity = j.StringOr("identity");
    c.source_identity = j.StringOr("source_identity");
    c.for_journal = j.BoolOr("for_journal", false);
    // "old" and "new" are octal modes here but texts in a profile entry, so they can be read only
    // once the kind is known.
    if (c.kind == ChangeKind::kMode) {
        c.old_mode = j.Mode("old");
        c.new_mode = j.Mode("new");
    }
    if (c.kind == ChangeKind::kEntry) {
        c.group = j.Text("group");
        c.key = j.Text("key");
        c.existed = j.BoolOr("existed", false);
        c.save = j.NumberOr("save", 0);
        c.hidden = j.BoolOr("hidden", false);
        // The values of a hidden entry stay unset here; Read fills them in when the secrets file
        // has them.
        if (!c.hidden) {
            c.old_value = j.OptionalText("old");
            c.new_value = j.OptionalText("new");
        }
    }
    return c;
}

std::optional<Change> FromJson(const json& j, const std::string& base) {
    // A list or a bare value is valid JSON but records no change.
    if (!j.is_object()) return std::nullopt;
    return FromFields(JsonFields{j}, base);
}

// For the lines written once a run (its first and last) and by undo.
std::string Line(const json& j) {
    // dump() throws for a string that is not UTF-8, so such texts must go through JournalText
    // first. The constructor and End call this inside a try for that reason.
    return j.dump() + "\n";
}

int OpenSpool() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    // The file has no name, so its space is given back when the descriptor closes, even if the
    // process is killed. The mode leaves it to the user alone, as the records hold paths and
    // profile entries.
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without unnamed temporary files: a named one, gone at once.
        std::string name = (dir / "tammig-log-XXXXXX").string();
        // mkostemp() replaces the X's in name itself, and unlink() needs the resulting name. The
        // open descriptor keeps the file usable after that.
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    return fd;
}

// All of text at offset; false when it could not be written whole.
bool WriteAt(int fd, std::string_view text, uint64_t offset) {
    // pwrite() may take only a part, so it goes on from what is done; with 100 bytes at offset 500
    // and 60 taken, the rest goes to 560. The file position is not used: callers keep their own
    // end and move it only after true. An empty text succeeds at once.
    for (size_t done = 0; done < text.size();) {
        ssize_t n =
            pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Calls visit with each whole line of text and whether it was the last one,
// cut short without its line break.
void ForEachLine(std::string_view text,
                 const std::function<void(std::string_view, bool cut_short)>& visit) {
    // The break itself is not passed on, and a text that ends in one brings no empty line after
    // it: "a\nb" gives "a" as whole and "b" as cut short, "a\n" gives just "a".
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            visit(text, true);
            return;
        }
        visit(text.substr(0, end), false);
        text.remove_prefix(end + 1);
    }
}

}  // namespace

// Writes at the descriptor's own position, or at the end for one opened with O_APPEND. After false
// a part of the text may already be in the file.
bool WriteWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Sets error to the errno of a failed open and to 0 once the file is open, so a caller can tell a
// missing file from an empty one; both give an empty text.
std::string ReadWholeFile(const std::string& path, int& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    // The size only saves growing the string step by step. The loop reads until the end of the
    // file, whatever the size said.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Without a journal path this is the whole setup: the changes are numbered, counted and kept for
// the report, and Record and End skip the journal.
ChangeLog::ChangeLog() : spool_(OpenSpool()) {
    if (spool_ < 0) throw std::runtime_error("cannot make a temporary file for the report");
}

ChangeLog::ChangeLog(const std::string& path, const std::string& secrets_path,
                     const std::string& base, const json& header)
    : ChangeLog() {
    path_ = path;
    secrets_path_ = secrets_path;
    base_ = base;
    // O_EXCL makes an existing file an error, so the journal of an earlier run is not written
    // over.
    file_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // The log is made once the delegated constructor is done: a throw from
    // here on runs the destructor, which closes what is open.
    if (file_ < 0)
        throw std::runtime_error("cannot make the journal " + path + ": " + std::strerror(errno));
    // A copy of the caller's header. The mark and the version are set after it and replace members
    // of the same names.
    json first = header;
    first["journal"] = kJournalMark;
    first["version"] = kJournalVersion;
    bool written = false;
    // Making the line can throw as well as writing it, for instance over a text that is not UTF-8.
    // Both end in the same way: the file just made is removed, so no journal without a whole first
    // line stays behind.
    try {
        written = WriteJournal(Line(first));
    } catch (...) {
    }
    if (!written) {
        unlink(path.c_str());
        throw std::runtime_error("cannot write the journal " + path);
    }
}

ChangeLog::~ChangeLog() {
    // Needs the temporary file, so it must come before its descriptor is closed.
    Flush();
    close(spool_);
    if (file_ >= 0) close(file_);
    if (secrets_ >= 0) close(secrets_);
}

bool ChangeLog::WriteJournal(std::string_view line) noexcept {
    // Undo stops at a line cut short, so after a failure the next line
    // goes in its place.
    if (!WriteAt(file_, line, journal_end_)) {
        // Nothing here sets this back to true: one failure marks the log as incomplete for good,
        // even if later lines are written.
        complete_ = false;
        return false;
    }
    journal_end_ += line.size();
    return true;
}

// Const because the reading functions, const themselves, call it first. The buffer is emptied
// after a failure too, so its records are lost to the report rather than tried again.
void ChangeLog::Flush() const noexcept {
    // Readers stop at end_, so what was written of a block that failed is
    // as if never written, and the next records go in its place.
    if (WriteAt(spool_, pending_, end_))
        end_ += pending_.size();
    else
        complete_ = false;
    pending_.clear();
}

// Adds to the totals by kind. Record has by then cleared replaced for a created file, so those
// count as added. Modes, saves of the profile and the notes about placing are steps around other
// changes and add nothing.
void ChangeLog::Count(const Change& change) {
    switch (change.kind) {
        case ChangeKind::kCopy:
        case ChangeKind::kCreate:
            if (change.replaced) {
                ++totals_.files_replaced;
                totals_.bytes_replaced += change.bytes;
            } else {
                ++totals_.files_added;
                totals_.bytes_added += change.bytes;
            }
            break;
        case ChangeKind::kDirectory:
            ++totals_.directories;
            break;
        case ChangeKind::kEntry:
            // An entry that was there counts as changed, a new one as set.
            ++(change.existed ? totals_.entries_changed : totals_.entries_set);
            break;
        case ChangeKind::kRemove:
            ++totals_.files_removed;
            break;
        case ChangeKind::kMode:
        case ChangeKind::kProfileSave:
        case ChangeKind::kPlacing:
        case ChangeKind::kNotPlaced:
            break;
    }
}

uint64_t ChangeLog::Add(const Change& change) noexcept {
    try {
        // A copy into storage that is kept from change to change.
        change_ = change;
    } catch (...) {
        // The number is used up even though the change could not be kept, so it is not given to
        // another change.
        complete_ = false;
        return next_number_++;
    }
    return Record(change_);
}

// The one way into the log, taken by Add and the functions for single kinds. It completes the
// given change, then writes the secret, the journal line and the report's record in this order.
// The number is returned even when something failed; complete_ tells that.
uint64_t ChangeLog::Record(Change& change) noexcept {
    change.number = next_number_++;
    if (change.kind == ChangeKind::kCreate) change.replaced = false;
    if (change.kind == ChangeKind::kEntry) {
        // Decided from the key here, whatever the caller had set, so that values of a secret key
        // cannot reach the journal line.
        change.hidden = IsSecretKey(change.key);
        // An entry that was not there has no old value to go back to.
        if (!change.existed) change.old_value.reset();
    }
    Count(change);
    try {
        if (file_ >= 0) {
            // The secret goes first. If the run dies between the two, the secrets file holds a
            // number that no journal line uses, which Read ignores; the other order could leave a
            // journal line without its values.
            if (change.hidden && !secrets_path_.empty()) WriteSecret(change);
            line_.clear();
            AppendJournalLine(line_, change, base_);
            // The report lists what the journal holds, no more.
            if (!WriteJournal(line_)) return change.number;
        }
        // Collected in memory and written in blocks, as a write to the temporary file for each
        // change would be slow with many files.
        AppendRecord(pending_, change);
        if (pending_.size() >= kFlushAt) Flush();
    } catch (...) {
        complete_ = false;
    }
    return change.number;
}

void ChangeLog::WriteSecret(const Change& change) {
    // Opened at the first hidden entry, so a run without one makes no secrets file. O_EXCL refuses
    // a file that is already there.
    if (secrets_ < 0) {
        secrets_ =
            open(secrets_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        // The mode asked for may have been narrowed, never widened; set it
        // exactly all the same.
        if (secrets_ >= 0) fchmod(secrets_, 0600);
    }
    std::string line;
    JsonObject secret(line);
    // One line per entry, such as {"n":7,"new":"b","old":null}. The number is that of the journal
    // line, the sole link between the two files.
    secret.Number("n", change.number);
    AppendOptionalText(secret.Member("new"), change.new_value);
    AppendOptionalText(secret.Member("old"), change.old_value);
    secret.Close();
    line += '\n';
    if (secrets_ < 0 || !WriteWhole(secrets_, line)) complete_ = false;
}

void ChangeLog::AddFile(const std::string& source, const std::string& target, uint64_t bytes,
                        bool replaced) noexcept {
    try {
        Change change;
        // An empty source means the file was created rather than copied; Record then clears
        // replaced, whatever was passed.
        change.kind = source.empty() ? ChangeKind::kCreate : ChangeKind::kCopy;
        change.source = source;
        change.path = target;
        change.bytes = bytes;
        change.replaced = replaced;
        Record(change);
    } catch (...) {
        // The function is noexcept, so an exception that got out would end the program in the
        // middle of a migration. Copying the strings above can throw when memory runs out.
        complete_ = false;
    }
}

void ChangeLog::AddDirectory(const std::string& path) noexcept {
    try {
        Change change;
        change.kind = ChangeKind::kDirectory;
        change.path = path;
        Record(change);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::AddProfileEntry(const std::string& file, const std::string& group,
                                const std::string& key, const std::optional<std::string>& old_value,
                                const std::string& new_value, uint64_t save) noexcept {
    try {
        Change change;
        change.kind = ChangeKind::kEntry;
        change.path = file;
        change.group = group;
        change.key = key;
        // The absence of an old value is what says that the entry is new.
        change.existed = old_value.has_value();
        change.old_value = old_value;
        change.new_value = new_value;
        change.save = save;
        Record(change);
    } catch (...) {
        complete_ = false;
    }
}

// Writes the closing line, whose presence makes Read report the journal as ended. A run that died
// leaves it out. Without a journal there is nothing to close.
void ChangeLog::End(const json& end) noexcept {
    if (file_ < 0) return;
    try {
        json last = end;
        last["end"] = true;
        WriteJournal(Line(last));
    } catch (...) {
        complete_ = false;
    }
}

std::string ChangeLog::UndoneLine(uint64_t number) {
    // For change 12 this is {"undone":12}; Read collects these numbers apart from the changes.
    return Line(json{{"undone", number}});
}

// Calls visit with the body of each record in order. The body is a view into block, which the next
// read overwrites, so a visitor must copy what it keeps.
void ChangeLog::ReadRecords(const std::function<void(std::string_view)>& visit) const {
    // Brings the records still in memory into the file and into end_, or the latest changes would
    // be missing from the listing.
    Flush();
    std::string block;
    size_t filled = 0;  // the bytes of block read and not yet visited
    for (uint64_t offset = 0; offset < end_;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kFlushAt, end_ - offset));
        // Makes room for a full read behind the bytes left over. A record longer than one block
        // therefore gathers over several rounds, the buffer growing with it.
        if (block.size() < filled + want) block.resize(filled + want);
        ssize_t n = pread(spool_, block.data() + filled, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset += static_cast<uint64_t>(n);
        filled += static_cast<size_t>(n);
        std::string_view rest(block.data(), filled);
        while (std::optional<std::string_view> body = TakeRecord(rest)) visit(*body);
        // A record cut by the end of the block comes first in the next.
        std::memmove(block.data(), rest.data(), rest.size());
        // With 40 bytes of a cut record left over, the next read is placed from byte 40 on and
        // completes it.
        filled = rest.size();
    }
}

// The visitor gets the same object each time and must copy what it wants to keep.
void ChangeLog::ForEachChange(const std::function<void(const Change&)>& visit) const {
    Change change;  // one for all: its storage is reused
    ReadRecords([&](std::string_view body) {
        if (ReadRecord(body, change)) visit(change);
    });
}

// Looks at the kind before decoding, so records of other kinds cost little. To list a single kind,
// pass it twice.
void ChangeLog::ForEachOf(ChangeKind kind, ChangeKind other,
                          const std::function<void(const RecordView&)>& visit) const {
    RecordView record;
    ReadRecords([&](std::string_view body) {
        std::optional<ChangeKind> k = RecordKind(body);
        if ((k == kind || k == other) && ReadRecord(body, record)) visit(record);
    });
}

void ChangeLog::ForEachFile(const std::function<void(const FileChange&)>& visit) const {
    FileChange file;  // one for all: its storage is reused
    ForEachOf(ChangeKind::kCopy, ChangeKind::kCreate, [&](const RecordView& r) {
        file.source.assign(r.source);
        file.target.assign(r.path);
        file.bytes = r.bytes;
        file.replaced = r.replaced;
        visit(file);
    });
}

void ChangeLog::ForEachDirectory(const std::function<void(const std::string&)>& visit) const {
    std::string path;
    ForEachOf(ChangeKind::kDirectory, ChangeKind::kDirectory, [&](const RecordView& r) {
        path.assign(r.path);
        visit(path);
    });
}

void ChangeLog::ForEachRemoval(const std::function<void(const std::string&)>& visit) const {
    std::string path;
    ForEachOf(ChangeKind::kRemove, ChangeKind::kRemove, [&](const RecordView& r) {
        path.assign(r.path);
        visit(path);
    });
}

void ChangeLog::ForEachProfileEntry(const std::function<void(const ProfileChange&)>& visit) const {
    ForEachOf(ChangeKind::kEntry, ChangeKind::kEntry, [&](const RecordView& r) {
        // A new one for each entry: the two optional values are set only when present, and in a
        // reused object those of the entry before would remain.
        ProfileChange entry;
        entry.file = r.path;
        entry.group = r.group;
        entry.key = r.key;
        entry.existed = r.existed;
        entry.hidden = r.hidden;
        if (r.old_value) entry.old_value.emplace(*r.old_value);
        if (r.new_value) entry.new_value.emplace(*r.new_value);
        visit(entry);
    });
}

// Reads a whole journal into memory, with its changes in the order written and their paths
// resolved against base. Throws runtime_error with the journal's path for a file that cannot be
// read, is no journal, has another version or is damaged.
JournalContents ChangeLog::Read(const std::string& path, const std::string& secrets_path,
                                const std::string& base) {
    int error = 0;
    const std::string text = ReadWholeFile(path, error);
    if (error != 0)
        throw std::runtime_error("cannot read the journal " + path + ": " + std::strerror(error));
    JournalContents contents;
    // About two lines a change: an intent and its outcome.
    contents.changes.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) / 2 +
                             1);
    // Raised before a line is looked at, so the first line is 1, both in the messages and in the
    // tests below.
    size_t line_number = 0;
    FlatLine flat;
    ForEachLine(text, [&](std::string_view line, bool cut_short) {
        ++line_number;
        // The lines of changes, read at once; the first and any other form
        // through nlohmann::json.
        if (line_number > 1 && flat.Parse(line)) {
            // Once a line has been taken as flat, a missing or wrong member is damage. It is not
            // tried again with the other parser.
            try {
                if (flat.Has("undone")) {
                    contents.undone.insert(flat.Number("undone"));
                } else if (flat.Has("end")) {
                    contents.ended = true;
                } else if (std::optional<Change> change = FromFields(flat, base)) {
                    contents.changes.push_back(std::move(*change));
                }
            } catch (const std::exception&) {
                throw std::runtime_error(path + " is damaged at line " +
                                         std::to_string(line_number));
            }
            return;
        }
        // With false as its last argument, parse() returns a discarded value for bad text instead
        // of throwing.
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            // Without a readable first line nothing shows that this is a journal, so even a cut
            // one is refused here.
            if (line_number == 1)
                throw std::runtime_error(path + " is no migration journal of tammig");
            if (cut_short) return;  // the run died while writing it
            throw std::runtime_error(path + " is damaged at line " + std::to_string(line_number));
        }
        if (line_number == 1) {
            if (j.value("journal", std::string()) != kJournalMark)
                throw std::runtime_error(path + " is no migration journal of tammig");
            // A missing version becomes 0, which is below the oldest one accepted.
            const int version = j.value("version", 0);
            if (version < kOldestJournalVersion || version > kJournalVersion)
                throw std::runtime_error(path + " is a journal of another version of tammig");
            contents.header = std::move(j);
            return;
        }
        try {
            if (j.contains("undone")) {
                contents.undone.insert(j["undone"].get<uint64_t>());
            } else if (j.contains("end")) {
                contents.ended = true;
            } else if (std::optional<Change> change = FromJson(j, base)) {
                contents.changes.push_back(std::move(*change));
            }
        } catch (const std::exception&) {
            throw std::runtime_error(path + " is damaged at line " + std::to_string(line_number));
        }
    });
    // Only a file without a single byte gets here, as any text at all makes at least one line.
    if (line_number == 0) throw std::runtime_error(path + " is empty: no journal");

    // Preset so that no secrets path counts the same as a missing secrets file: secrets_read is
    // left as it was, hidden entries keep no values, and that is no error.
    int secrets_error = ENOENT;
    const std::string secrets =
        secrets_path.empty() ? std::string() : ReadWholeFile(secrets_path, secrets_error);
    if (secrets_error == 0) {
        contents.secrets_read = true;
        // By change number, the old value first and the new one second. If a number comes twice,
        // the later line counts.
        std::map<uint64_t, std::pair<std::optional<std::string>, std::optional<std::string>>>
            values;
        ForEachLine(secrets, [&](std::string_view line, bool) {
            json j = json::parse(line, nullptr, false);
            // Unlike in the journal, an unreadable line is passed over here: the entry it belonged
            // to stays without values, and the other changes can still be read.
            if (j.is_discarded() || !j.is_object() || !j.contains("n")) return;
            try {
                values[j["n"].get<uint64_t>()] = {OptionalText(j, "old"), OptionalText(j, "new")};
            } catch (const std::exception&) {
            }
        });
        for (Change& change : contents.changes) {
            // Entries that are not hidden have their values from the journal line itself, and
            // nothing from the secrets file replaces them.
            if (change.kind != ChangeKind::kEntry || !change.hidden) continue;
            auto it = values.find(change.number);
            if (it == values.end()) continue;
            change.old_value = it->second.first;
            change.new_value = it->second.second;
        }
    }
    return contents;
}

}  // namespace tammig
