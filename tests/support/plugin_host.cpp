// SPDX-License-Identifier: Apache-2.0
#include "tests/support/plugin_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace tamtest {

namespace {
// Drives a plug-in library through its exported entry points, looked up by name at each call.
// Prepare() is the usual start: code file, Init, Main, then Calc, with Execute left to the caller.
// The path for the plug-in's callback lies in a file-level variable, because GetCodeFile is a
// plain function that knows no host; hosts in one process therefore share it, and a new one clears
// it.
String aCodeFile;
String GetCodeFile(SetupMigrationPlugin*) {
    return aCodeFile;
}

template <typename T>
T Bind(const PluginHost& rHost, const char* pName) {
    void* p = rHost.Symbol(pName);
    if (!p) throw std::runtime_error(std::string("plug-in lacks ") + pName);
    return reinterpret_cast<T>(p);
}
}  // namespace

std::string PluginPath() {
    // TAM_BUILD_DIR in the environment wins over the directory compiled in.
    const char* pBuild = std::getenv("TAM_BUILD_DIR");
    return std::string(pBuild ? pBuild : TAM_BUILD_DIR) + "/lib/libtammigplugin.so";
}

PluginHost::PluginHost(const std::string& rLibrary) {
    pLib = dlopen(rLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!pLib) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    aCodeFile = String();
}

PluginHost::~PluginHost() {
    // Kill has to run while the library is still loaded; after dlclose its code may be gone.
    Kill();
    dlclose(pLib);
}

void* PluginHost::Symbol(const char* pName) const {
    return dlsym(pLib, pName);
}

int PluginHost::Init(uint16_t nVersion) {
    MigSetupFnc aSetup{nVersion, nullptr, nullptr, &GetCodeFile};
    return Bind<PFN_CustomInit>(*this, "CustomInit")(&aSetup, &aCustomFnc);
}

void PluginHost::SetCodeFile(const std::string& rPath) {
    aCodeFile = String(rPath);
}

int PluginHost::Support(const std::string& rVersion) {
    return Bind<PFN_SupportVersion>(*this, "SupportVersion")(String(rVersion));
}

int PluginHost::Main(const std::string& rSource, const std::string& rTarget) {
    aEnv.aSourceInstallDir = String(rSource);
    aEnv.aTargetInstallDir = String(rTarget);
    aCustomEnv.SetEnvPtr(&aEnv);
    return Bind<PFN_CustomMain>(*this, "CustomMain")(&aCustomEnv, nullptr);
}

uint32_t PluginHost::Calc() {
    return Bind<PFN_ExecuteCalc>(*this, "ExecuteCalc")();
}
uint32_t PluginHost::Execute() {
    return Bind<PFN_Execute>(*this, "Execute")();
}
void PluginHost::Kill() {
    Bind<PFN_Kill>(*this, "Kill")();
}

uint32_t PluginHost::Prepare(const std::string& rSource, const std::string& rTarget,
                             const std::string& rCodeFile) {
    SetCodeFile(rCodeFile);
    // Main is not called unless Init returned 1. The code file is set before either, so the
    // callback can answer from Init on.
    if (Init() != 1 || Main(rSource, rTarget) != 1) throw std::runtime_error("handshake refused");
    return Calc();
}

}  // namespace tamtest
