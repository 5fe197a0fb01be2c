// SPDX-License-Identifier: Apache-2.0
#include "cli/run/plugin_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "cli/core/command_error.h"
#include "platform/change_listener.h"

namespace tammig {

namespace {

// The descriptor's members under their C++ symbol names: a setup program
// fills the plug-in's own SiCustomEnvironment, whose record only the
// plug-in knows.
constexpr const char* kConstructor = "_ZN19SiCustomEnvironmentC1Ev";
// D1 is the complete-object destructor: it ends the object but frees no memory, which suits a
// descriptor living in storage_.
constexpr const char* kDestructor = "_ZN19SiCustomEnvironmentD1Ev";
constexpr const char* kSetEnvPtr = "_ZN19SiCustomEnvironment9SetEnvPtrEP13SiEnvironment";
constexpr const char* kGetChangeListener = "_Z17GetChangeListenerv";

// Finds the loaded object that contains address, for the mismatch message only. The name is
// returned as a copy, so the message stays valid after the plug-in is unloaded.
std::string LibraryOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname) return info.dli_fname;
    return "an unknown library";
}

// The address of a function as a data pointer, for dladdr.
template <typename F>
const void* AddressOf(F* function) {
    return reinterpret_cast<const void*>(function);
}

}  // namespace

CustomEnvironment::~CustomEnvironment() {
    destroy_(storage_);
}

PluginLibrary::PluginLibrary(const std::string& path) {
    char resolved[PATH_MAX];
    // When realpath fails, the path stays as given, so that dlopen reports the reason and the
    // message shows what the user typed.
    path_ = realpath(path.c_str(), resolved) ? resolved : path;
    // RTLD_NOW makes an unresolved function fail here, not in the middle of a migration;
    // RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded later.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // Read once, before any other dl call: dlerror clears the message it returns, and may
        // return null.
        const char* why = dlerror();
        throw CommandError(kExitPluginUnusable,
                           "cannot load the plug-in " + path_ + ": " +
                               (why ? why : "unknown error") +
                               ".\nName a migration plug-in with --plugin FILE.");
    }
    // The destructor does not run for a constructor that throws, so the handler below must close
    // handle_ itself.
    try {
        entry_.GetVersionInfo =
            reinterpret_cast<PFN_GetVersionInfo>(Bind("GetVersionInfo", nullptr));
        entry_.CustomInit = reinterpret_cast<PFN_CustomInit>(Bind("CustomInit", nullptr));
        entry_.SupportVersion =
            reinterpret_cast<PFN_SupportVersion>(Bind("SupportVersion", nullptr));
        entry_.CustomMain = reinterpret_cast<PFN_CustomMain>(Bind("CustomMain", nullptr));
        entry_.ExecuteCalc = reinterpret_cast<PFN_ExecuteCalc>(Bind("ExecuteCalc", nullptr));
        entry_.Execute = reinterpret_cast<PFN_Execute>(Bind("Execute", nullptr));
        entry_.Kill = reinterpret_cast<PFN_Kill>(Bind("Kill", nullptr));
        construct_ = reinterpret_cast<void (*)(void*)>(
            Bind(kConstructor, "SiCustomEnvironment::SiCustomEnvironment()"));
        destroy_ = reinterpret_cast<void (*)(void*)>(
            Bind(kDestructor, "SiCustomEnvironment::~SiCustomEnvironment()"));
        // A member function is called here as a plain one, with the object's address as its first
        // argument.
        set_env_ptr_ = reinterpret_cast<void (*)(void*, SiEnvironment*)>(
            Bind(kSetEnvPtr, "SiCustomEnvironment::SetEnvPtr(SiEnvironment*)"));

        // The report is made of what the runtime tells its listener; a
        // plug-in with a runtime of its own would tell someone else.
        // Asked by what it answers rather than by address, which an
        // executable may see through a stub of its own.
        auto theirs = reinterpret_cast<ChangeListener* (*)()>(dlsym(handle_, kGetChangeListener));
        // The probe serves as a marker: set through tammig's runtime, its address comes back from
        // the plug-in's getter only if both use the same listener variable.
        ChangeListener probe;
        ChangeListener* previous = GetChangeListener();
        SetChangeListener(&probe);
        bool shared = theirs && theirs() == &probe;
        // Restored before the throw below, as the runtime would otherwise keep a pointer to a
        // local that is gone.
        SetChangeListener(previous);
        if (!shared) {
            std::string what = theirs ? "uses the runtime library " + LibraryOf(AddressOf(theirs))
                                      : "does not use the runtime library";
            throw CommandError(kExitPluginUnusable,
                               "the plug-in " + path_ + " " + what + ", not " +
                                   LibraryOf(AddressOf(&GetChangeListener)) +
                                   " as tammig does.\nInstall tammig and the plug-in together, "
                                   "or name a matching plug-in with --plugin FILE.");
        }
    } catch (...) {
        dlclose(handle_);
        throw;
    }
}

PluginLibrary::~PluginLibrary() {
    dlclose(handle_);
}

// Takes a null address as a missing symbol and throws. shown_as gives a mangled name a readable
// form, with the symbol in brackets after it; null shows the symbol alone.
void* PluginLibrary::Bind(const char* symbol, const char* shown_as) const {
    dlerror();
    void* address = dlsym(handle_, symbol);
    if (!address) {
        std::string name = shown_as ? std::string(shown_as) + " (" + symbol + ")" : symbol;
        throw CommandError(kExitPluginUnusable,
                           "the plug-in " + path_ + " lacks the entry point " + name +
                               ".\nIt is not a migration plug-in, or one of another version; "
                               "name a migration plug-in with --plugin FILE.");
    }
    return address;
}

// The constructor must run before SetEnvPtr, which works on a finished object. The storage is on
// the heap, so the descriptor's address stays the same when the unique_ptr is moved.
std::unique_ptr<CustomEnvironment> PluginLibrary::NewCustomEnvironment(SiEnvironment* env) const {
    std::unique_ptr<CustomEnvironment> descriptor(new CustomEnvironment(destroy_));
    construct_(descriptor->storage_);
    set_env_ptr_(descriptor->storage_, env);
    return descriptor;
}

}  // namespace tammig
