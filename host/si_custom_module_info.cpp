// SPDX-License-Identifier: Apache-2.0
#include "host/si_custom_module_info.h"

struct SiCustomModuleInfo_Impl {
    String aModuleID;
    String aModuleName;
    bool bSelected = false;
};

SiCustomModuleInfo::SiCustomModuleInfo() : pImpl(new SiCustomModuleInfo_Impl) {}
SiCustomModuleInfo::~SiCustomModuleInfo() {
    delete pImpl;
}

void SiCustomModuleInfo::SetModuleID(const String& r) {
    pImpl->aModuleID = r;
}
void SiCustomModuleInfo::SetModuleName(const String& r) {
    pImpl->aModuleName = r;
}
const String& SiCustomModuleInfo::GetModuleID() const {
    return pImpl->aModuleID;
}
const String& SiCustomModuleInfo::GetModuleName() const {
    return pImpl->aModuleName;
}
bool SiCustomModuleInfo::IsSelected() const {
    return pImpl->bSelected;
}
// Sets the flag rather than toggling it, so a repeated call leaves the module selected.
void SiCustomModuleInfo::SelectModule() {
    pImpl->bSelected = true;
}
void SiCustomModuleInfo::DeselectModule() {
    pImpl->bSelected = false;
}
