// SPDX-License-Identifier: Apache-2.0
// String: the runtime's 8-bit text with a 16-bit length.
//
// A String is exactly one pointer wide: records that cross the boundary
// between the plug-in and its host lay Strings out as pointer slots. The text
// is shared between copies (reference counted, not thread-safe) and copied on
// the first change. It may hold any byte, NUL included; GetBuffer() always
// ends in a NUL. The longest text is STRING_MAXLEN characters: whatever would
// make a String longer is cut off at that length.
#ifndef TAM_PLATFORM_STRING_H
#define TAM_PLATFORM_STRING_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/export.h"

inline constexpr uint16_t STRING_LEN = 0xFFFF;       // "all the rest" as a length argument
inline constexpr uint16_t STRING_NOTFOUND = 0xFFFF;  // Search result: no match
inline constexpr uint16_t STRING_MAXLEN = 0xFFFE;

enum StringCompare { COMPARE_LESS = -1, COMPARE_EQUAL = 0, COMPARE_GREATER = 1 };

// Character sets understood by String::Convert (see docs/runtime.md).
using CharSet = uint16_t;
inline constexpr CharSet CHARSET_DONTKNOW = 0;
inline constexpr CharSet CHARSET_ASCII = 1;
inline constexpr CharSet CHARSET_ISO_8859_1 = 2;
inline constexpr CharSet CHARSET_IBM_850 = 3;
inline constexpr CharSet CHARSET_MS_1252 = 4;  // the old installations' profile text
inline constexpr CharSet CHARSET_ISO_8859_15 = 5;
inline constexpr CharSet CHARSET_IBM_437 = 6;
inline constexpr CharSet CHARSET_MACINTOSH = 7;
inline constexpr CharSet CHARSET_KOI8_R = 8;
inline constexpr CharSet CHARSET_UTF8 = 9;

class TAM_PLATFORM_API String {
public:
    String() noexcept = default;
    String(const char* pStr);  // NOLINT: implicit like a literal; null gives the empty text
    String(const char* pStr, uint16_t nLen);
    String(std::string_view aText);  // NOLINT
    explicit String(char c);
    String(const String& rStr) noexcept;
    String(String&& rStr) noexcept;
    ~String();

    String& operator=(const String& rStr) noexcept;
    String& operator=(String&& rStr) noexcept;
    String& operator=(const char* pStr);

    uint16_t Len() const noexcept;
    bool IsEmpty() const noexcept { return Len() == 0; }
    // The text, NUL-terminated; valid until the String is next changed.
    const char* GetBuffer() const noexcept;
    const char* GetStr() const noexcept { return GetBuffer(); }
    std::string_view View() const noexcept { return {GetBuffer(), Len()}; }
    std::string ToStd() const { return std::string(View()); }
    // The character at nIndex; 0 past the end.
    char GetChar(uint16_t nIndex) const noexcept;

    String& operator+=(const String& rStr);
    String& operator+=(const char* pStr);
    String& operator+=(char c);
    String& operator+=(uint16_t n);  // decimal
    String& Append(std::string_view aText);

    // Piece nToken (0-based) of the text cut at cSep; empty past the last.
    // rIndex is where the search starts; afterwards it is the start of the
    // next piece, or STRING_NOTFOUND when there is none.
    String GetToken(uint16_t nToken, char cSep, uint16_t& rIndex) const;
    String GetToken(uint16_t nToken, char cSep = ';') const;
    // Number of pieces: 0 for the empty text, otherwise separators + 1.
    uint16_t GetTokenCount(char cSep = ';') const;

    String& EraseLeadingChars(char c = ' ');
    String& EraseTrailingChars(char c = ' ');
    String& EraseAllChars(char c);

    String Copy(uint16_t nIndex = 0, uint16_t nCount = STRING_LEN) const;
    // Removes the range and returns what was removed.
    String Cut(uint16_t nIndex = 0, uint16_t nCount = STRING_LEN);
    String& Erase(uint16_t nIndex = 0, uint16_t nCount = STRING_LEN);
    String& Insert(const String& rStr, uint16_t nIndex = STRING_LEN);

    uint16_t Search(const String& rStr, uint16_t nIndex = 0) const;
    uint16_t Search(const char* pStr, uint16_t nIndex = 0) const;
    uint16_t Search(char c, uint16_t nIndex = 0) const;
    // Replaces the first occurrence at or after nIndex; returns its index or
    // STRING_NOTFOUND.
    uint16_t SearchAndReplace(const String& rOld, const String& rNew, uint16_t nIndex = 0);

    String& ToLower();  // ASCII letters, in place
    String& ToUpper();
    String Lower() const;
    String Upper() const;

    // Compares at most nLen characters: COMPARE_EQUAL, COMPARE_LESS or
    // COMPARE_GREATER (bytes compared as unsigned).
    StringCompare Compare(const String& rStr, uint16_t nLen = STRING_LEN) const;
    // The same, ignoring ASCII letter case.
    StringCompare ICompare(const String& rStr, uint16_t nLen = STRING_LEN) const;
    bool Equals(const String& rStr) const { return Compare(rStr) == COMPARE_EQUAL; }

    // The decimal value of the leading digits (after leading blanks), modulo
    // 2^16; 0 when the text starts with no digit.
    uint16_t ToUInt16() const;
    uint32_t ToUInt32() const;

    // Converts the text in place between character sets. With bReplace, a
    // byte or character the target set cannot represent becomes '?'; without
    // it the text is left unchanged when anything cannot be converted.
    // Returns false when nothing was converted (unknown set, or a failure
    // without bReplace).
    bool Convert(CharSet eSource, CharSet eTarget, bool bReplace = true);

    friend bool operator==(const String& a, const String& b) { return a.Equals(b); }
    friend bool operator<(const String& a, const String& b) { return a.Compare(b) == COMPARE_LESS; }
    friend String operator+(const String& a, const String& b) {
        String aRes(a);
        aRes += b;
        return aRes;
    }

private:
    struct Data;
    Data* MakeUnique(uint16_t nCapacity);
    void Assign(std::string_view aText);
    void Release() noexcept;

    Data* pData = nullptr;  // null is the empty text
};

static_assert(sizeof(String) == sizeof(void*), "a String is one pointer");

#endif
