// SPDX-License-Identifier: Apache-2.0
#include "cli/text/flat_json_line.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cli/text/json_text.h"

namespace tammig {

bool FlatJsonLine::Parse(std::string_view line) {
    members_.clear();
    decoded_used_ = 0;
    p_ = line.data();
    end_ = p_ + line.size();
    if (!Take('{')) return false;
    if (Take('}')) return p_ == end_;
    for (;;) {
        Member m;
        if (!ParseString(m.name) || !Take(':') || !ParseValue(m)) return false;
        for (const Member& other : members_)
            if (other.name == m.name) return false;
        members_.push_back(m);
        if (Take(',')) continue;
        return Take('}') && p_ == end_;
    }
}

bool FlatJsonLine::Has(std::string_view name) const {
    return Find(name) != nullptr;
}

std::string FlatJsonLine::String(std::string_view name) const {
    const Member& m = Need(name);
    if (m.kind != Kind::kString) Wrong();
    return std::string(m.text);
}

std::string FlatJsonLine::Text(std::string_view name) const {
    const Member& m = Need(name);
    if (m.kind != Kind::kString && m.kind != Kind::kHex) Wrong();
    return std::string(m.text);
}

std::optional<std::string> FlatJsonLine::OptionalText(std::string_view name) const {
    const Member* m = Find(name);
    if (!m || m->kind == Kind::kNull) return std::nullopt;
    return Text(name);
}

uint64_t FlatJsonLine::Number(std::string_view name) const {
    const Member& m = Need(name);
    if (m.kind != Kind::kNumber) Wrong();
    return m.number;
}

uint64_t FlatJsonLine::NumberOr(std::string_view name, uint64_t fallback) const {
    return Has(name) ? Number(name) : fallback;
}

bool FlatJsonLine::BoolOr(std::string_view name, bool fallback) const {
    const Member* m = Find(name);
    if (!m) return fallback;
    if (m->kind != Kind::kBool) Wrong();
    return m->number != 0;
}

std::string FlatJsonLine::StringOr(std::string_view name) const {
    return Has(name) ? String(name) : std::string();
}

[[noreturn]] void FlatJsonLine::Wrong() {
    throw std::runtime_error("a member of the wrong form");
}

const FlatJsonLine::Member* FlatJsonLine::Find(std::string_view name) const {
    for (const Member& m : members_)
        if (m.name == name) return &m;
    return nullptr;
}

const FlatJsonLine::Member& FlatJsonLine::Need(std::string_view name) const {
    const Member* m = Find(name);
    if (!m) throw std::runtime_error("a member is missing");
    return *m;
}

bool FlatJsonLine::Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
}

bool FlatJsonLine::TakeWord(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

// A buffer for one decoded text, kept from line to line.
std::string& FlatJsonLine::Decoded() {
    if (decoded_used_ == decoded_.size()) decoded_.emplace_back();
    std::string& out = decoded_[decoded_used_++];
    out.clear();
    return out;
}

int FlatJsonLine::HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FlatJsonLine::Hex4(unsigned& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = HexDigit(*p_++);
        if (d < 0) return false;
        value = value * 16 + unsigned(d);
    }
    return true;
}

void FlatJsonLine::AppendUtf8(std::string& out, unsigned code) {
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
bool FlatJsonLine::Utf8(std::string_view s) {
    unsigned char any = 0;
    for (const char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80 || IsUtf8(s);
}

bool FlatJsonLine::ParseString(std::string_view& out) {
    if (!Take('"')) return false;
    const char* begin = p_;
    // Most texts hold no escape: they are taken where they stand.
    const auto* quote = static_cast<const char*>(std::memchr(p_, '"', size_t(end_ - p_)));
    if (!quote) return false;
    if (!std::memchr(p_, '\\', size_t(quote - p_))) {
        unsigned char low = 0xff, any = 0;
        for (const char* c = p_; c < quote; ++c) {
            low = std::min(low, static_cast<unsigned char>(*c));
            any |= static_cast<unsigned char>(*c);
        }
        if (low < 0x20) return false;
        out = std::string_view(begin, size_t(quote - begin));
        p_ = quote + 1;
        return any < 0x80 || IsUtf8(out);
    }
    std::string& decoded = Decoded();
    decoded.assign(begin, size_t(p_ - begin));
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
                    return false;
                }
                AppendUtf8(decoded, code);
                break;
            }
            default:
                return false;
        }
        run = p_;
    }
    return false;
}

bool FlatJsonLine::ParseValue(Member& m) {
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
            if (m.number > (UINT64_MAX - digit) / 10) return false;
            m.number = m.number * 10 + digit;
        }
        return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
    }
    if (TakeWord("true")) {
        m.kind = Kind::kBool;
        m.number = 1;
        return true;
    }
    if (TakeWord("false")) {
        m.kind = Kind::kBool;
        return true;
    }
    if (TakeWord("null")) {
        m.kind = Kind::kNull;
        return true;
    }
    // {"hex":"..."}: text that is no UTF-8, in lower-case digits.
    std::string_view hex;
    if (!TakeWord("{\"hex\":") || !ParseString(hex) || !Take('}') || hex.size() % 2) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string& decoded = Decoded();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        decoded += char(hi * 16 + lo);
    }
    m.kind = Kind::kHex;
    m.text = decoded;
    return true;
}

}  // namespace tammig
