// SPDX-License-Identifier: Apache-2.0
#include "platform/wildcard.h"

namespace {

// Greedy matching that backtracks only to the last "*": linear in practice
// and at worst proportional to pattern length times name length.
bool Match(std::string_view aPat, std::string_view aName) {
    // "*" alone, a directory key's pattern, is asked once for every file of a
    // walk: it matches every name.
    if (aPat.size() == 1 && aPat[0] == '*') return true;
    size_t p = 0, n = 0;
    size_t nStar = std::string_view::npos, nStarName = 0;
    while (n < aName.size()) {
        if (p < aPat.size() && (aPat[p] == '?' || (aPat[p] != '*' && aPat[p] == aName[n]))) {
            ++p;
            ++n;
        } else if (p < aPat.size() && aPat[p] == '*') {
            nStar = p++;
            nStarName = n;
        } else if (nStar != std::string_view::npos) {
            p = nStar + 1;
            n = ++nStarName;
        } else {
            return false;
        }
    }
    while (p < aPat.size() && aPat[p] == '*') ++p;
    return p == aPat.size();
}

}  // namespace

WildCard::WildCard(const String& rPattern, char cSeparator) : aPattern(rPattern) {
    std::string_view aText = rPattern.View();
    if (cSeparator == '\0') {
        aAlternatives.emplace_back(aText);
        return;
    }
    size_t i = 0;
    for (;;) {
        size_t j = aText.find(cSeparator, i);
        aAlternatives.emplace_back(aText.substr(i, j == std::string_view::npos ? j : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
}

bool WildCard::Matches(std::string_view aName) const {
    for (const std::string& rAlt : aAlternatives)
        if (Match(rAlt, aName)) return true;
    return false;
}

bool WildCard::Matches(const String& rName) const {
    return Matches(rName.View());
}
