// SPDX-License-Identifier: Apache-2.0
#include "host/si_custom_environment.h"

// The fields in the order the host's record has them; destroyed in reverse.
struct SiCustomEnvironment_Impl {
    String aStartPath;
    String aSourcePath;
    String aDestPath;
    String aInstalledPath;
    String aResponseFileName;
    bool bResponseFileMode = false;
    bool bFirstInstallation = false;
    bool bInstallation = false;
    bool bPre = false;
    // Borrowed: deleting this record leaves the object it points to alone. Null until SetEnvPtr is
    // called.
    SiEnvironment* pBigEnv = nullptr;
};

SiCustomEnvironment::SiCustomEnvironment() : pImpl(new SiCustomEnvironment_Impl) {}
SiCustomEnvironment::~SiCustomEnvironment() {
    delete pImpl;
}

bool SiCustomEnvironment::IsResponseFileMode() const {
    return pImpl->bResponseFileMode;
}
// Returned by value, unlike the paths below, so the result outlives a later set or the descriptor
// itself.
String SiCustomEnvironment::GetResponseFileName() const {
    return pImpl->aResponseFileName;
}
bool SiCustomEnvironment::IsPre() const {
    return pImpl->bPre;
}
// The complement of IsPre, not a flag of its own: true until SetPreFlag(true).
bool SiCustomEnvironment::IsPost() const {
    return !pImpl->bPre;
}
bool SiCustomEnvironment::IsInstallation() const {
    return pImpl->bInstallation;
}
bool SiCustomEnvironment::IsDeinstallation() const {
    return !pImpl->bInstallation;
}
bool SiCustomEnvironment::IsFirstInstallation() const {
    return pImpl->bFirstInstallation;
}
const String& SiCustomEnvironment::GetStartPath() const {
    return pImpl->aStartPath;
}
const String& SiCustomEnvironment::GetSourcePath() const {
    return pImpl->aSourcePath;
}
const String& SiCustomEnvironment::GetDestPath() const {
    return pImpl->aDestPath;
}
const String& SiCustomEnvironment::GetInstalledPath() const {
    return pImpl->aInstalledPath;
}
SiEnvironment* SiCustomEnvironment::GetBigEnv() const {
    return pImpl->pBigEnv;
}

void SiCustomEnvironment::SetPreFlag(bool bPre) {
    pImpl->bPre = bPre;
}
// Decides IsDeinstallation too: passing false makes that query true.
void SiCustomEnvironment::SetInstallContext(bool b) {
    pImpl->bInstallation = b;
}
void SiCustomEnvironment::SetFirstInstallation(bool b) {
    pImpl->bFirstInstallation = b;
}
void SiCustomEnvironment::SetStartPath(const String& r) {
    pImpl->aStartPath = r;
}
void SiCustomEnvironment::SetSourcePath(const String& r) {
    pImpl->aSourcePath = r;
}
void SiCustomEnvironment::SetDestPath(const String& r) {
    pImpl->aDestPath = r;
}
void SiCustomEnvironment::SetInstalledPath(const String& r) {
    pImpl->aInstalledPath = r;
}
void SiCustomEnvironment::SetResponse(bool b) {
    pImpl->bResponseFileMode = b;
}
void SiCustomEnvironment::SetResponseFileName(const String& r) {
    pImpl->aResponseFileName = r;
}
void SiCustomEnvironment::SetEnvPtr(SiEnvironment* pEnv) {
    pImpl->pBigEnv = pEnv;
}
