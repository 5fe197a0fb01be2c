// SPDX-License-Identifier: Apache-2.0
// PluginLibrary: a migration plug-in loaded with dlopen, its entry points
// bound by their plain names as a setup program binds them.
//
// Loading the library creates the plug-in's one plug-in object, so a
// PluginLibrary serves one setup run. The library stays loaded until the
// PluginLibrary is destroyed; nothing bound from it may be used after that.
#ifndef TAMMIG_CLI_RUN_PLUGIN_LIBRARY_H
#define TAMMIG_CLI_RUN_PLUGIN_LIBRARY_H

#include <memory>
#include <string>

#include "host/entry_points.h"
#include "host/si_custom_environment.h"

struct SiEnvironment;

namespace tammig {

struct EntryPoints {
    PFN_GetVersionInfo GetVersionInfo = nullptr;
    PFN_CustomInit CustomInit = nullptr;
    PFN_SupportVersion SupportVersion = nullptr;
    PFN_CustomMain CustomMain = nullptr;
    PFN_ExecuteCalc ExecuteCalc = nullptr;
    PFN_Execute Execute = nullptr;
    PFN_Kill Kill = nullptr;
};

// A SiCustomEnvironment made and destroyed by the plug-in's own exported
// constructor and destructor, so that its record has the plug-in's layout.
// Must be destroyed before its PluginLibrary.
class CustomEnvironment {
public:
    CustomEnvironment(const CustomEnvironment&) = delete;
    CustomEnvironment& operator=(const CustomEnvironment&) = delete;
    ~CustomEnvironment();

    // The descriptor to hand to CustomMain; its environment pointer names
    // the SiEnvironment given at creation, which stays the caller's.
    SiCustomEnvironment* get() { return reinterpret_cast<SiCustomEnvironment*>(storage_); }

private:
    friend class PluginLibrary;
    using Destructor = void (*)(void*);
    explicit CustomEnvironment(Destructor destroy) : destroy_(destroy) {}

    alignas(SiCustomEnvironment) unsigned char storage_[sizeof(SiCustomEnvironment)] = {};
    Destructor destroy_;
};

class PluginLibrary {
public:
    // Loads the library at path and binds the seven entry points and the
    // descriptor's constructor, destructor and SetEnvPtr. Throws
    // CommandError(kExitPluginUnusable) naming the library and, when one is
    // missing, the symbol; also when the plug-in does not share tammig's
    // runtime library, which would leave the run without a report.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // The absolute path of the loaded library.
    const std::string& path() const { return path_; }
    const EntryPoints& entry() const { return entry_; }

    // A new descriptor whose environment pointer is env.
    std::unique_ptr<CustomEnvironment> NewCustomEnvironment(SiEnvironment* env) const;

private:
    void* Bind(const char* symbol, const char* shown_as) const;

    std::string path_;
    void* handle_ = nullptr;
    EntryPoints entry_;
    void (*construct_)(void*) = nullptr;
    void (*destroy_)(void*) = nullptr;
    void (*set_env_ptr_)(void*, SiEnvironment*) = nullptr;
};

}  // namespace tammig

#endif
