// SPDX-License-Identifier: Apache-2.0
// One copy-script entry, key and value, run by the copy task over a small
// fixed source tree in calculate and in execute mode. Whatever the entry
// says, nothing outside the target installation is written, no source file
// changes, calculate mode changes nothing at all, and everything new in the
// target is a completed copy or a created directory that the runtime
// reported: no temporary file of a copy is left behind.
//
// Input: the key, a line feed, the value. Line breaks inside either are
// dropped (a profile line cannot hold one), and so is "=" in the key (it
// would end the key there).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "framework/setup_migration_plugin.h"
#include "fuzz/fuzz_util.h"
#include "host/function_tables.h"
#include "host/si_environment.h"
#include "platform/change_listener.h"
#include "tasks/copyfiles/migration_task_copyfiles.h"

namespace {

using fuzzutil::Check;
namespace fs = std::filesystem;

String aCodeFileName;
String CodeFileName(SetupMigrationPlugin*) {
    return aCodeFileName;
}

class FuzzPlugin : public SetupMigrationPlugin {
public:
    bool SupportMigrationFor(const String&) override { return false; }
};

struct Fixture {
    std::string aRoot = fuzzutil::ScratchDir("copy-script");
    std::string aSource = aRoot + "/old";
    std::string aTarget = aRoot + "/new";
    std::string aCodeFile = aRoot + "/setup.ini";
    fuzzutil::Tree aOutsideBefore;
    fuzzutil::Tree aTargetBefore;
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
        // Links out of the source installation and a dangling one.
        fs::create_directory_symlink("../../outside", aSource + "/work/link-out");
        fs::create_symlink("../../outside/secret.txt", aSource + "/work/secret-link.txt");
        fs::create_symlink("nowhere", aSource + "/work/dangling.txt");
        ResetTarget();
        aTargetBefore = fuzzutil::Snapshot(aTarget);
        aOutsideBefore = Outside();

        aCodeFileName = String(aCodeFile);
        aMigSetupFnc.pGetCodeFileName = &CodeFileName;
        aEnv.aSourceInstallDir = String(aSource);
        aEnv.aTargetInstallDir = String(aTarget);
    }

    // Everything but the target installation and the code file.
    fuzzutil::Tree Outside() const { return fuzzutil::Snapshot(aRoot, {"new", "setup.ini"}); }

    void ResetTarget() const {
        std::error_code ec;
        fs::remove_all(aTarget, ec);
        fuzzutil::WriteFile(aTarget + "/keep.txt", "kept");
        fuzzutil::WriteFile(aTarget + "/work/a.txt", "old alpha");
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

    aFix.aTask.Execute(MIGEXEC_CALC, &aFix.aEnv);
    Check(fuzzutil::Snapshot(aFix.aTarget) == aFix.aTargetBefore,
          "calculate mode changed the target");
    Check(aFix.Outside() == aFix.aOutsideBefore, "calculate mode wrote outside the target");

    Recorder aRecorder(aFix.aTarget);
    SetChangeListener(&aRecorder);
    const uint32_t nResult = aFix.aTask.Execute(MIGEXEC_EXECUTE, &aFix.aEnv);
    SetChangeListener(nullptr);
    Check(nResult == 0, "execute mode returned a count");
    Check(aFix.Outside() == aFix.aOutsideBefore, "execute mode wrote outside the target");
    const fuzzutil::Tree aTargetAfter = fuzzutil::Snapshot(aFix.aTarget);
    for (const auto& [rPath, rDesc] : aTargetAfter)
        Check(aFix.aTargetBefore.count(rPath) == 1 || aRecorder.aPaths.count(rPath) == 1,
              "something the runtime did not report appeared in the target");
    // A file the target held may be replaced by a copy, never removed.
    for (const auto& [rPath, rDesc] : aFix.aTargetBefore)
        Check(aTargetAfter.count(rPath) == 1, "a file of the target went missing");

    if (aTargetAfter != aFix.aTargetBefore) aFix.ResetTarget();
    return 0;
}
