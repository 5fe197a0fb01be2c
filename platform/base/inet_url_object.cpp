// SPDX-License-Identifier: Apache-2.0
#include "platform/inet_url_object.h"

#include <uriparser/Uri.h>

#include <array>

namespace {

struct SchemeInfo {
    std::string_view aName;    // as matched, lower case
    std::string_view aScheme;  // as GetScheme gives it
};

// Indexed by INetProtocol.
constexpr std::array<SchemeInfo, INET_PROT_END> aSchemes{{
    {"", ""},
    {"ftp", "ftp://"},
    {"http", "http://"},
    {"file", "file://"},
    {"mailto", "mailto:"},
    {"https", "https://"},
    {"imap", "imap://"},
    {"private", "private:"},
    {"pop3", "pop3://"},
    {"out", "out://"},
    {"vim", "vim://"},
    {"smtp", "smtp://"},
    {"ldap", "ldap://"},
    {"data", "data:"},
    {"javascript", "javascript:"},
    {"macro", "macro:"},
    {"slot", "slot:"},
    {"cid", "cid:"},
    {"telnet", "telnet://"},
    {"nntp", "nntp://"},
    {"webdav", "webdav://"},
    {"component", "component:"},
    {"news", "news:"},
}};

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Character classes by byte value, looked up rather than searched: URLs are
// turned into cache file names for every view of an installation.
enum : uint8_t { CHAR_UNRESERVED = 1, CHAR_DELIMITER = 2 };

constexpr std::array<uint8_t, 256> MakeCharClasses() {
    std::array<uint8_t, 256> a{};
    for (int c = 'A'; c <= 'Z'; ++c) a[c] = CHAR_UNRESERVED;
    for (int c = 'a'; c <= 'z'; ++c) a[c] = CHAR_UNRESERVED;
    for (int c = '0'; c <= '9'; ++c) a[c] = CHAR_UNRESERVED;
    for (char c : std::string_view("-._~")) a[static_cast<unsigned char>(c)] = CHAR_UNRESERVED;
    for (char c : std::string_view(":/?#[]@!$&'()*+,;="))
        a[static_cast<unsigned char>(c)] = CHAR_DELIMITER;
    return a;
}
constexpr std::array<uint8_t, 256> aCharClasses = MakeCharClasses();

bool IsUnreserved(unsigned char c) {
    return aCharClasses[c] == CHAR_UNRESERVED;
}

// Characters that may stand in a URL as they are.
bool IsUrlChar(unsigned char c) {
    return aCharClasses[c] != 0;
}

void AppendEscaped(std::string& rOut, unsigned char c) {
    static constexpr char aHex[] = "0123456789ABCDEF";
    rOut += '%';
    rOut += aHex[c >> 4];
    rOut += aHex[c & 0xF];
}

std::string EncodeForParsing(std::string_view aIn) {
    std::string aOut;
    aOut.reserve(aIn.size());
    for (size_t i = 0; i < aIn.size(); ++i) {
        auto c = static_cast<unsigned char>(aIn[i]);
        if (c == '%' && i + 2 < aIn.size() && IsHex(aIn[i + 1]) && IsHex(aIn[i + 2]))
            aOut += '%';
        else if (c != '%' && IsUrlChar(c))
            aOut += static_cast<char>(c);
        else
            AppendEscaped(aOut, c);
    }
    return aOut;
}

std::string_view RangeText(const UriTextRangeA& r) {
    if (!r.first || !r.afterLast || r.afterLast <= r.first) return {};
    return std::string_view(r.first, static_cast<size_t>(r.afterLast - r.first));
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

INetProtocol INetURLObject::GetProtocolOfScheme(std::string_view aScheme) {
    if (aScheme.empty()) return INET_PROT_NOT_VALID;
    for (uint16_t n = 1; n < INET_PROT_END; ++n) {
        std::string_view aName = aSchemes[n].aName;
        if (aName.size() != aScheme.size()) continue;
        bool bSame = true;
        for (size_t i = 0; i < aName.size() && bSame; ++i)
            bSame = AsciiLower(aScheme[i]) == aName[i];
        if (bSame) return static_cast<INetProtocol>(n);
    }
    return INET_PROT_NOT_VALID;
}

String INetURLObject::GetScheme(INetProtocol eProtocol) {
    if (eProtocol >= INET_PROT_END) return String();
    return String(aSchemes[eProtocol].aScheme);
}

INetURLObject::INetURLObject(const String& rURL, bool bEncode)
    : aURL(bEncode ? EncodeForParsing(rURL.View()) : std::string(rURL.View())) {
    UriUriA aUri;
    const char* pErrorPos = nullptr;
    const char* pBegin = aURL.data();
    const char* pEnd = pBegin + aURL.size();
    if (uriParseSingleUriExA(&aUri, pBegin, pEnd, &pErrorPos) != URI_SUCCESS) {
        aURL.clear();
        return;
    }
    INetProtocol eProt = GetProtocolOfScheme(RangeText(aUri.scheme));
    std::string_view aUserInfo = RangeText(aUri.userInfo);
    std::string_view aHostText = RangeText(aUri.hostText);
    std::string_view aPortText = RangeText(aUri.portText);

    bool bPortOk = true;
    uint32_t nPortValue = 0;
    for (char c : aPortText) {
        nPortValue = nPortValue * 10 + static_cast<uint32_t>(c - '0');
        if (nPortValue > 0xFFFF) {
            bPortOk = false;
            break;
        }
    }

    if (eProt != INET_PROT_NOT_VALID && bPortOk) {
        // The path is everything between the authority (or the scheme's ':')
        // and the query or fragment; neither the authority nor the path can hold
        // '?' or '#', and the authority holds no '/', so plain searches find the
        // borders exactly.
        std::string_view aText(aURL);
        // A known scheme is never empty and always followed by its ':'.
        size_t nStart = static_cast<size_t>(aUri.scheme.afterLast - pBegin) + 1;
        if (aText.substr(nStart).starts_with("//")) {
            nStart = aText.find_first_of("/?#", nStart + 2);
            if (nStart == std::string_view::npos) nStart = aText.size();
        }
        size_t nEnd = aText.find_first_of("?#", nStart);
        if (nEnd == std::string_view::npos) nEnd = aText.size();
        size_t nColon = aUserInfo.find(':');
        aUser = aUserInfo.substr(0, nColon);
        if (nColon != std::string_view::npos) aPass = aUserInfo.substr(nColon + 1);
        aHost = aHostText;
        bHasPort = !aPortText.empty();
        nPort = nPortValue;
        aPath = aText.substr(nStart, nEnd - nStart);
        eProtocol = eProt;
    } else {
        aURL.clear();
    }
    uriFreeUriMembersA(&aUri);
}

std::string INetURLObject::Escape(std::string_view aText) {
    std::string aOut;
    aOut.reserve(aText.size());
    for (char c : aText) {
        auto u = static_cast<unsigned char>(c);
        if (IsUnreserved(u))
            aOut += c;
        else
            AppendEscaped(aOut, u);
    }
    return aOut;
}

void INetURLObject::Escape(String& rText) {
    std::string aOut = Escape(rText.View());
    if (aOut.size() > STRING_MAXLEN) {
        // Cut where an escape begins or a plain character stands, never
        // inside "%XX": a partial escape would read as another text.
        size_t nCut = STRING_MAXLEN;
        for (size_t i = 1; i <= 2; ++i)
            if (aOut[nCut - i] == '%') nCut -= i;
        aOut.resize(nCut);
    }
    rText = String(aOut);
}
