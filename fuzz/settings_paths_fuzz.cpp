// SPDX-License-Identifier: Apache-2.0
// The directory settings task's path lists (tasks/settings): filterPathList
// and mergePathList held against an independent reading of their rules,
// and the whole transfer of the group "Directories" between two profiles
// against the same reading of what it reads there.
//
//   filter: the list cut at ";"; empty pieces, pieces holding "$(", pieces
//           that begin "file:///{" and paths strictly inside the source
//           installation (by whole parts, DirEntry's lexical paths) go; the
//           rest stays as written, in order, joined by ";"
//   merge:  replace: the source list; prepend: it, then ";" and the target's
//           value when there is one; append: the target's value, ";" unless
//           it is empty or ends in one, then the source list; any other mode,
//           or a result as long as a String can be (it may have lost its
//           end), writes nothing
//
// Input: up to three lines, the source's list, the target's present value
// and the source installation for the filter alone (the fixture's when
// missing). In each, "@S" stands for the fixture's source installation and
// "@T" for its target, and "@X" for 16,384 "x", so that lists near a
// String's length are within reach.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/path_model.h"
#include "host/si_environment.h"
#include "platform/config.h"
#include "platform/string.h"
#include "tasks/settings/migration_task_paths_impl.h"

namespace {

using fuzzutil::Check;

struct Fixture {
    std::string aRoot = fuzzutil::ScratchDir("settings-paths");
    std::string aSource = aRoot + "/old";
    std::string aTarget = aRoot + "/new";
    std::string aSourceProfile = aSource + "/tamlynerc";
    std::string aTargetProfile = aTarget + "/user/tamlynerc";
    SiEnvironment aEnv;
    Fixture() {
        std::filesystem::create_directories(aSource);
        std::filesystem::create_directories(aTarget + "/user");
        aEnv.aSourceInstallDir = String(aSource);
        aEnv.aTargetInstallDir = String(aTarget);
    }
};

// A line of the input with its stand-ins replaced, as a profile value can
// hold it (no line break; a NUL would end the line for many readers), and
// as long as a String may be.
std::string Expand(std::string_view aLine, const Fixture& rFix) {
    std::string aOut;
    for (size_t i = 0; i < aLine.size(); ++i) {
        const char c = aLine[i];
        if (c == '@' && i + 1 < aLine.size()) {
            const char n = aLine[i + 1];
            if (n == 'S' || n == 'T' || n == 'X') {
                aOut += n == 'S' ? rFix.aSource : n == 'T' ? rFix.aTarget : std::string(16384, 'x');
                ++i;
                continue;
            }
        }
        if (c != '\r' && c != '\0') aOut += c;
    }
    if (aOut.size() > STRING_MAXLEN) aOut.resize(STRING_MAXLEN);
    return aOut;
}

std::string ModelFilter(const std::string& rList, const std::string& rBase) {
    const pathmodel::Path aBase = pathmodel::Normalise(rBase);
    std::string aOut;
    size_t nAt = 0;
    while (nAt <= rList.size()) {
        size_t nEnd = rList.find(';', nAt);
        if (nEnd == std::string::npos) nEnd = rList.size();
        const std::string aPiece = rList.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        if (aPiece.empty() || aPiece.find("$(") != std::string::npos ||
            aPiece.starts_with("file:///{") ||
            pathmodel::IsSubPath(pathmodel::Normalise(aPiece), aBase))
            continue;
        if (!aOut.empty()) aOut += ';';
        aOut += aPiece;
    }
    return aOut;
}

// False for what writes nothing.
bool ModelMerge(int32_t nMode, const std::string& rTarget, const std::string& rSource,
                std::string& rOut) {
    std::string aMerged;
    switch (nMode) {
        case PATHMERGE_REPLACE:
            aMerged = rSource;
            break;
        case PATHMERGE_PREPEND:
            aMerged = rTarget.empty() ? rSource : rSource + ";" + rTarget;
            break;
        case PATHMERGE_APPEND:
            aMerged = rTarget.empty() || rTarget.back() == ';' ? rTarget + rSource
                                                               : rTarget + ";" + rSource;
            break;
        default:
            return false;
    }
    if (aMerged.size() >= STRING_MAXLEN) return false;
    rOut = aMerged;
    return true;
}

void WriteGroup(const std::string& rPath, const std::string& rValue, bool bNewKeysToo) {
    Config aConfig{String(rPath)};
    aConfig.SetGroup(String("Directories"));
    for (const PathKeyEntry* p = aPathKeyTable; *p->pKey; ++p) {
        aConfig.WriteKey(String(p->pKey), String(rValue));
        if (bNewKeysToo && *p->pNewKey) aConfig.WriteKey(String(p->pNewKey), String(rValue));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static Fixture aFix;
    const std::string_view aInput(reinterpret_cast<const char*>(pData), nSize);
    std::vector<std::string> aLines;
    size_t nAt = 0;
    while (aLines.size() < 3 && nAt <= aInput.size()) {
        size_t nEnd = aInput.find('\n', nAt);
        if (nEnd == std::string_view::npos || aLines.size() == 2) nEnd = aInput.size();
        aLines.push_back(Expand(aInput.substr(nAt, nEnd - nAt), aFix));
        nAt = nEnd + 1;
    }
    aLines.resize(3);
    const std::string& rList = aLines[0];
    const std::string& rPrevious = aLines[1];
    const std::string aBase = aLines[2].empty() ? aFix.aSource : aLines[2];

    // The two functions alone.
    SiEnvironment aEnv;
    aEnv.aSourceInstallDir = String(aBase);
    String aFiltered(rList);
    filterPathList(aFiltered, &aEnv);
    Check(aFiltered.ToStd() == ModelFilter(rList, aBase), "a list filtered otherwise");
    for (int32_t nMode = -1; nMode <= 3; ++nMode) {
        String aGot("untouched");
        std::string aWant;
        const bool bWrites = ModelMerge(nMode, rPrevious, aFiltered.ToStd(), aWant);
        Check(mergePathList(nMode, String(rPrevious), aFiltered, aGot) == bWrites,
              "a merge written or not against the rules");
        Check(aGot.ToStd() == (bWrites ? aWant : "untouched"), "a list merged otherwise");
    }

    // The whole transfer: every key the task reads holds the list, every
    // key it writes the target's present value.
    WriteGroup(aFix.aSourceProfile, rList, false);
    WriteGroup(aFix.aTargetProfile, rPrevious, true);
    std::vector<std::string> aWant, aRenamed;
    {
        Config aSource{String(aFix.aSourceProfile)};
        Config aTarget{String(aFix.aTargetProfile)};
        aSource.SetGroup(String("Directories"));
        aTarget.SetGroup(String("Directories"));
        for (const PathKeyEntry* p = aPathKeyTable; *p->pKey; ++p) {
            const String aWriteKey(*p->pNewKey ? p->pNewKey : p->pKey);
            // What the task reads, as the profile gives it back.
            const std::string aList = aSource.ReadKey(String(p->pKey)).ToStd();
            const std::string aOld = aTarget.ReadKey(aWriteKey).ToStd();
            const std::string aFilteredList =
                aList.size() >= STRING_MAXLEN ? std::string() : ModelFilter(aList, aFix.aSource);
            std::string aMerged;
            const std::string aPrevious = p->nMergeMode == PATHMERGE_REPLACE
                                              ? std::string()
                                              : aTarget.ReadKey(String(p->pKey)).ToStd();
            const bool bWrites = !aFilteredList.empty() &&
                                 ModelMerge(p->nMergeMode, aPrevious, aFilteredList, aMerged);
            aWant.push_back(bWrites ? aMerged : aOld);
            aRenamed.push_back(aTarget.ReadKey(String(p->pKey)).ToStd());
        }
    }
    MigrationTask_Paths_Impl().transferPathsSettings(&aFix.aEnv);
    Config aTarget{String(aFix.aTargetProfile)};
    aTarget.SetGroup(String("Directories"));
    size_t i = 0;
    for (const PathKeyEntry* p = aPathKeyTable; *p->pKey; ++p, ++i) {
        const String aWriteKey(*p->pNewKey ? p->pNewKey : p->pKey);
        Check(aTarget.ReadKey(aWriteKey).ToStd() == aWant[i], "a setting transferred otherwise");
        if (*p->pNewKey)
            Check(aTarget.ReadKey(String(p->pKey)).ToStd() == aRenamed[i],
                  "a renamed key written under its old name");
    }
    return 0;
}
