// SPDX-License-Identifier: Apache-2.0
#include "cli/text/format.h"

#include <cmath>
#include <cstdio>

namespace tammig {

std::string HumanBytes(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Switch units before the rounded text would read "1024.0".
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
    return buf;
}

std::string BytesWithHuman(uint64_t bytes) {
    std::string plain = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1024) return plain;
    return plain + " (" + HumanBytes(bytes) + ")";
}

std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Duration(double seconds) {
    if (!(seconds >= 0)) seconds = 0;  // NaN and negatives alike
    if (seconds > 359999) seconds = 359999;
    auto total = static_cast<unsigned>(std::lround(seconds));
    unsigned h = total / 3600, m = total / 60 % 60, s = total % 60;
    char buf[32];
    if (h)
        std::snprintf(buf, sizeof buf, "%u:%02u:%02u", h, m, s);
    else
        std::snprintf(buf, sizeof buf, "%u:%02u", m, s);
    return buf;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendPrintable(out, text);
    return out;
}

void AppendPrintable(std::string& out, std::string_view text) {
    // Names rarely hold a byte to escape: the rest goes in runs.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u >= 0x20 && u != 0x7f && u != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (u == '\\') {
            out += "\\\\";
        } else if (u == '\n') {
            out += "\\n";
        } else if (u == '\t') {
            out += "\\t";
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : Printable(text)) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string HideUrlPassword(std::string_view url) {
    size_t start = url.find("://");
    if (start == std::string_view::npos) return std::string(url);
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start + colon + 1)) + "(hidden)" +
           std::string(url.substr(start + at));
}

std::string_view RelativeView(const std::string& installation, const std::string& path) {
    std::string_view p = path;
    if (!installation.empty() && path.size() > installation.size() &&
        path.compare(0, installation.size(), installation) == 0 &&
        (installation.back() == '/' || path[installation.size()] == '/'))
        return p.substr(installation.size() + (installation.back() == '/' ? 0 : 1));
    return p;
}

std::string RelativeTo(const std::string& installation, const std::string& path) {
    return std::string(RelativeView(installation, path));
}

std::string Folded(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

std::string ModeText(uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
    return buf;
}

void AppendHex(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

}  // namespace tammig
