// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/journal_format.h"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "cli/text/format.h"
#include "cli/text/json_text.h"

namespace tammig {

using nlohmann::json;

// Turns the values of journal lines into text and back. Texts take one of two forms, a JSON string
// or a hex object, as IsUtf8() decides: JournalText() and AppendText() write them,
// FromJournalText() reads both. Relative() and Resolve() are such a pair for paths, KindName() and
// KindNamed() for kinds of change, so a change to one half needs its match in the other.
// IsSecretKey() stands apart and looks for its word at every offset of a key, in lower case.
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

json JournalText(std::string_view text) {
    if (IsUtf8(text)) return std::string(text);
    std::string hex;
    AppendHex(hex, text);
    return json{{"hex", hex}};
}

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
    // Checked before the loop, which reads two digits at a time; "ff" gives 15 * 16 + 15 = 255,
    // one byte.
    if (hex.size() % 2) throw std::runtime_error("a text of the wrong form");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return out;
}

namespace journal_format {

namespace {

// Read in both directions. These names stand in journals on disk, and the reader refuses a line
// whose kind has no row here.
constexpr std::pair<ChangeKind, const char*> kKindNames[] = {
    {ChangeKind::kCopy, "copy"},           {ChangeKind::kCreate, "create"},
    {ChangeKind::kDirectory, "directory"}, {ChangeKind::kMode, "mode"},
    {ChangeKind::kProfileSave, "profile"}, {ChangeKind::kEntry, "entry"},
    {ChangeKind::kPlacing, "placing"},     {ChangeKind::kNotPlaced, "not-placed"},
    {ChangeKind::kRemove, "remove"},       {ChangeKind::kMaking, "making"}};

}  // namespace

void AppendText(std::string& out, std::string_view s) {
    if (IsUtf8(s)) {
        AppendJsonString(out, s);
        return;
    }
    out += "{\"hex\":\"";
    AppendHex(out, s);
    out += "\"}";
}

void AppendOptionalText(std::string& out, const std::optional<std::string>& s) {
    if (s)
        AppendText(out, *s);
    else
        out += "null";
}

std::optional<std::string> OptionalText(const json& record, const char* field) {
    auto it = record.find(field);
    // A missing member and a null both mean no value; a value of the wrong form still throws.
    if (it == record.end() || it->is_null()) return std::nullopt;
    return FromJournalText(*it);
}

std::string_view Relative(const std::string& base, const std::string& path) {
    std::string_view p = path;
    if (base.empty() || path.empty()) return p;
    if (path == base) return ".";
    // The byte after base must be a slash, or base must end in one: with base "/srv/a", "/srv/a/x"
    // gives "x" but "/srv/ab/x" stays whole. The result is a view into path and must not outlive
    // it.
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
        (base.back() == '/' || path[base.size()] == '/'))
        return p.substr(base.size() + (base.back() == '/' ? 0 : 1));
    return p;
}

std::string Resolve(const std::string& base, const std::string& path) {
    // An absolute path was outside base when written and comes back unchanged.
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    if (path == ".") return base;
    return base + (base.back() == '/' ? "" : "/") + path;
}

uint32_t ModeFrom(const std::string& text) {
    // Read as octal, so "0644" gives 420; bits above the permission bits are dropped.
    return static_cast<uint32_t>(std::stoul(text, nullptr, 8)) & 07777;
}

const char* KindName(ChangeKind kind) {
    for (const auto& [k, text] : kKindNames)
        if (kind == k) return text;
    return "";
}

std::optional<ChangeKind> KindNamed(std::string_view name) {
    for (const auto& [k, text] : kKindNames)
        if (name == text) return k;
    return std::nullopt;
}

void ForEachLine(std::string_view text,
                 const std::function<void(std::string_view, bool cut_short)>& visit) {
    // "a\nb" gives "a" as whole and "b" as cut short; a text that ends in a line break gives no
    // empty last line.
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

std::string Line(const json& j) {
    // dump() escapes line breaks inside strings, so a record stays on one line; it throws for
    // strings that are not UTF-8, which therefore have to go through JournalText() first.
    return j.dump() + "\n";
}

}  // namespace journal_format

}  // namespace tammig
