// SPDX-License-Identifier: Apache-2.0
// WildCard: a file-name pattern. "*" matches any run of characters (also
// none), "?" exactly one; every other character matches itself, so "{", "["
// and "\" are plain. Matching is case-sensitive.
//
//   "*.bak"      matches "a.bak", ".bak";  not "a.bak2"
//   "*$(*"       matches "$(inst)/x", "a$(b"
//   "file:///{*" matches "file:///{abc}"
#ifndef TAM_PLATFORM_WILDCARD_H
#define TAM_PLATFORM_WILDCARD_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"
#include "platform/string.h"

class TAM_PLATFORM_API WildCard {
public:
    // With a separator character, rPattern is a list of alternatives cut at
    // that character; the name matches when any of them does.
    explicit WildCard(const String& rPattern, char cSeparator = '\0');

    bool Matches(const String& rName) const;
    bool Matches(std::string_view aName) const;
    const String& GetPattern() const { return aPattern; }

private:
    String aPattern;
    std::vector<std::string> aAlternatives;
};

#endif
