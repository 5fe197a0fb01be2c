// SPDX-License-Identifier: Apache-2.0
// SiCustomEnvironment: the setup run's descriptor that the host fills and
// hands to CustomMain. The plug-in only calls GetBigEnv; the rest is the
// host's. The SiEnvironment behind it stays the host's.
#ifndef TAM_HOST_SI_CUSTOM_ENVIRONMENT_H
#define TAM_HOST_SI_CUSTOM_ENVIRONMENT_H

#include "host/export.h"
#include "platform/string.h"

struct SiEnvironment;
struct SiCustomEnvironment_Impl;

class TAM_PLUGIN_API SiCustomEnvironment {
public:
    SiCustomEnvironment();
    ~SiCustomEnvironment();
    SiCustomEnvironment(const SiCustomEnvironment&) = delete;
    SiCustomEnvironment& operator=(const SiCustomEnvironment&) = delete;

    bool IsResponseFileMode() const;
    String GetResponseFileName() const;
    bool IsPre() const;
    bool IsPost() const;
    bool IsInstallation() const;
    bool IsDeinstallation() const;
    bool IsFirstInstallation() const;
    // References into the descriptor, valid until the field is next set.
    const String& GetStartPath() const;
    const String& GetSourcePath() const;
    const String& GetDestPath() const;
    const String& GetInstalledPath() const;
    SiEnvironment* GetBigEnv() const;

    void SetPreFlag(bool bPre);
    void SetInstallContext(bool bInstallation);
    void SetFirstInstallation(bool bFirst);
    void SetStartPath(const String& rPath);
    void SetSourcePath(const String& rPath);
    void SetDestPath(const String& rPath);
    void SetInstalledPath(const String& rPath);
    void SetResponse(bool bResponseFileMode);
    void SetResponseFileName(const String& rName);
    void SetEnvPtr(SiEnvironment* pEnv);

private:
    SiCustomEnvironment_Impl* pImpl;
};

#endif
