// SPDX-License-Identifier: Apache-2.0
// The views task's mapping of a view's path to the place of its copy
// (MigrationTask_KelvaneViews_Impl::makeTargetPath, with isSubPath and the
// test whether a copy would land on the new views list), held against an
// independent reading of the rules: a view is placed only when it lies
// below the source installation, every part of its path there is a plain
// name, and its place is not <target>/user/config/rootstg.scs in any letter
// case; the place is the same relative path below <target>/user, or a free
// name beside it, or an earlier run's copy (below). Nothing but directories
// below <target>/user is made, and nothing outside it changes.
//
// A run that goes on after a cut one may find its own earlier copies: with
// a listener, in skip-placed mode and where the caller allows, the file at
// the view's place, or at one of the new names tried before the first free
// one, is the view's place when the listener confirms an earlier run placed
// it and it is byte for byte the view; the first such name in the order
// they are tried, and no copy otherwise. The target's listener confirms the
// names it is asked about by their place in the order new names are tried,
// as the input says, and the fixture has copies that are the view and
// copies that are not at those names, and one behind a free name.
//
// Input: one byte of flags, then the view's path. Flag 1: the path is
// taken relative to the source installation (joined to it as text, so that
// "..", "." and "//" stay in it); flag 2: a copy already there may be the
// view's place; flag 4: a change listener is set; flag 8: skip-placed mode
// is on; flags 16, 32, 64 and 128: the listener confirms the first, second,
// third and fourth name tried (the view's own name, then the new names).
// The listener and the mode are switched off again after each input.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sub_path.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/path_model.h"
#include "platform/change_listener.h"
#include "platform/dir_entry.h"
#include "platform/run_switches.h"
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
        WriteFile(aSource + "/views/d.scv", "view d");
        WriteFile(aSource + "/config/rootstg.scs", "the old views list");
        // Copies byte for byte the view and ones that are not, at the
        // view's own name and at the new names tried after it (d's copy
        // behind a free name), a file where a directory would be made, and
        // the views list's directory.
        const auto fNth = [](const char* pName, uint32_t n) {
            return DirEntry::ShortNameCandidate(pName, n);
        };
        WriteFile(aTarget + "/user/views/a.scv", "view a");
        WriteFile(aTarget + "/user/views/" + fNth("a.scv", 2), "view a");
        WriteFile(aTarget + "/user/views/b.scv", "another b");
        WriteFile(aTarget + "/user/views/" + fNth("b.scv", 2), "view b");
        WriteFile(aTarget + "/user/views/sub/c.scv", "another c");
        WriteFile(aTarget + "/user/views/sub/" + fNth("c.scv", 2), "another c, too");
        WriteFile(aTarget + "/user/views/sub/" + fNth("c.scv", 3), "view c");
        WriteFile(aTarget + "/user/views/sub/" + fNth("c.scv", 4), "view c");
        WriteFile(aTarget + "/user/views/d.scv", "another d");
        WriteFile(aTarget + "/user/views/" + fNth("d.scv", 3), "view d");
        WriteFile(aTarget + "/user/file", "in the way");
        fs::create_directories(aTarget + "/user/config");
        WriteFile(aRoot + "/outside/x.scv", "outside");
        aBefore = fuzzutil::Snapshot(aRoot);
    }
};

bool IsDirectory(const std::string& rDesc) {
    return S_ISDIR(static_cast<mode_t>(std::stoul(rDesc.substr(0, rDesc.find(':')))));
}

// Whether two entries of a snapshot are regular files with the same bytes.
bool AreSameFile(const std::string& rA, const std::string& rB) {
    const auto fRegular = [](const std::string& r) {
        return S_ISREG(static_cast<mode_t>(std::stoul(r.substr(0, r.find(':')))));
    };
    return fRegular(rA) && fRegular(rB) && rA.substr(rA.find(':')) == rB.substr(rB.find(':'));
}

// Confirms an earlier copy by the place of its name among the names tried
// (1 the view's own), as the input's flags say, and notes what it was asked.
class EarlierRun : public ChangeListener {
public:
    unsigned nConfirm = 0;                   // bit n - 1: the nth name tried
    std::map<std::string, uint32_t> aNames;  // candidate path => its place
    std::string aView;
    std::vector<uint32_t> aAsked;
    std::vector<std::string> aConfirmed;
    bool bStrayQuestion = false;

    bool IsAlreadyPlaced(const std::string& rSource, const std::string& rTarget,
                         const SourceIdentity&) override {
        const auto it = aNames.find(rTarget);
        if (rSource != aView || it == aNames.end()) {
            bStrayQuestion = true;
            return false;
        }
        aAsked.push_back(it->second);
        const bool bYes = it->second <= 4 && (nConfirm >> (it->second - 1)) & 1;
        if (bYes) aConfirmed.push_back(rTarget);
        return bYes;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static Fixture aFix;
    if (nSize == 0) return 0;
    const unsigned nFlags = pData[0];
    std::string aText(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
    if (nFlags & 1) aText = aFix.aSource + "/" + aText;
    const bool bMayReuse = (nFlags & 2) != 0;
    const bool bListener = (nFlags & 4) != 0;
    const bool bSkipMode = (nFlags & 8) != 0;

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

    // The directory the view's copy goes into, and the names a new name is
    // chosen from there, up to the first free one (as the fixture stood):
    // the only ones an earlier run's copy may be found at.
    std::string aDir = aFix.aTarget + "/user";
    for (size_t i = 0; i + 1 < aRelative.size(); ++i) aDir += "/" + aRelative[i];
    EarlierRun aEarlier;
    aEarlier.nConfirm = nFlags >> 4;
    aEarlier.aView = aView.Text();
    std::string aExpectedReuse;
    const bool bMayFindEarlier = bMayReuse && bListener && bSkipMode;
    if (bInside && bPlain && !bOnTheList && !aRelative.empty()) {
        const auto itView = aFix.aBefore.find(aView.Text().substr(aFix.aRoot.size() + 1));
        for (uint32_t n = 1; n <= FSYS_SHORTNAME_MAX_TRIES; ++n) {
            const std::string aTry = aDir + "/" + DirEntry::ShortNameCandidate(aRelative.back(), n);
            const auto itTry = aFix.aBefore.find(aTry.substr(aFix.aRoot.size() + 1));
            if (itTry == aFix.aBefore.end()) break;
            aEarlier.aNames.emplace(aTry, n);
            if (bMayFindEarlier && aExpectedReuse.empty() && n <= 4 &&
                (aEarlier.nConfirm >> (n - 1)) & 1 && itView != aFix.aBefore.end() &&
                AreSameFile(itView->second, itTry->second))
                aExpectedReuse = aTry;
        }
    }

    MigrationTask_KelvaneViews_Impl aImpl;
    const DirEntry aUntouched{std::string_view("/untouched")};
    DirEntry aPlace = aUntouched;
    bool bReused = false;
    bool bPlaced = false;
    {
        // Both ends with the input, however it ends, so inputs stay apart.
        struct Unset {
            bool bOn;
            ~Unset() {
                if (bOn) SetChangeListener(nullptr);
            }
        } aUnset{bListener && SetChangeListener(&aEarlier)};
        Check(aUnset.bOn == bListener, "the listener refused");
        RunModes aModes(RunModes::Modes{.bWhatIf = false, .bSkipPlaced = bSkipMode});
        Check(aModes.IsOn() && IsSkipPlacedMode() == bSkipMode, "skip-placed mode refused");
        bPlaced = aImpl.makeTargetPath(aSource, aTarget, aView, aPlace, bMayReuse, &bReused);
    }
    Check(!IsSkipPlacedMode() && GetChangeListener() == nullptr, "a switch left on after an input");

    // The listener is asked only where an earlier copy may be found, only
    // of the view and the names tried up to the first free one, in the
    // order they are tried.
    Check(!aEarlier.bStrayQuestion, "the listener asked about another file or name");
    if (!bMayFindEarlier || !bInside || !bPlain || bOnTheList)
        Check(aEarlier.aAsked.empty(), "the listener asked where no earlier copy may be found");
    Check(std::is_sorted(aEarlier.aAsked.begin(), aEarlier.aAsked.end()) &&
              std::adjacent_find(aEarlier.aAsked.begin(), aEarlier.aAsked.end()) ==
                  aEarlier.aAsked.end(),
          "the names asked about not in the order they are tried");

    if (!bInside || !bPlain || bOnTheList) Check(!bPlaced, "a view placed against the rules");
    Check(aExpectedReuse.empty() || bPlaced, "an earlier copy missed");
    if (!bPlaced) {
        Check(aPlace == aUntouched, "a view not placed, but its place changed");
        Check(!bReused, "a view not placed, but reused");
    } else {
        // The relative path below <target>/user, its last part perhaps
        // another free name.
        Check(aPlace.GetPath().Text() == aDir, "a view placed in another directory");
        Check(aPlace.Text().starts_with(aFix.aTarget + "/user/"),
              "a view placed outside the target's user directory");
        const std::string aName(aPlace.Name());
        Check(DirEntry::IsPlainFileName(aName), "a view placed under no plain name");
        Check(!(aDir == aFix.aTarget + "/user/config" &&
                pathmodel::EqualIgnoringAsciiCase(aName, "rootstg.scs")),
              "a view placed on the new views list");
        const std::string aRel = aPlace.Text().substr(aFix.aRoot.size() + 1);
        if (bReused) {
            Check(bMayReuse, "a copy reused that the caller did not allow");
            Check(bListener && bSkipMode, "a copy reused outside a rerun with a listener");
            Check(aEarlier.aNames.count(aPlace.Text()) == 1,
                  "a copy reused that is not at a name tried up to the first free one");
            Check(std::find(aEarlier.aConfirmed.begin(), aEarlier.aConfirmed.end(),
                            aPlace.Text()) != aEarlier.aConfirmed.end(),
                  "a copy reused that the listener did not confirm");
            Check(fuzzutil::ReadFile(aPlace.Text()) == fuzzutil::ReadFile(aView.Text()),
                  "a copy reused that is not the view");
        } else {
            Check(aFix.aBefore.count(aRel) == 0, "a view placed on a file that is there");
        }
        // The first name tried that the listener confirms and that is the
        // view is the place, and nothing else is.
        Check(aPlace.Text() == (aExpectedReuse.empty() ? aPlace.Text() : aExpectedReuse) &&
                  bReused == !aExpectedReuse.empty(),
              "an earlier copy missed, or another taken for it");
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
