// SPDX-License-Identifier: Apache-2.0
#include "platform/string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string S(const String& r) {
    return r.ToStd();
}

// Whether a text is well-formed UTF-8 (no cut or stray sequences).
bool IsWholeUtf8(std::string_view a) {
    size_t i = 0;
    while (i < a.size()) {
        auto c = static_cast<unsigned char>(a[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > a.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(a[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(StringTest, IsOnePointerAndEmptyByDefault) {
    String a;
    EXPECT_EQ(sizeof(String), sizeof(void*));
    EXPECT_EQ(a.Len(), 0);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_STREQ(a.GetBuffer(), "");
    EXPECT_EQ(String(static_cast<const char*>(nullptr)).Len(), 0);
}

TEST(StringTest, HoldsAnyByte) {
    String a("a\0b", 3);
    EXPECT_EQ(a.Len(), 3);
    EXPECT_EQ(a.GetChar(1), '\0');
    EXPECT_EQ(a.GetChar(2), 'b');
    EXPECT_EQ(a.GetChar(3), '\0');  // past the end
    EXPECT_EQ(a.GetBuffer()[3], '\0');
}

struct TokenCase {
    const char* pText;
    char cSep;
    uint16_t nToken;
    const char* pExpected;
};

TEST(StringTest, GetToken) {
    const TokenCase aCases[] = {
        {"a;b;c", ';', 0, "a"},    {"a;b;c", ';', 1, "b"},
        {"a;b;c", ';', 2, "c"},    {"a;b;c", ';', 3, ""},
        {"a;b;c", ';', 1000, ""},  {";a;;b;", ';', 0, ""},
        {";a;;b;", ';', 1, "a"},   {";a;;b;", ';', 2, ""},
        {";a;;b;", ';', 3, "b"},   {";a;;b;", ';', 4, ""},
        {";a;;b;", ';', 5, ""},    {"", ';', 0, ""},
        {"abc", '|', 0, "abc"},    {"abc", '|', 1, ""},
        {"x | y|z", '|', 1, " y"}, {"a b  c", ' ', 2, ""},
        {"a b  c", ' ', 3, "c"},   {"24021999; 25021999", ';', 1, " 25021999"},
    };
    for (const TokenCase& r : aCases)
        EXPECT_EQ(S(String(r.pText).GetToken(r.nToken, r.cSep)), r.pExpected)
            << '"' << r.pText << "\" piece " << r.nToken;
}

TEST(StringTest, GetTokenWithIndexWalksThePieces) {
    String a("a||bc|");
    uint16_t nIndex = 0;
    std::vector<std::string> aPieces;
    while (nIndex != STRING_NOTFOUND) aPieces.push_back(S(a.GetToken(0, '|', nIndex)));
    EXPECT_EQ(aPieces, (std::vector<std::string>{"a", "", "bc", ""}));
    EXPECT_EQ(S(a.GetToken(0, '|', nIndex)), "");  // nothing after the last
    EXPECT_EQ(nIndex, STRING_NOTFOUND);

    nIndex = 0;
    EXPECT_EQ(S(a.GetToken(2, '|', nIndex)), "bc");
    EXPECT_EQ(nIndex, 6);
}

TEST(StringTest, GetTokenCount) {
    const std::pair<const char*, uint16_t> aCases[] = {
        {"", 0}, {"a", 1}, {"a;b", 2}, {";", 2}, {"a;;b;", 4}, {";;;", 4}, {"abc|", 1},
    };
    for (auto [pText, nCount] : aCases)
        EXPECT_EQ(String(pText).GetTokenCount(';'), nCount) << '"' << pText << '"';
    EXPECT_EQ(String("a|b|c").GetTokenCount('|'), 3);
}

TEST(StringTest, EraseLeadingAndTrailingChars) {
    struct Case {
        const char* pText;
        char c;
        const char* pLeading;
        const char* pTrailing;
    };
    const Case aCases[] = {
        {"  a b  ", ' ', "a b  ", "  a b"},
        {"\"\"x\"y\"\"", '"', "x\"y\"\"", "\"\"x\"y"},
        {"aaaa", 'a', "", ""},
        {"", ' ', "", ""},
        {"\tx\t", ' ', "\tx\t", "\tx\t"},
        {"xyz", 'q', "xyz", "xyz"},
    };
    for (const Case& r : aCases) {
        String aLead(r.pText), aTrail(r.pText);
        EXPECT_EQ(S(aLead.EraseLeadingChars(r.c)), r.pLeading) << r.pText;
        EXPECT_EQ(S(aTrail.EraseTrailingChars(r.c)), r.pTrailing) << r.pText;
    }
    String aBoth("  x  ");
    EXPECT_EQ(S(aBoth.EraseLeadingChars().EraseTrailingChars()), "x");
    String aAll("a b c");
    EXPECT_EQ(S(aAll.EraseAllChars(' ')), "abc");
}

struct RangeCase {
    uint16_t nIndex, nCount;
    const char* pPiece;  // Copy and Cut
    const char* pRest;   // after Cut and Erase
};

TEST(StringTest, CopyCutErase) {
    const RangeCase aCases[] = {
        {1, 3, "bcd", "aef"},  {4, STRING_LEN, "ef", "abcd"}, {0, STRING_LEN, "abcdef", ""},
        {10, 2, "", "abcdef"}, {6, 1, "", "abcdef"},          {5, 1, "f", "abcde"},
        {0, 0, "", "abcdef"},  {2, 100, "cdef", "ab"},        {0, 1, "a", "bcdef"},
    };
    for (const RangeCase& r : aCases) {
        const String aText("abcdef");
        EXPECT_EQ(S(aText.Copy(r.nIndex, r.nCount)), r.pPiece) << r.nIndex << "," << r.nCount;
        String aCut(aText);
        EXPECT_EQ(S(aCut.Cut(r.nIndex, r.nCount)), r.pPiece);
        EXPECT_EQ(S(aCut), r.pRest);
        String aErase(aText);
        EXPECT_EQ(S(aErase.Erase(r.nIndex, r.nCount)), r.pRest);
        EXPECT_EQ(S(aText), "abcdef");
    }
    String aLast("a;b;");
    EXPECT_EQ(S(aLast.Erase(aLast.Len() - 1)), "a;b");
}

TEST(StringTest, Insert) {
    String a("ace");
    a.Insert(String("b"), 1);
    EXPECT_EQ(S(a), "abce");
    a.Insert(String("d"), 3);
    EXPECT_EQ(S(a), "abcde");
    a.Insert(String("!"));
    EXPECT_EQ(S(a), "abcde!");
    a.Insert(String(">"), 0);
    EXPECT_EQ(S(a), ">abcde!");
}

TEST(StringTest, Search) {
    const String a("a;b;c");
    EXPECT_EQ(a.Search(";"), 1);
    EXPECT_EQ(a.Search(";", 2), 3);
    EXPECT_EQ(a.Search(";", 4), STRING_NOTFOUND);
    EXPECT_EQ(a.Search("x"), STRING_NOTFOUND);
    EXPECT_EQ(a.Search(String("b;c")), 2);
    EXPECT_EQ(a.Search(';'), 1);
    EXPECT_EQ(a.Search('c'), 4);
    EXPECT_EQ(a.Search('c', 5), STRING_NOTFOUND);
    EXPECT_EQ(a.Search('q'), STRING_NOTFOUND);
    EXPECT_EQ(String().Search("a"), STRING_NOTFOUND);
    EXPECT_EQ(a.Search("a;b;c;"), STRING_NOTFOUND);
}

TEST(StringTest, SearchAndReplaceReplacesTheFirstMatchOnly) {
    struct Case {
        const char* pText;
        const char* pOld;
        const char* pNew;
        uint16_t nFrom;
        uint16_t nResult;
        const char* pAfter;
    };
    const Case aCases[] = {
        {"a.b.c", ".", "::", 0, 1, "a::b.c"},
        {"a.b.c", ".", "", 0, 1, "ab.c"},
        {"a.b.c", ".", "-", 2, 3, "a.b-c"},
        {"aaa", "a", "aa", 0, 0, "aaaa"},
        {"abc", "x", "y", 0, STRING_NOTFOUND, "abc"},
        {"abc", "", "y", 0, STRING_NOTFOUND, "abc"},
        {"$(inst)/x/$(inst)", "$(inst)", "/opt", 0, 0, "/opt/x/$(inst)"},
    };
    for (const Case& r : aCases) {
        String a(r.pText);
        EXPECT_EQ(a.SearchAndReplace(String(r.pOld), String(r.pNew), r.nFrom), r.nResult)
            << r.pText;
        EXPECT_EQ(S(a), r.pAfter);
    }
}

TEST(StringTest, LowerAndUpper) {
    String a("AbC-\xC9z");
    EXPECT_EQ(S(a.Lower()), "abc-\xC9z");  // only ASCII letters change
    EXPECT_EQ(S(a), "AbC-\xC9z");
    EXPECT_EQ(S(a.Upper()), "ABC-\xC9Z");
    a.ToLower();
    EXPECT_EQ(S(a), "abc-\xC9z");
    a.ToUpper();
    EXPECT_EQ(S(a), "ABC-\xC9Z");
}

struct CompareCase {
    const char* pA;
    const char* pB;
    uint16_t nLen;
    StringCompare eCompare;
    StringCompare eICompare;
};

TEST(StringTest, CompareAndICompare) {
    const CompareCase aCases[] = {
        {"abc", "abc", STRING_LEN, COMPARE_EQUAL, COMPARE_EQUAL},
        {"abd", "abc", STRING_LEN, COMPARE_GREATER, COMPARE_GREATER},
        {"abc", "abd", STRING_LEN, COMPARE_LESS, COMPARE_LESS},
        {"ab", "abc", STRING_LEN, COMPARE_LESS, COMPARE_LESS},
        {"abc", "ab", STRING_LEN, COMPARE_GREATER, COMPARE_GREATER},
        {"abcX", "abcY", 3, COMPARE_EQUAL, COMPARE_EQUAL},
        {"abcX", "abcY", 4, COMPARE_LESS, COMPARE_LESS},
        {"ab", "abc", 2, COMPARE_EQUAL, COMPARE_EQUAL},
        {"\xE9", "a", STRING_LEN, COMPARE_GREATER, COMPARE_GREATER},  // bytes are unsigned
        {"", "", STRING_LEN, COMPARE_EQUAL, COMPARE_EQUAL},
        {"", "a", STRING_LEN, COMPARE_LESS, COMPARE_LESS},
        {"ABC", "abc", STRING_LEN, COMPARE_LESS, COMPARE_EQUAL},
        {"User-Id", "user-ID", STRING_LEN, COMPARE_LESS, COMPARE_EQUAL},
        {"B", "a", STRING_LEN, COMPARE_LESS, COMPARE_GREATER},
        {"abc", "ABD", STRING_LEN, COMPARE_GREATER, COMPARE_LESS},
        {"[", "a", STRING_LEN, COMPARE_LESS, COMPARE_LESS},  // '[' lies between 'Z' and 'a'
        {"[", "A", STRING_LEN, COMPARE_GREATER, COMPARE_LESS},
    };
    for (const CompareCase& r : aCases) {
        EXPECT_EQ(String(r.pA).Compare(String(r.pB), r.nLen), r.eCompare) << r.pA << " vs " << r.pB;
        EXPECT_EQ(String(r.pA).ICompare(String(r.pB), r.nLen), r.eICompare)
            << r.pA << " vs " << r.pB;
    }
    EXPECT_TRUE(String("x") == String("x"));
    EXPECT_FALSE(String("x") == String("X"));
    EXPECT_TRUE(String("a") < String("b"));
}

TEST(StringTest, ToUInt16) {
    const std::pair<const char*, uint16_t> aCases[] = {
        {"123", 123},
        {"  42abc", 42},
        {"abc", 0},
        {"", 0},
        {"-5", 0},
        {"65535", 65535},
        {"65536", 0},
        {"070", 70},
        {"12 34", 12},
        {"24", 24},
        {"1999", 1999},
        {"x1", 0},
        {"99999999999", 59391},
        {"0", 0},
    };
    for (auto [pText, n] : aCases) EXPECT_EQ(String(pText).ToUInt16(), n) << '"' << pText << '"';
    // The date pieces of the copy script: DD, MM and YYYY out of DDMMYYYY.
    String aDate("24021999");
    EXPECT_EQ(aDate.Copy(0, 2).ToUInt16(), 24);
    EXPECT_EQ(aDate.Copy(2, 2).ToUInt16(), 2);
    EXPECT_EQ(aDate.Copy(4, 4).ToUInt16(), 1999);
    EXPECT_EQ(String("4000000000").ToUInt32(), 4000000000u);
}

TEST(StringTest, AppendsTextCharactersAndNumbers) {
    String a("n=");
    a += uint16_t(0);
    EXPECT_EQ(S(a), "n=0");
    a += ',';
    a += uint16_t(65535);
    a += ",";
    a += uint16_t(42);
    a += String("!");
    EXPECT_EQ(S(a), "n=0,65535,42!");
    EXPECT_EQ(S(String("a") + String("b")), "ab");
}

TEST(StringTest, LengthIsCappedAt0xFFFE) {
    EXPECT_EQ(String(std::string(70000, 'x')).Len(), STRING_MAXLEN);
    EXPECT_EQ(String(std::string(STRING_MAXLEN, 'x')).Len(), STRING_MAXLEN);

    String a(std::string(STRING_MAXLEN - 2, 'x'));
    a += "abc";
    EXPECT_EQ(a.Len(), STRING_MAXLEN);
    EXPECT_EQ(a.GetChar(STRING_MAXLEN - 1), 'b');
    a += 'z';
    a += uint16_t(7);
    EXPECT_EQ(a.Len(), STRING_MAXLEN);
    EXPECT_EQ(a.GetBuffer()[STRING_MAXLEN], '\0');
    // STRING_LEN as a count means all the rest, even for the longest text.
    EXPECT_EQ(a.Copy(1).Len(), STRING_MAXLEN - 1);
    a.Insert(String("q"), 0);
    EXPECT_EQ(a.Len(), STRING_MAXLEN);
    EXPECT_EQ(a.GetChar(0), 'q');
    EXPECT_EQ(a.GetChar(STRING_MAXLEN - 1), 'a');

    String aLong;
    for (int i = 0; i < 20000; ++i) aLong += "abcd";
    EXPECT_EQ(aLong.Len(), STRING_MAXLEN);
}

TEST(StringTest, CopiesShareTheTextUntilOneChanges) {
    using Change = void (*)(String&);
    const Change aChanges[] = {
        [](String& r) { r += "x"; },
        [](String& r) { r += 'x'; },
        [](String& r) { r += uint16_t(1); },
        [](String& r) { r.Erase(1, 1); },
        [](String& r) { r.Cut(0, 2); },
        [](String& r) { r.ToLower(); },
        [](String& r) { r.ToUpper(); },
        [](String& r) { r.EraseLeadingChars('A'); },
        [](String& r) { r.EraseTrailingChars('\xE9'); },
        [](String& r) { r.SearchAndReplace(String("b"), String("B")); },
        [](String& r) { r.Insert(String("-"), 1); },
        [](String& r) { r.Convert(CHARSET_MS_1252, CHARSET_UTF8, true); },
        [](String& r) { r = "other"; },
    };
    for (Change fChange : aChanges) {
        String aOriginal("Abcd\xE9");
        String aCopy(aOriginal);
        EXPECT_EQ(aCopy.GetBuffer(), aOriginal.GetBuffer());  // one text, shared
        String aAssigned;
        aAssigned = aOriginal;
        EXPECT_EQ(aAssigned.GetBuffer(), aOriginal.GetBuffer());
        fChange(aCopy);
        EXPECT_EQ(S(aOriginal), "Abcd\xE9");
        EXPECT_EQ(S(aAssigned), "Abcd\xE9");
        EXPECT_NE(S(aCopy), "Abcd\xE9");
    }
}

TEST(StringTest, AppendingOrAssigningItsOwnText) {
    String a("abc");
    a += a;
    EXPECT_EQ(S(a), "abcabc");
    a += a.GetBuffer();  // a pointer into its own text, which may move as it grows
    EXPECT_EQ(S(a), "abcabcabcabc");
    a.Append(a.View().substr(0, 3));
    EXPECT_EQ(S(a), "abcabcabcabcabc");
    a = a.GetBuffer() + 12;
    EXPECT_EQ(S(a), "abc");
    a.Insert(a, 1);
    EXPECT_EQ(S(a), "aabcbc");
    a.SearchAndReplace(String("bc"), a);
    EXPECT_EQ(S(a), "aaaabcbcbc");
    String aSelf("x");
    String& rSelf = aSelf;
    aSelf = rSelf;
    EXPECT_EQ(S(aSelf), "x");
}

struct ConvertCase {
    std::string aIn;
    std::string aOut;
};

TEST(StringTest, ConvertWindows1252ToUtf8) {
    const ConvertCase aCases[] = {
        {"\xE9", "\xC3\xA9"},
        {"abc", "abc"},
        {"", ""},
        {"\x81", "?"},  // undefined in Windows-1252
        {"\x8D\x8F\x90\x9D", "????"},
        {"\x80", "\xE2\x82\xAC"},  // the euro sign
        {"\x9F", "\xC5\xB8"},      // Y with diaeresis
        {"M\xFCller, Stra\xDF"
         "e",
         "M\xC3\xBCller, Stra\xC3\x9F"
         "e"},
        {"caf\xE9 \x81!", "caf\xC3\xA9 ?!"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const ConvertCase& r : aCases) {
        String a(r.aIn);
        EXPECT_TRUE(a.Convert(CHARSET_MS_1252, CHARSET_UTF8, true)) << r.aIn;
        EXPECT_EQ(S(a), r.aOut) << r.aIn;
    }
}

TEST(StringTest, ConvertUtf8ToWindows1252) {
    const ConvertCase aCases[] = {
        {"\xC3\xA9", "\xE9"},
        {"\xE2\x82\xAC", "\x80"},
        {"\xE4\xB8\xAD", "?"},          // a character that Windows-1252 lacks is one "?"
        {"a\xF0\x9F\x98\x80z", "a?z"},  // also when it takes four bytes
        {"\xFF", "?"},                  // not UTF-8 at all
        {"a\xC3", "a?"},                // cut short
        {"\xC3(", "?("},
        // One "?" per malformed sequence, however many of its bytes came.
        {"\xE2\x82", "?"},
        {"a\xF0\x9F\x98z", "a?z"},
        {"\xE2\x82(\xE2\x82", "?(?"},
        {"\xE0\x80\x80", "???"},       // overlong: no byte of it starts a character
        {"\xED\xA0\x80", "???"},       // a surrogate
        {"\xF4\x90\x80\x80", "????"},  // past U+10FFFF
        {"\x80\x80", "??"},            // stray continuation bytes, one each
        {"\xE2\x82\xE2\x82\xAC", "?\x80"},
    };
    for (const ConvertCase& r : aCases) {
        String a(r.aIn);
        EXPECT_TRUE(a.Convert(CHARSET_UTF8, CHARSET_MS_1252, true)) << r.aIn;
        EXPECT_EQ(S(a), r.aOut) << r.aIn;
    }
}

TEST(StringTest, ConvertKnowsEveryCodeOfItsTable) {
    struct Case {
        CharSet eSet;
        std::string aIn, aUtf8;
    };
    const Case aCases[] = {
        {CHARSET_ASCII, "abc\x80", "abc?"},
        {CHARSET_ISO_8859_1, "\xE9\x80", "\xC3\xA9\xC2\x80"},
        {CHARSET_IBM_850, "\x82", "\xC3\xA9"},
        {CHARSET_MS_1252, "\x80", "\xE2\x82\xAC"},
        {CHARSET_ISO_8859_15, "\xA4", "\xE2\x82\xAC"},
        {CHARSET_IBM_437, "\x82", "\xC3\xA9"},
        {CHARSET_MACINTOSH, "\x8E", "\xC3\xA9"},
        {CHARSET_KOI8_R, "\xC1", "\xD0\xB0"},
        {CHARSET_UTF8, "\xC3\xA9", "\xC3\xA9"},
    };
    for (const Case& r : aCases) {
        String a(r.aIn);
        EXPECT_TRUE(a.Convert(r.eSet, CHARSET_UTF8, true)) << r.eSet;
        EXPECT_EQ(S(a), r.aUtf8) << r.eSet;
        String b(r.aUtf8);
        EXPECT_TRUE(b.Convert(CHARSET_UTF8, r.eSet, true)) << r.eSet;
        // Back again; ASCII has nothing to give back for what became "?".
        EXPECT_EQ(S(b), r.eSet == CHARSET_ASCII ? "abc?" : r.aIn) << r.eSet;
    }
}

TEST(StringTest, ConvertWithoutReplacementOrWithUnknownSetsChangesNothing) {
    String a("x\x81y");
    EXPECT_FALSE(a.Convert(CHARSET_MS_1252, CHARSET_UTF8, false));
    EXPECT_EQ(S(a), "x\x81y");
    String b("\xE9");
    EXPECT_FALSE(b.Convert(77, CHARSET_UTF8, true));
    EXPECT_FALSE(b.Convert(CHARSET_MS_1252, CHARSET_DONTKNOW, true));
    EXPECT_EQ(S(b), "\xE9");
    EXPECT_TRUE(b.Convert(CHARSET_MS_1252, CHARSET_MS_1252, true));
    EXPECT_EQ(S(b), "\xE9");
}

TEST(StringTest, ConvertThatGrowsPastTheCapKeepsWholeCharacters) {
    // 'a' and then two-byte characters: the cap falls inside a character.
    String aTwo(std::string("a") + std::string(STRING_MAXLEN - 1, '\xE9'));
    ASSERT_TRUE(aTwo.Convert(CHARSET_MS_1252, CHARSET_UTF8, true));
    EXPECT_EQ(aTwo.Len(), STRING_MAXLEN - 1);
    EXPECT_TRUE(IsWholeUtf8(aTwo.View()));
    EXPECT_EQ(aTwo.View().substr(aTwo.Len() - 2), "\xC3\xA9");

    String aThree(std::string(STRING_MAXLEN, '\x80'));
    ASSERT_TRUE(aThree.Convert(CHARSET_MS_1252, CHARSET_UTF8, true));
    EXPECT_EQ(aThree.Len(), STRING_MAXLEN / 3 * 3);
    EXPECT_TRUE(IsWholeUtf8(aThree.View()));
}

}  // namespace
