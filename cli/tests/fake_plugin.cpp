// A stand-in migration plug-in for tammig's tests: the same entry points
// and descriptor class as the real one, with a behaviour the tests choose
// through the environment variable TAMMIG_FAKE_PLUGIN:
//   "refuse-init"  CustomInit returns 0
//   "refuse-main"  CustomMain returns 0
//   otherwise      every version is supported; ExecuteCalc returns the size
//                  of <source>/fake/payload, and Execute copies it to
//                  <target>/fake/payload, writes the source profile's
//                  [INet] MailPassword and [User] User-Id into the target
//                  profile, and notes the code file's path in [Fake] CodeFile.
// Built with TAMMIG_FAKE_WITHOUT_EXECUTECALC it lacks that entry point.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/entry_points.h"
#include "host/si_custom_environment.h"
#include "host/si_environment.h"
#include "platform/config.h"
#include "platform/dir_entry.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"

namespace {

SiCustomEnvironment* pCustomEnv = nullptr;
PFN_GetCodeFileName pCodeFileName = nullptr;
bool bAlive = true;

std::string Mode() {
    const char* p = std::getenv("TAMMIG_FAKE_PLUGIN");
    return p ? p : "";
}

SiEnvironment* Env() {
    return pCustomEnv ? pCustomEnv->GetBigEnv() : nullptr;
}

DirEntry Payload(const String& rInstallation) {
    return DirEntry(rInstallation) + DirEntry(std::string_view("fake/payload"));
}

}  // namespace

extern "C" {

TAM_PLUGIN_API VersionInfo* GetVersionInfo() {
    auto* pInfo = static_cast<VersionInfo*>(::operator new(sizeof(VersionInfo)));
    std::memset(pInfo, 0, sizeof(VersionInfo));
    std::memcpy(pInfo->aTime, "01:02:03", 9);
    std::memcpy(pInfo->aDate, "Jan 02 2003", 12);
    std::memcpy(pInfo->aVersion, "100", 4);
    pInfo->cMinor = 'z';
    std::memcpy(pInfo->aBuildNumber, "42", 3);
    return pInfo;
}

TAM_PLUGIN_API int CustomInit(const MigSetupFnc* pSetupFnc, MigCustomFnc* pCustomFnc) {
    if (Mode() == "refuse-init" || !pSetupFnc || !pCustomFnc) return 0;
    pCodeFileName = pSetupFnc->pGetCodeFileName;
    return 1;
}

TAM_PLUGIN_API int SupportVersion(const String&) {
    return bAlive ? 1 : 0;
}

TAM_PLUGIN_API int CustomMain(SiCustomEnvironment* pEnv, void*) {
    if (Mode() == "refuse-main" || !bAlive) return 0;
    pCustomEnv = pEnv;
    return 1;
}

#ifndef TAMMIG_FAKE_WITHOUT_EXECUTECALC
TAM_PLUGIN_API uint32_t ExecuteCalc() {
    SiEnvironment* pEnv = Env();
    if (!pEnv || !bAlive) return 0;
    return FileStat(Payload(pEnv->aSourceInstallDir)).GetSize();
}
#endif

TAM_PLUGIN_API uint32_t Execute() {
    SiEnvironment* pEnv = Env();
    if (!pEnv || !bAlive) return 0;
    DirEntry aTarget = Payload(pEnv->aTargetInstallDir);
    aTarget.GetPath().MakeDir();
    FileCopier(Payload(pEnv->aSourceInstallDir), aTarget).Execute();

    Config aSource(String(pEnv->aSourceInstallDir.ToStd() + "/tamlynerc"));
    Config aProfile(String(pEnv->aTargetInstallDir.ToStd() + "/user/tamlynerc"));
    aSource.SetGroup("INet");
    aProfile.SetGroup("INet");
    aProfile.WriteKey("MailPassword", aSource.ReadKey("MailPassword"));
    aSource.SetGroup("User");
    aProfile.SetGroup("User");
    aProfile.WriteKey("User-Id", aSource.ReadKey("User-Id"));
    aProfile.SetGroup("Fake");
    aProfile.WriteKey("CodeFile", pCodeFileName ? pCodeFileName(nullptr) : String("none"));
    return 0;
}

TAM_PLUGIN_API void Kill() {
    bAlive = false;
}
}
