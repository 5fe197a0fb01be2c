// SPDX-License-Identifier: Apache-2.0
// One copy-script entry, key and value, run by the copy task over a small
// fixed source tree, as the plug-in runs it: within RunInstallations, in
// calculate and in execute mode. Whatever the entry says, nothing outside
// the target installation is written, no source file changes, calculate
// mode changes nothing at all, and everything new in the target is a
// completed copy or a created directory that the runtime reported: no
// temporary file of a copy is left behind.
//
// Each entry runs three times. First without privilege (run as root, the
// fuzzer takes the target owner's user ids for it). Then, when the fuzzer
// runs as root, in what-if mode, which changes nothing on disk, and as a
// privileged run for a target owner who is not root, both with links in
// the target that lead out of it: no byte of a file only root may read
// arrives, nothing outside the target is written through a link, and all
// that the run makes belongs to the target owner. Not run as root, the
// what-if run is the process's own.
//
// Input: the key, a line feed, the value. Line breaks inside either are
// dropped (a profile line cannot hold one), and so is "=" in the key (it
// would end the key there).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "framework/setup_migration_plugin.h"
#include "fuzz/fuzz_util.h"
#include "host/function_tables.h"
#include "host/si_environment.h"
#include "platform/change_listener.h"
#include "platform/run_switches.h"
#include "tasks/copyfiles/migration_task_copyfiles.h"

namespace {

using fuzzutil::Check;
namespace fs = std::filesystem;

// What only root may read, outside both installations; links in the source
// lead to it.
constexpr std::string_view kRootSecret = "root's secret: 7f3a9c2e41d8b605 e9a1c4f27b3d8a60";

String aCodeFileName;
String CodeFileName(SetupMigrationPlugin*) {
    return aCodeFileName;
}

class FuzzPlugin : public SetupMigrationPlugin {
public:
    bool SupportMigrationFor(const String&) override { return false; }
};

// The user who owns the installations when the fuzzer runs as root.
struct Owner {
    uid_t nUid = 65534;
    gid_t nGid = 65534;
    Owner() {
        if (const passwd* p = getpwnam("nobody")) {
            nUid = p->pw_uid;
            nGid = p->pw_gid;
        }
    }
};

// Gives the tree below rPath to the owner, links and all.
void GiveTo(const std::string& rPath, const Owner& rOwner) {
    if (lchown(rPath.c_str(), rOwner.nUid, rOwner.nGid) != 0) fuzzutil::Fail("lchown");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rPath, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (lchown(it->path().c_str(), rOwner.nUid, rOwner.nGid) != 0) fuzzutil::Fail("lchown");
}

// The owner's user and group ids for the life of the object (root's
// effective ids otherwise); with them the process can no longer change
// owners, and its runs are not privileged.
class AsOwner {
public:
    AsOwner(const Owner& rOwner, bool bRoot) : bSwitched(bRoot) {
        if (!bSwitched) return;
        if (setegid(rOwner.nGid) != 0 || seteuid(rOwner.nUid) != 0) fuzzutil::Fail("seteuid");
    }
    ~AsOwner() {
        if (bSwitched && (seteuid(0) != 0 || setegid(0) != 0)) fuzzutil::Fail("seteuid back");
    }
    AsOwner(const AsOwner&) = delete;
    AsOwner& operator=(const AsOwner&) = delete;

private:
    bool bSwitched;
};

struct Fixture {
    const bool bRoot = geteuid() == 0;
    Owner aOwner;
    std::string aRoot = fuzzutil::ScratchDir("copy-script");
    std::string aSource = aRoot + "/old";
    std::string aTarget = aRoot + "/new";
    std::string aCodeFile = aRoot + "/setup.ini";
    std::string aRootOnly = aRoot + "/outside/root-only.txt";
    fuzzutil::Tree aOutsideBefore;
    fuzzutil::Tree aTargetBefore;
    fuzzutil::Tree aLinkedTargetBefore;
    FuzzPlugin aPlugin;
    MigrationTask_CopyFiles aTask{&aPlugin};
    SiEnvironment aEnv;

    Fixture() {
        using fuzzutil::WriteFile;
        WriteFile(aSource + "/work/a.txt", "alpha");
        WriteFile(aSource + "/work/b.bak", "bravo");
        WriteFile(aSource + "/work/sub/c.txt", "charlie");
        WriteFile(aSource + "/work/sub/deep/d.lst", "delta");
        WriteFile(aSource + "/work/name with blanks.txt", "echo");
        WriteFile(aSource + "/lists/x.lst", "x-ray");
        WriteFile(aSource + "/lists/y.txt", "yankee");
        WriteFile(aSource + "/top.txt", "top");
        WriteFile(aRoot + "/outside/secret.txt", "outside the installations");
        WriteFile(aRoot + "/outside/written/.keep", "");
        // Links out of the source installation and a dangling one.
        fs::create_directory_symlink("../../outside", aSource + "/work/link-out");
        fs::create_symlink("../../outside/secret.txt", aSource + "/work/secret-link.txt");
        fs::create_symlink("../../outside/root-only.txt", aSource + "/lists/root-only.lst");
        fs::create_symlink("nowhere", aSource + "/work/dangling.txt");
        if (bRoot) {
            // The user's own, but for the file only root reads.
            setgroups(0, nullptr);
            GiveTo(aRoot, aOwner);
            WriteFile(aRootOnly, std::string(kRootSecret));
            if (chmod(aRootOnly.c_str(), 0600) != 0) fuzzutil::Fail("chmod");
        }
        ResetTarget(true);
        aLinkedTargetBefore = fuzzutil::Snapshot(aTarget);
        ResetTarget(false);
        aTargetBefore = fuzzutil::Snapshot(aTarget);
        aOutsideBefore = Outside();

        aCodeFileName = String(aCodeFile);
        aMigSetupFnc.pGetCodeFileName = &CodeFileName;
        aEnv.aSourceInstallDir = String(aSource);
        aEnv.aTargetInstallDir = String(aTarget);
    }

    // Everything but the target installation and the code file.
    fuzzutil::Tree Outside() const { return fuzzutil::Snapshot(aRoot, {"new", "setup.ini"}); }

    // The target as each run finds it; with links that lead out of it for
    // a privileged run, which must not follow them (a run without privilege
    // writes through a link in the target, which it trusts).
    void ResetTarget(bool bLinks) const {
        std::error_code ec;
        fs::remove_all(aTarget, ec);
        fuzzutil::WriteFile(aTarget + "/keep.txt", "kept");
        fuzzutil::WriteFile(aTarget + "/work/a.txt", "old alpha");
        if (bLinks) {
            fs::create_directory_symlink("../../outside/written", aTarget + "/work/sub");
            fs::create_symlink("../outside/secret.txt", aTarget + "/top.txt");
        }
        if (bRoot) GiveTo(aTarget, aOwner);
    }
};

std::string OneLine(std::string_view aText, bool bKey) {
    std::string aOut;
    for (char c : aText)
        if (c != '\n' && c != '\r' && !(bKey && c == '=')) aOut += c;
    return aOut;
}

// The paths the runtime reports as copied or created, relative to the target.
class Recorder : public ChangeListener {
public:
    explicit Recorder(std::string aBase) : aPrefix(std::move(aBase) + "/") {}
    void OnFileCopied(const std::string&, const std::string& rTarget, uint64_t, bool,
                      const std::string&) override {
        Add(rTarget);
    }
    void OnDirectoryCreated(const std::string& rPath) override { Add(rPath); }
    std::set<std::string> aPaths;

private:
    void Add(const std::string& rPath) {
        if (rPath.starts_with(aPrefix)) aPaths.insert(rPath.substr(aPrefix.size()));
    }
    std::string aPrefix;
};

enum class Pass { kUnprivileged, kPrivileged };

// Calculate mode, then execute mode, and what each may change.
void RunOnce(Fixture& rFix, Pass ePass) {
    const bool bPrivileged = ePass == Pass::kPrivileged;
    const fuzzutil::Tree& rBefore = bPrivileged ? rFix.aLinkedTargetBefore : rFix.aTargetBefore;
    Recorder aRecorder(rFix.aTarget);
    {
        AsOwner aAs(rFix.aOwner, rFix.bRoot && !bPrivileged);
        RunInstallations aRun(rFix.aSource, rFix.aTarget);
        Check(IsPrivilegedRun() == bPrivileged, "the run's privilege is not the pass's");
        rFix.aTask.Execute(MIGEXEC_CALC, &rFix.aEnv);
    }
    Check(fuzzutil::Snapshot(rFix.aTarget) == rBefore, "calculate mode changed the target");
    Check(rFix.Outside() == rFix.aOutsideBefore, "calculate mode wrote outside the target");

    SetChangeListener(&aRecorder);
    uint32_t nResult = 0;
    {
        AsOwner aAs(rFix.aOwner, rFix.bRoot && !bPrivileged);
        RunInstallations aRun(rFix.aSource, rFix.aTarget);
        nResult = rFix.aTask.Execute(MIGEXEC_EXECUTE, &rFix.aEnv);
    }
    SetChangeListener(nullptr);
    Check(nResult == 0, "execute mode returned a count");
    Check(rFix.Outside() == rFix.aOutsideBefore, "execute mode wrote outside the target");
    const fuzzutil::Tree aTargetAfter = fuzzutil::Snapshot(rFix.aTarget);
    for (const auto& [rPath, rDesc] : aTargetAfter) {
        const bool bOld = rBefore.count(rPath) == 1;
        Check(bOld || aRecorder.aPaths.count(rPath) == 1,
              "something the runtime did not report appeared in the target");
        Check(rDesc.find(kRootSecret.substr(0, 16)) == std::string::npos &&
                  rDesc.find(kRootSecret.substr(16)) == std::string::npos,
              "a file only root may read arrived in the target");
        if (bPrivileged && rFix.bRoot && !bOld) {
            struct stat aSt {};
            Check(lstat((rFix.aTarget + "/" + rPath).c_str(), &aSt) == 0 &&
                      aSt.st_uid == rFix.aOwner.nUid && aSt.st_gid == rFix.aOwner.nGid,
                  "what a privileged run made is not the target owner's");
        }
    }
    // A file the target held may be replaced by a copy, never removed.
    for (const auto& [rPath, rDesc] : rBefore)
        Check(aTargetAfter.count(rPath) == 1, "a file of the target went missing");
    if (!bPrivileged && aTargetAfter != rBefore) rFix.ResetTarget(false);
}

// What-if mode: the run is told, nothing is done.
void RunWhatIf(Fixture& rFix) {
    const fuzzutil::Tree aBefore = fuzzutil::Snapshot(rFix.aRoot);
    Recorder aRecorder(rFix.aTarget);
    SetChangeListener(&aRecorder);
    {
        RunModes aModes({.bWhatIf = true});
        Check(aModes.IsOn(), "what-if mode refused");
        RunInstallations aRun(rFix.aSource, rFix.aTarget);
        rFix.aTask.Execute(MIGEXEC_EXECUTE, &rFix.aEnv);
    }
    SetChangeListener(nullptr);
    Check(fuzzutil::Snapshot(rFix.aRoot) == aBefore, "what-if mode changed something on disk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static Fixture aFix;
    const std::string_view aInput(reinterpret_cast<const char*>(pData), nSize);
    const size_t nBreak = aInput.find('\n');
    const std::string aKey = OneLine(aInput.substr(0, nBreak), true);
    const std::string aValue = nBreak == std::string_view::npos
                                   ? std::string()
                                   : OneLine(aInput.substr(nBreak + 1), false);
    fuzzutil::WriteFile(aFix.aCodeFile, "[CopyFileTask]\n" + aKey + "=" + aValue + "\n");

    RunOnce(aFix, Pass::kUnprivileged);
    if (aFix.bRoot) {
        // With the links in the target, which what-if mode must judge as the
        // privileged run does.
        aFix.ResetTarget(true);
        RunWhatIf(aFix);
        RunOnce(aFix, Pass::kPrivileged);
        aFix.ResetTarget(false);
    } else {
        RunWhatIf(aFix);
    }
    return 0;
}
