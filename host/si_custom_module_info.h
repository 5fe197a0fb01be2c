// SPDX-License-Identifier: Apache-2.0
// SiCustomModuleInfo: one installable module, for the host; the plug-in
// never creates or reads one.
#ifndef TAM_HOST_SI_CUSTOM_MODULE_INFO_H
#define TAM_HOST_SI_CUSTOM_MODULE_INFO_H

#include "host/export.h"
#include "platform/string.h"

// Declares a module descriptor whose data sits behind one pointer, which keeps the record's fields
// out of the class layout that a host compiles against.
struct SiCustomModuleInfo_Impl;

class TAM_PLUGIN_API SiCustomModuleInfo {
public:
    SiCustomModuleInfo();
    ~SiCustomModuleInfo();
    // A copy would share pImpl, and both destructors would delete it.
    SiCustomModuleInfo(const SiCustomModuleInfo&) = delete;
    SiCustomModuleInfo& operator=(const SiCustomModuleInfo&) = delete;

    void SetModuleID(const String& rID);
    void SetModuleName(const String& rName);
    const String& GetModuleID() const;
    const String& GetModuleName() const;
    bool IsSelected() const;
    void SelectModule();
    void DeselectModule();

private:
    SiCustomModuleInfo_Impl* pImpl;
};

#endif
