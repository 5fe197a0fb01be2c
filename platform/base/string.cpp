// SPDX-License-Identifier: Apache-2.0
#include "platform/string.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

struct String::Data {
    uint32_t nRefCount;
    uint16_t nLen;
    uint16_t nCapacity;
    char* Chars() { return reinterpret_cast<char*>(this + 1); }

    // A new, unshared buffer holding aText (already clipped to the cap).
    static Data* New(std::string_view aText, uint16_t nCapacity) {
        void* pMem = ::operator new(sizeof(Data) + size_t(nCapacity) + 1);
        Data* p = static_cast<Data*>(pMem);
        p->nRefCount = 1;
        p->nLen = static_cast<uint16_t>(aText.size());
        p->nCapacity = nCapacity;
        if (!aText.empty()) std::memcpy(p->Chars(), aText.data(), aText.size());
        p->Chars()[aText.size()] = 0;
        return p;
    }
    // Whether a pointer lies in this buffer, where a change could move or
    // overwrite it.
    bool Holds(const char* p) {
        std::less_equal<const char*> aLessEq;
        return aLessEq(Chars(), p) && aLessEq(p, Chars() + nCapacity);
    }
};

namespace {

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

uint16_t Clamp(size_t n) {
    return static_cast<uint16_t>(std::min<size_t>(n, STRING_MAXLEN));
}

// Returns the range [nIndex, nIndex+nCount) clipped to a text of nLen.
std::pair<uint16_t, uint16_t> ClipRange(uint16_t nLen, uint16_t nIndex, uint16_t nCount) {
    if (nIndex >= nLen) return {nLen, 0};
    uint16_t nAvail = static_cast<uint16_t>(nLen - nIndex);
    return {nIndex, std::min(nAvail, nCount)};
}

// The length of the well-formed UTF-8 character at p; when the bytes there
// are not one, the length of their longest start that could begin one (at
// least 1), so that each malformed sequence is replaced once.
size_t Utf8Length(const char* p, size_t nLeft) {
    auto c = static_cast<unsigned char>(p[0]);
    size_t n;
    unsigned char nLow = 0x80, nHigh = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) nLow = 0xA0;   // no overlong forms
        if (c == 0xED) nHigh = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) nLow = 0x90;
        if (c == 0xF4) nHigh = 0x8F;  // nothing past U+10FFFF
    } else {
        return 1;
    }
    // A sequence cut short or broken off counts as far as it went right:
    // its lead byte and the continuation bytes that still fit it.
    for (size_t i = 1; i < n; ++i) {
        if (i >= nLeft) return i;
        auto d = static_cast<unsigned char>(p[i]);
        if (d < (i == 1 ? nLow : 0x80) || d > (i == 1 ? nHigh : 0xBF)) return i;
    }
    return n;
}

const char* IconvName(CharSet e) {
    switch (e) {
        case CHARSET_ASCII:
            return "ASCII";
        case CHARSET_ISO_8859_1:
            return "ISO-8859-1";
        case CHARSET_IBM_850:
            return "IBM850";
        case CHARSET_MS_1252:
            return "WINDOWS-1252";
        case CHARSET_ISO_8859_15:
            return "ISO-8859-15";
        case CHARSET_IBM_437:
            return "IBM437";
        case CHARSET_MACINTOSH:
            return "MACINTOSH";
        case CHARSET_KOI8_R:
            return "KOI8-R";
        case CHARSET_UTF8:
            return "UTF-8";
        default:
            return nullptr;
    }
}

}  // namespace

String::Data* String::MakeUnique(uint16_t nCapacity) {
    if (pData && pData->nRefCount == 1 && pData->nCapacity >= nCapacity) return pData;
    Data* pNew = Data::New(View(), std::max(nCapacity, Len()));
    Release();
    pData = pNew;
    return pData;
}

void String::Release() noexcept {
    if (pData && --pData->nRefCount == 0) ::operator delete(pData);
    pData = nullptr;
}

void String::Assign(std::string_view aText) {
    aText = aText.substr(0, Clamp(aText.size()));
    // The new text may lie in the old buffer: copy it before letting go.
    Data* pNew = aText.empty() ? nullptr : Data::New(aText, static_cast<uint16_t>(aText.size()));
    Release();
    pData = pNew;
}

String::String(const char* pStr) {
    if (pStr) Assign(std::string_view(pStr));
}
String::String(const char* pStr, uint16_t nLen) {
    if (pStr) Assign(std::string_view(pStr, nLen == STRING_LEN ? std::strlen(pStr) : nLen));
}
String::String(std::string_view aText) {
    Assign(aText);
}
String::String(char c) {
    Assign(std::string_view(&c, 1));
}
String::String(const String& rStr) noexcept : pData(rStr.pData) {
    if (pData) ++pData->nRefCount;
}
String::String(String&& rStr) noexcept : pData(rStr.pData) {
    rStr.pData = nullptr;
}
String::~String() {
    Release();
}

String& String::operator=(const String& rStr) noexcept {
    Data* pNew = rStr.pData;  // read before Release, which clears a self-assigned rStr
    if (pNew) ++pNew->nRefCount;
    Release();
    pData = pNew;
    return *this;
}
String& String::operator=(String&& rStr) noexcept {
    if (this != &rStr) {
        Release();
        pData = rStr.pData;
        rStr.pData = nullptr;
    }
    return *this;
}
String& String::operator=(const char* pStr) {
    Assign(pStr ? std::string_view(pStr) : std::string_view());
    return *this;
}

uint16_t String::Len() const noexcept {
    return pData ? pData->nLen : 0;
}
const char* String::GetBuffer() const noexcept {
    return pData ? pData->Chars() : "";
}
char String::GetChar(uint16_t nIndex) const noexcept {
    return nIndex < Len() ? pData->Chars()[nIndex] : 0;
}

String& String::Append(std::string_view aText) {
    uint16_t nLen = Len();
    size_t nAdd = std::min<size_t>(aText.size(), STRING_MAXLEN - nLen);
    if (nAdd == 0) return *this;
    if (pData && pData->Holds(aText.data())) {
        // Part of this very text: growing may move it.
        std::string aCopy(aText.substr(0, nAdd));
        return Append(aCopy);
    }
    uint16_t nNewLen = static_cast<uint16_t>(nLen + nAdd);
    // Grow geometrically so that a run of appends stays linear.
    uint16_t nCap = nNewLen;
    if (pData && pData->nRefCount == 1 && pData->nCapacity < nNewLen)
        nCap = Clamp(std::max<size_t>(nNewLen, size_t(pData->nCapacity) * 2));
    Data* p = MakeUnique(nCap);
    std::memmove(p->Chars() + nLen, aText.data(), nAdd);
    p->nLen = nNewLen;
    p->Chars()[nNewLen] = 0;
    return *this;
}

String& String::operator+=(const String& rStr) {
    if (!pData) {
        *this = rStr;  // share instead of copying
        return *this;
    }
    return Append(rStr.View());
}
String& String::operator+=(const char* pStr) {
    return pStr ? Append(std::string_view(pStr)) : *this;
}
String& String::operator+=(char c) {
    return Append(std::string_view(&c, 1));
}
String& String::operator+=(uint16_t n) {
    return Append(std::to_string(n));
}

String String::GetToken(uint16_t nToken, char cSep, uint16_t& rIndex) const {
    std::string_view aText = View();
    if (rIndex == STRING_NOTFOUND || rIndex > aText.size()) {
        rIndex = STRING_NOTFOUND;
        return String();
    }
    size_t nStart = rIndex;
    for (uint16_t i = 0; i < nToken; ++i) {
        size_t nPos = aText.find(cSep, nStart);
        if (nPos == std::string_view::npos) {
            rIndex = STRING_NOTFOUND;
            return String();
        }
        nStart = nPos + 1;
    }
    size_t nEnd = aText.find(cSep, nStart);
    if (nEnd == std::string_view::npos) {
        rIndex = STRING_NOTFOUND;
        return String(aText.substr(nStart));
    }
    rIndex = static_cast<uint16_t>(nEnd + 1);
    return String(aText.substr(nStart, nEnd - nStart));
}

String String::GetToken(uint16_t nToken, char cSep) const {
    uint16_t nIndex = 0;
    return GetToken(nToken, cSep, nIndex);
}

uint16_t String::GetTokenCount(char cSep) const {
    if (IsEmpty()) return 0;
    std::string_view aText = View();
    return static_cast<uint16_t>(std::count(aText.begin(), aText.end(), cSep) + 1);
}

String& String::EraseLeadingChars(char c) {
    std::string_view aText = View();
    size_t n = 0;
    while (n < aText.size() && aText[n] == c) ++n;
    if (n) Erase(0, static_cast<uint16_t>(n));
    return *this;
}

String& String::EraseTrailingChars(char c) {
    uint16_t nLen = Len();
    uint16_t nNew = nLen;
    while (nNew > 0 && pData->Chars()[nNew - 1] == c) --nNew;
    if (nNew != nLen) Erase(nNew);
    return *this;
}

String& String::EraseAllChars(char c) {
    if (Search(c) == STRING_NOTFOUND) return *this;
    std::string aText(View());
    aText.erase(std::remove(aText.begin(), aText.end(), c), aText.end());
    Assign(aText);
    return *this;
}

String String::Copy(uint16_t nIndex, uint16_t nCount) const {
    auto [nStart, n] = ClipRange(Len(), nIndex, nCount);
    if (nStart == 0 && n == Len()) return *this;
    return String(View().substr(nStart, n));
}

String String::Cut(uint16_t nIndex, uint16_t nCount) {
    String aCut = Copy(nIndex, nCount);
    Erase(nIndex, nCount);
    return aCut;
}

String& String::Erase(uint16_t nIndex, uint16_t nCount) {
    auto [nStart, n] = ClipRange(Len(), nIndex, nCount);
    if (n == 0) return *this;
    if (nStart == 0 && n == Len()) {
        Release();
        return *this;
    }
    Data* p = MakeUnique(Len());
    std::memmove(p->Chars() + nStart, p->Chars() + nStart + n, p->nLen - nStart - n);
    p->nLen = static_cast<uint16_t>(p->nLen - n);
    p->Chars()[p->nLen] = 0;
    return *this;
}

String& String::Insert(const String& rStr, uint16_t nIndex) {
    if (nIndex >= Len()) return *this += rStr;
    std::string aText(View());
    aText.insert(nIndex, rStr.View());
    Assign(aText);
    return *this;
}

uint16_t String::Search(const String& rStr, uint16_t nIndex) const {
    std::string_view aText = View();
    if (nIndex > aText.size()) return STRING_NOTFOUND;
    size_t nPos = aText.find(rStr.View(), nIndex);
    return nPos == std::string_view::npos ? STRING_NOTFOUND : static_cast<uint16_t>(nPos);
}
uint16_t String::Search(const char* pStr, uint16_t nIndex) const {
    return Search(String(pStr), nIndex);
}
uint16_t String::Search(char c, uint16_t nIndex) const {
    std::string_view aText = View();
    if (nIndex >= aText.size()) return STRING_NOTFOUND;
    size_t nPos = aText.find(c, nIndex);
    return nPos == std::string_view::npos ? STRING_NOTFOUND : static_cast<uint16_t>(nPos);
}

uint16_t String::SearchAndReplace(const String& rOld, const String& rNew, uint16_t nIndex) {
    if (rOld.IsEmpty()) return STRING_NOTFOUND;
    uint16_t nPos = Search(rOld, nIndex);
    if (nPos == STRING_NOTFOUND) return nPos;
    std::string aText(View());
    aText.replace(nPos, rOld.Len(), rNew.View());
    Assign(aText);
    return nPos;
}

String& String::ToLower() {
    uint16_t nLen = Len();
    for (uint16_t i = 0; i < nLen; ++i) {
        char c = pData->Chars()[i];
        if (AsciiLower(c) != c) {
            Data* p = MakeUnique(nLen);
            for (uint16_t j = i; j < nLen; ++j) p->Chars()[j] = AsciiLower(p->Chars()[j]);
            break;
        }
    }
    return *this;
}

String& String::ToUpper() {
    uint16_t nLen = Len();
    for (uint16_t i = 0; i < nLen; ++i) {
        char c = pData->Chars()[i];
        if (AsciiUpper(c) != c) {
            Data* p = MakeUnique(nLen);
            for (uint16_t j = i; j < nLen; ++j) p->Chars()[j] = AsciiUpper(p->Chars()[j]);
            break;
        }
    }
    return *this;
}

String String::Lower() const {
    String aCopy(*this);
    return aCopy.ToLower();
}
String String::Upper() const {
    String aCopy(*this);
    return aCopy.ToUpper();
}

namespace {
template <typename Fold>
StringCompare CompareWith(std::string_view a, std::string_view b, uint16_t nLen, Fold fold) {
    size_t nA = std::min<size_t>(a.size(), nLen);
    size_t nB = std::min<size_t>(b.size(), nLen);
    size_t n = std::min(nA, nB);
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(fold(a[i]));
        auto cb = static_cast<unsigned char>(fold(b[i]));
        if (ca != cb) return ca < cb ? COMPARE_LESS : COMPARE_GREATER;
    }
    if (nA == nB) return COMPARE_EQUAL;
    return nA < nB ? COMPARE_LESS : COMPARE_GREATER;
}
}  // namespace

StringCompare String::Compare(const String& rStr, uint16_t nLen) const {
    return CompareWith(View(), rStr.View(), nLen, [](char c) { return c; });
}
StringCompare String::ICompare(const String& rStr, uint16_t nLen) const {
    return CompareWith(View(), rStr.View(), nLen, AsciiLower);
}

uint32_t String::ToUInt32() const {
    std::string_view aText = View();
    size_t i = 0;
    while (i < aText.size() && (aText[i] == ' ' || aText[i] == '\t')) ++i;
    uint32_t n = 0;
    for (; i < aText.size() && aText[i] >= '0' && aText[i] <= '9'; ++i)
        n = n * 10 + static_cast<uint32_t>(aText[i] - '0');
    return n;
}
uint16_t String::ToUInt16() const {
    return static_cast<uint16_t>(ToUInt32());
}

bool String::Convert(CharSet eSource, CharSet eTarget, bool bReplace) {
    const char* pFrom = IconvName(eSource);
    const char* pTo = IconvName(eTarget);
    if (!pFrom || !pTo) return false;
    if (eSource == eTarget || IsEmpty()) return true;

    iconv_t hConv = iconv_open(pTo, pFrom);
    if (hConv == reinterpret_cast<iconv_t>(-1)) return false;

    std::string aIn(View());
    std::string aOut;
    aOut.reserve(aIn.size() * 2);
    char* pIn = aIn.data();
    size_t nInLeft = aIn.size();
    char aChunk[1024];
    bool bOk = true;
    while (nInLeft > 0) {
        char* pOut = aChunk;
        size_t nOutLeft = sizeof(aChunk);
        size_t nRes = iconv(hConv, &pIn, &nInLeft, &pOut, &nOutLeft);
        aOut.append(aChunk, static_cast<size_t>(pOut - aChunk));
        if (nRes != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // A character the target lacks, or a byte that is no character:
        // either becomes one '?'.
        if (!bReplace) {
            bOk = false;
            break;
        }
        aOut.push_back('?');
        size_t nSkip = eSource == CHARSET_UTF8 ? Utf8Length(pIn, nInLeft) : 1;
        pIn += nSkip;
        nInLeft -= nSkip;
        iconv(hConv, nullptr, nullptr, nullptr, nullptr);
    }
    if (bOk) {
        char* pOut = aChunk;
        size_t nOutLeft = sizeof(aChunk);
        iconv(hConv, nullptr, nullptr, &pOut, &nOutLeft);
        aOut.append(aChunk, static_cast<size_t>(pOut - aChunk));
    }
    iconv_close(hConv);
    if (!bOk) return false;

    // A text that grows past the longest String keeps whole characters only.
    if (aOut.size() > STRING_MAXLEN) {
        size_t nCut = STRING_MAXLEN;
        if (eTarget == CHARSET_UTF8)
            while (nCut > 0 && (static_cast<unsigned char>(aOut[nCut]) & 0xC0) == 0x80) --nCut;
        aOut.resize(nCut);
    }
    Assign(aOut);
    return true;
}
