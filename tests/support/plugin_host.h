// SPDX-License-Identifier: Apache-2.0
// PluginHost: a substitute setup program for tests. It loads the built
// plug-in with dlopen, binds the entry points by their plain names and
// drives a setup run: tables, environment, code file.
#ifndef TAM_TESTS_SUPPORT_PLUGIN_HOST_H
#define TAM_TESTS_SUPPORT_PLUGIN_HOST_H

#include <cstdint>
#include <string>

#include "host/entry_points.h"
#include "host/si_custom_environment.h"
#include "host/si_environment.h"

namespace tamtest {

// The plug-in built by this tree.
std::string PluginPath();

class PluginHost {
public:
    // Loads the plug-in (a fresh plug-in object each time: the library is
    // unloaded again by the destructor). Throws when it cannot be loaded.
    explicit PluginHost(const std::string& rLibrary = PluginPath());
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Binds a symbol of the plug-in; null when it is missing.
    void* Symbol(const char* pName) const;

    // CustomInit with a host table of interface version nVersion whose
    // pGetCodeFileName returns the path set by SetCodeFile.
    int Init(uint16_t nVersion = 1);
    void SetCodeFile(const std::string& rPath);
    int Support(const std::string& rVersion);
    // CustomMain with a descriptor whose environment names the two
    // installation directories.
    int Main(const std::string& rSource, const std::string& rTarget);
    uint32_t Calc();
    uint32_t Execute();
    void Kill();

    // Init, Main, then Calc; the usual start of a run.
    uint32_t Prepare(const std::string& rSource, const std::string& rTarget,
                     const std::string& rCodeFile);

    MigCustomFnc aCustomFnc{};
    SiEnvironment aEnv;
    SiCustomEnvironment aCustomEnv;

private:
    void* pLib = nullptr;
};

}  // namespace tamtest

#endif
