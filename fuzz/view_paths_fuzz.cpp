// SPDX-License-Identifier: Apache-2.0
// The views task's mapping of a view's path to the place of its copy
// (MigrationTask_KelvaneViews_Impl::makeTargetPath, with isSubPath and the
// test whether a copy would land on the new views list), held against an
// independent reading of the rules: a view is placed only when it lies
// below the source installation, every part of its path there is a plain
// name, and its place is not <target>/user/config/rootstg.scs in any letter
// case; the place is the same relative path below <target>/user, or a free
// name beside it, or, when the caller allows, the copy already there that
// is byte for byte the view. Nothing but directories below <target>/user
// is made, and nothing outside it changes.
//
// Input: one byte of flags, then the view's path. Flag 1: the path is
// taken relative to the source installation (joined to it as text, so that
// "..", "." and "//" stay in it); flag 2: a copy already there may be the
// view's place.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sub_path.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/path_model.h"
#include "platform/dir_entry.h"
#include "tasks/views/migration_task_kelvaneviews_impl.h"

namespace {

using fuzzutil::Check;
namespace fs = std::filesystem;

struct Fixture {
    std::string aRoot = fuzzutil::ScratchDir("view-paths");
    std::string aSource = aRoot + "/old";
    std::string aTarget = aRoot + "/new";
    fuzzutil::Tree aBefore;

    Fixture() {
        using fuzzutil::WriteFile;
        WriteFile(aSource + "/views/a.scv", "view a");
        WriteFile(aSource + "/views/b.scv", "view b");
        WriteFile(aSource + "/views/sub/c.scv", "view c");
        WriteFile(aSource + "/config/rootstg.scs", "the old views list");
        // A copy byte for byte the view, one that is not, a file where a
        // directory would be made, and the views list's directory.
        WriteFile(aTarget + "/user/views/a.scv", "view a");
        WriteFile(aTarget + "/user/views/b.scv", "another b");
        WriteFile(aTarget + "/user/file", "in the way");
        fs::create_directories(aTarget + "/user/config");
        WriteFile(aRoot + "/outside/x.scv", "outside");
        aBefore = fuzzutil::Snapshot(aRoot);
    }
};

bool IsDirectory(const std::string& rDesc) {
    return S_ISDIR(static_cast<mode_t>(std::stoul(rDesc.substr(0, rDesc.find(':')))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static Fixture aFix;
    if (nSize == 0) return 0;
    const unsigned nFlags = pData[0];
    std::string aText(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
    if (nFlags & 1) aText = aFix.aSource + "/" + aText;
    const bool bMayReuse = (nFlags & 2) != 0;

    const DirEntry aSource{std::string_view(aFix.aSource)};
    const DirEntry aTarget{std::string_view(aFix.aTarget)};
    const DirEntry aView{std::string_view(aText)};
    const pathmodel::Path aModel = pathmodel::Normalise(aText);
    Check(aView.Text() == aModel.Text(), "a path normalised otherwise than its rules say");
    Check(aView.Level() == aModel.Level(), "a path's level");

    // isSubPath against the model, for the view and a few bases.
    const pathmodel::Path aSourceModel = pathmodel::Normalise(aFix.aSource);
    for (const std::string& rBase :
         {aFix.aSource, aFix.aSource + "/views", aFix.aRoot, std::string("/"), std::string("."),
          std::string(".."), std::string("views"), aText}) {
        Check(isSubPath(aView, DirEntry{std::string_view(rBase)}) ==
                  pathmodel::IsSubPath(aModel, pathmodel::Normalise(rBase)),
              "isSubPath disagrees with whole parts");
    }

    // Where the rules place the view, if anywhere.
    const bool bInside = pathmodel::IsSubPath(aModel, aSourceModel);
    std::vector<std::string> aRelative;
    if (bInside)
        aRelative.assign(aModel.aParts.begin() + std::ptrdiff_t(aSourceModel.aParts.size()),
                         aModel.aParts.end());
    const bool bPlain = std::all_of(aRelative.begin(), aRelative.end(), [](const std::string& r) {
        return DirEntry::IsPlainFileName(r);
    });
    const bool bOnTheList = aRelative.size() == 2 &&
                            pathmodel::EqualIgnoringAsciiCase(aRelative[0], "config") &&
                            pathmodel::EqualIgnoringAsciiCase(aRelative[1], "rootstg.scs");

    MigrationTask_KelvaneViews_Impl aImpl;
    const DirEntry aUntouched{std::string_view("/untouched")};
    DirEntry aPlace = aUntouched;
    bool bReused = false;
    const bool bPlaced = aImpl.makeTargetPath(aSource, aTarget, aView, aPlace, bMayReuse, &bReused);

    if (!bInside || !bPlain || bOnTheList) Check(!bPlaced, "a view placed against the rules");
    if (!bPlaced) {
        Check(aPlace == aUntouched, "a view not placed, but its place changed");
        Check(!bReused, "a view not placed, but reused");
    } else {
        // The relative path below <target>/user, its last part perhaps
        // another free name.
        std::string aDir = aFix.aTarget + "/user";
        for (size_t i = 0; i + 1 < aRelative.size(); ++i) aDir += "/" + aRelative[i];
        Check(aPlace.GetPath().Text() == aDir, "a view placed in another directory");
        const std::string aName(aPlace.Name());
        Check(DirEntry::IsPlainFileName(aName), "a view placed under no plain name");
        Check(!(aDir == aFix.aTarget + "/user/config" &&
                pathmodel::EqualIgnoringAsciiCase(aName, "rootstg.scs")),
              "a view placed on the new views list");
        const std::string aRel = aPlace.Text().substr(aFix.aRoot.size() + 1);
        if (bReused) {
            Check(bMayReuse, "a copy reused that the caller did not allow");
            Check(aName == aRelative.back(), "a copy reused under another name");
            Check(fuzzutil::ReadFile(aPlace.Text()) == fuzzutil::ReadFile(aView.Text()),
                  "a copy reused that is not the view");
        } else {
            Check(aFix.aBefore.count(aRel) == 0, "a view placed on a file that is there");
        }
    }

    // Only directories below <target>/user may have been made.
    const fuzzutil::Tree aAfter = fuzzutil::Snapshot(aFix.aRoot);
    std::vector<std::string> aMade;
    for (const auto& [rPath, rDesc] : aAfter) {
        const auto it = aFix.aBefore.find(rPath);
        if (it != aFix.aBefore.end()) {
            Check(it->second == rDesc, "a file changed");
            continue;
        }
        Check(rPath.starts_with("new/user/") && IsDirectory(rDesc),
              "something else than a directory below the target's user directory made");
        aMade.push_back(rPath);
    }
    Check(aAfter.size() == aFix.aBefore.size() + aMade.size(), "a file went missing");
    std::sort(aMade.rbegin(), aMade.rend());
    for (const std::string& rPath : aMade) fs::remove(aFix.aRoot + "/" + rPath);
    return 0;
}
