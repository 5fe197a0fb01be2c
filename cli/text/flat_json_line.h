// SPDX-License-Identifier: Apache-2.0
// A line of one flat JSON object as JsonObject writes it, read without
// building JSON values: members without spaces between them, each a
// string, an unsigned integer, true, false, null or {"hex":"..."} (bytes
// that are no UTF-8, as a journal keeps them). A journal of a hundred
// thousand copies is read so at the start of every run that goes on after
// an incomplete one. Any other form (a list, spaces, a fraction, a name
// twice, text that is no UTF-8) is refused, for nlohmann::json to read.
#ifndef TAMMIG_CLI_TEXT_FLAT_JSON_LINE_H
#define TAMMIG_CLI_TEXT_FLAT_JSON_LINE_H

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tammig {

class FlatJsonLine {
public:
    // False for a line of another form; the members are then undefined.
    bool Parse(std::string_view line);

    // The members, by name. Each throws std::runtime_error for a member
    // that is missing or of another form. A text is a string or hex; a
    // string is a string only.
    bool Has(std::string_view name) const;
    std::string String(std::string_view name) const;
    std::string Text(std::string_view name) const;
    std::optional<std::string> OptionalText(std::string_view name) const;
    uint64_t Number(std::string_view name) const;
    uint64_t NumberOr(std::string_view name, uint64_t fallback) const;
    bool BoolOr(std::string_view name, bool fallback) const;
    std::string StringOr(std::string_view name) const;

private:
    enum class Kind { kString, kHex, kNumber, kBool, kNull };
    // Texts point into the line, or into a decoded copy where the line
    // holds escapes or hex.
    struct Member {
        std::string_view name;
        Kind kind = Kind::kNull;
        std::string_view text;
        uint64_t number = 0;
    };

    [[noreturn]] static void Wrong();
    const Member* Find(std::string_view name) const;
    const Member& Need(std::string_view name) const;
    bool Take(char c);
    bool TakeWord(std::string_view word);
    // A buffer for one decoded text, kept from line to line.
    std::string& Decoded();
    static int HexDigit(char c);
    bool Hex4(unsigned& value);
    static void AppendUtf8(std::string& out, unsigned code);
    // Strict UTF-8, as JSON strings hold it; runs of ASCII at once.
    static bool Utf8(std::string_view s);
    bool ParseString(std::string_view& out);
    bool ParseValue(Member& m);

    std::vector<Member> members_;
    // Decoded texts; a deque, so that a view of one stays valid while more
    // are made.
    std::deque<std::string> decoded_;
    size_t decoded_used_ = 0;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
};

}  // namespace tammig

#endif
