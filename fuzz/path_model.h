// SPDX-License-Identifier: Apache-2.0
// Paths as DirEntry keeps them, worked out again here from what its header
// says, for fuzz targets to hold the runtime's answers against: "." parts
// and repeated "/" dropped, ".." removing the part before it (lexically; at
// the root it is dropped, at the front of a relative path it stays), the
// ancestors of a path, and the shared ancestor test isSubPath.
#ifndef TAM_FUZZ_PATH_MODEL_H
#define TAM_FUZZ_PATH_MODEL_H

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace pathmodel {

struct Path {
    bool bAbsolute = false;
    std::vector<std::string> aParts;

    std::string Text() const {
        std::string aText = bAbsolute ? "/" : "";
        for (size_t i = 0; i < aParts.size(); ++i) aText += (i ? "/" : "") + aParts[i];
        return aText.empty() ? "." : aText;
    }
    // The root counts as a level of an absolute path.
    size_t Level() const { return aParts.size() + (bAbsolute ? 1 : 0); }
};

inline Path Normalise(std::string_view aText) {
    Path aPath;
    aPath.bAbsolute = !aText.empty() && aText[0] == '/';
    size_t nAt = 0;
    while (nAt <= aText.size()) {
        size_t nEnd = aText.find('/', nAt);
        if (nEnd == std::string_view::npos) nEnd = aText.size();
        const std::string_view aPart = aText.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        if (aPart.empty() || aPart == ".") continue;
        if (aPart == "..") {
            if (!aPath.aParts.empty() && aPath.aParts.back() != "..")
                aPath.aParts.pop_back();
            else if (!aPath.bAbsolute)
                aPath.aParts.emplace_back("..");
            continue;
        }
        aPath.aParts.emplace_back(aPart);
    }
    return aPath;
}

// The directory that holds rPath: the root above the root; above a
// relative path's first part ".", above that "..", and above a path that
// ends in ".." one more "..".
inline Path Parent(Path aPath) {
    if (aPath.bAbsolute) {
        if (!aPath.aParts.empty()) aPath.aParts.pop_back();
    } else if (aPath.aParts.empty() || aPath.aParts.back() == "..") {
        aPath.aParts.emplace_back("..");
    } else {
        aPath.aParts.pop_back();
    }
    return aPath;
}

// Whether rBase is a proper ancestor of rPath, as the shared rule has it:
// for a path of n levels, one of its ancestors 1 to n - 1 is the base.
inline bool IsSubPath(const Path& rPath, const Path& rBase) {
    const size_t nLevels = rPath.Level();
    if (rBase.Level() >= nLevels) return false;
    Path aAncestor = rPath;
    for (size_t k = 1; k < nLevels; ++k) {
        aAncestor = Parent(aAncestor);
        if (aAncestor.bAbsolute == rBase.bAbsolute && aAncestor.aParts == rBase.aParts) return true;
    }
    return false;
}

inline bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace pathmodel

#endif
