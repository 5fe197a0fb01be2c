// SPDX-License-Identifier: Apache-2.0
// plugin_driver: the plug-in alone, without tammig's report. Loads the built
// plug-in, hands it the two installations and the copy script, and runs
// ExecuteCalc and, unless --calc, Execute. The benchmarks use it to tell the
// plug-in's own time from the host's, and the two calls from each other.
//
//   plugin_driver [--calc | --execute-only] PLUGIN SOURCE TARGET SCRIPT
//
// --calc runs ExecuteCalc alone, --execute-only Execute alone (a setup
// program always calls both; this is for measuring).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/entry_points.h"
#include "host/si_custom_environment.h"
#include "host/si_environment.h"

namespace {

String aCodeFile;

String GetCodeFile(SetupMigrationPlugin*) {
    return aCodeFile;
}

template <typename T>
T Bind(void* pLib, const char* pName) {
    return reinterpret_cast<T>(dlsym(pLib, pName));
}

}  // namespace

int main(int argc, char** argv) {
    int nArg = 1;
    bool bCalc = true, bExecute = true;
    if (nArg < argc && std::strcmp(argv[nArg], "--calc") == 0) {
        bExecute = false;
        ++nArg;
    } else if (nArg < argc && std::strcmp(argv[nArg], "--execute-only") == 0) {
        bCalc = false;
        ++nArg;
    }
    if (argc - nArg != 4) {
        std::fprintf(
            stderr, "usage: plugin_driver [--calc | --execute-only] PLUGIN SOURCE TARGET SCRIPT\n");
        return 2;
    }
    void* pLib = dlopen(argv[nArg], RTLD_NOW | RTLD_LOCAL);
    if (!pLib) {
        std::fprintf(stderr, "plugin_driver: %s\n", dlerror());
        return 4;
    }
    auto pInit = Bind<PFN_CustomInit>(pLib, "CustomInit");
    auto pMain = Bind<PFN_CustomMain>(pLib, "CustomMain");
    auto pCalc = Bind<PFN_ExecuteCalc>(pLib, "ExecuteCalc");
    auto pExecute = Bind<PFN_Execute>(pLib, "Execute");
    auto pKill = Bind<PFN_Kill>(pLib, "Kill");
    if (!pInit || !pMain || !pCalc || !pExecute || !pKill) {
        std::fprintf(stderr, "plugin_driver: an entry point is missing\n");
        return 4;
    }

    aCodeFile = String(std::string(argv[nArg + 3]));
    MigSetupFnc aSetup{1, nullptr, nullptr, &GetCodeFile};
    MigCustomFnc aCustom{};
    SiEnvironment aEnv;
    aEnv.aSourceInstallDir = String(std::string(argv[nArg + 1]));
    aEnv.aTargetInstallDir = String(std::string(argv[nArg + 2]));
    SiCustomEnvironment aCustomEnv;
    aCustomEnv.SetEnvPtr(&aEnv);
    if (pInit(&aSetup, &aCustom) != 1 || pMain(&aCustomEnv, nullptr) != 1) {
        std::fprintf(stderr, "plugin_driver: the plug-in refused\n");
        return 3;
    }
    uint32_t nBytes = bCalc ? pCalc() : 0;
    if (bExecute) pExecute();
    pKill();
    std::printf("%u\n", nBytes);
    return 0;
}
