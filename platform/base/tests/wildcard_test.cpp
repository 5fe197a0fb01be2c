// SPDX-License-Identifier: Apache-2.0
#include "platform/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks WildCard against a table of patterns, separators, names and expected results, then
// against long names that invite heavy backtracking. Each table row is a Case, and the loop builds
// a new matcher from it, so no state passes between rows. The second test builds its own input and
// expects the right answers, but sets no time limit itself.
struct Case {
    const char* pPattern;
    // 0 keeps the pattern whole as one alternative. Otherwise each separator splits it, and a
    // trailing one adds an empty alternative: "a;" gives "a" and "", so the empty name matches.
    char cSeparator;
    // A std::string carries its length, so a row can hold a name with a zero byte inside.
    std::string aName;
    bool bMatches;
};

TEST(WildCardTest, Matches) {
    const Case aCases[] = {
        {"*", 0, "", true},
        {"*", 0, "abc", true},
        {"**", 0, "", true},
        {"*.bak", 0, "a.bak", true},
        {"*.bak", 0, ".bak", true},
        {"*.bak", 0, "a.bak2", false},
        {"*.bak", 0, "a.BAK", false},  // case counts
        {"?", 0, "a", true},
        {"?", 0, "", false},
        {"?", 0, "ab", false},
        {"a?c", 0, "abc", true},
        {"a?c", 0, "ac", false},
        {"a*", 0, "a", true},
        {"*a", 0, "bba", true},
        {"a*b*c", 0, "aXbYc", true},
        {"a*b*c", 0, "abcb", false},
        {"*x*", 0, "yyy", false},
        {"*.*", 0, "noext", false},
        {"abc", 0, "abc", true},
        {"abc", 0, "ABC", false},
        {"", 0, "", true},
        {"", 0, "a", false},
        // "$(", "{", "[" and "\" are plain characters.
        {"*$(*", 0, "$(inst)/x", true},
        {"*$(*", 0, "a$(b", true},
        {"*$(*", 0, "a$b(", false},
        {"*$(*", 0, "/home/u/work", false},
        {"file:///{*", 0, "file:///{abc}", true},
        {"file:///{*", 0, "file:///abc", false},
        {"file:///{*", 0, "x file:///{abc}", false},
        {"[ab]", 0, "a", false},
        {"[ab]", 0, "[ab]", true},
        {"{a,b}", 0, "a", false},
        {"{a,b}", 0, "{a,b}", true},
        {"\\*", 0, "\\x", true},
        {"\\*", 0, "*", false},
        {"a b*", 0, "a bc", true},
        {"\xC3\xA9*", 0, "\xC3\xA9t\xC3\xA9", true},
        {"?", 0, "\xC3\xA9", false},  // one byte, not one character
        {"*", 0, std::string("a\0b", 3), true},
        // Alternatives with a separator.
        {"*.a;*.b", ';', "x.b", true},
        {"*.a;*.b", ';', "x.a", true},
        {"*.a;*.b", ';', "x.c", false},
        {"*.a;*.b", 0, "x.b", false},  // without a separator ";" is plain
        {"*.a;*.b", 0, "x.a;y.b", true},
        {"a|b|c", '|', "b", true},
        {"a|b|c", '|', "a|b", false},
        {"a;;b", ';', "", true},  // an empty alternative matches the empty name
        {"a;", ';', "", true},
        {"a;b", ';', "", false},
    };
    for (const Case& r : aCases) {
        WildCard aWildCard(String(r.pPattern), r.cSeparator);
        EXPECT_EQ(aWildCard.Matches(String(r.aName)), r.bMatches)
            << '"' << r.pPattern << "\" vs \"" << r.aName << '"';
        EXPECT_EQ(aWildCard.Matches(std::string_view(r.aName)), r.bMatches);
        // The pattern comes back unsplit, separators included, although matching works on the
        // alternatives.
        EXPECT_EQ(aWildCard.GetPattern().ToStd(), r.pPattern);
    }
}

TEST(WildCardTest, ManyStarsAgainstALongNameDoNotBlowUp) {
    std::string aPattern;
    for (int i = 0; i < 40; ++i) aPattern += "a*";
    // The pattern is now 81 bytes; against 20000 name bytes, returning only to the last star
    // bounds the work near 1.6 million steps.
    aPattern += "b";
    const std::string aName(20000, 'a');
    EXPECT_FALSE(WildCard(String(aPattern)).Matches(String(aName)));
    // The forty literals take the first 40 bytes, and the last star grows over the other 19960
    // until "b" fits.
    EXPECT_TRUE(WildCard(String(aPattern)).Matches(String(aName + "b")));
    EXPECT_FALSE(WildCard(String("*?*?*?*?*?*?*?*?*?*?*b")).Matches(String(aName)));
}

}  // namespace
