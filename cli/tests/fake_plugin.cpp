// SPDX-License-Identifier: Apache-2.0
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
// and, told to the runtime's listener as the runtime would tell it:
//   "fail-copy"    also a copy of <source>/fake/payload to <target>/fake/denied
//                  that fails with EACCES
//   "skip"         also a file skipped: <source>/fake/none, no source file
//   "big"          the calculation also counts a file of 5 GiB + 3 bytes
//   "huge"         the calculation also counts a file of 1 PiB
//   "stray-write"  also writes <target>/stray itself, past the runtime, as
//                  a fault would: nothing tells of it, no what-if stops it
//   "many"         instead of the above: each file of <source>/fake/many/ is
//                  placed as the runtime places a copy (intent, named
//                  temporary, rename, report) into <target>/fake/many/,
//                  and once a stop is requested no further file is
// Built with TAMMIG_FAKE_WITHOUT_EXECUTECALC it lacks that entry point.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/entry_points.h"
#include "host/si_custom_environment.h"
#include "host/si_environment.h"
#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/dir_entry.h"
#include "platform/file_copier.h"
#include "platform/file_stat.h"
#include "platform/stop_request.h"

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

std::vector<std::string> ManyFiles(const std::string& rDir) {
    std::vector<std::string> aNames;
    if (DIR* pDir = opendir(rDir.c_str())) {
        while (dirent* pEntry = readdir(pDir))
            if (pEntry->d_name[0] != '.') aNames.push_back(pEntry->d_name);
        closedir(pDir);
    }
    std::sort(aNames.begin(), aNames.end());
    return aNames;
}

std::string ReadAll(const std::string& rPath) {
    std::string aText;
    int fd = open(rPath.c_str(), O_RDONLY);
    if (fd < 0) return aText;
    char aBuf[4096];
    for (ssize_t n; (n = read(fd, aBuf, sizeof aBuf)) > 0;) aText.append(aBuf, size_t(n));
    close(fd);
    return aText;
}

// Each file as the runtime places a copy: the intent with the temporary's
// name, the content under that name, the rename, the report.
void PlaceMany(const std::string& rSource, const std::string& rTarget) {
    ChangeListener* pListener = GetChangeListener();
    const std::string aFrom = rSource + "/fake/many", aTo = rTarget + "/fake/many";
    if (IsStopRequested()) return;
    if (mkdir((rTarget + "/fake").c_str(), 0755) == 0 && pListener)
        pListener->OnDirectoryCreated(rTarget + "/fake");
    if (mkdir(aTo.c_str(), 0755) == 0 && pListener) pListener->OnDirectoryCreated(aTo);
    for (const std::string& rName : ManyFiles(aFrom)) {
        if (IsStopRequested()) return;
        const std::string aSource = aFrom + "/" + rName, aPath = aTo + "/" + rName;
        const std::string aTemp = aTo + "/.tmp-" + rName;
        const std::string aText = ReadAll(aSource);
        struct stat aOld {};
        const bool bReplaced = lstat(aPath.c_str(), &aOld) == 0;
        std::string aKept;
        if (bReplaced && pListener) aKept = pListener->OnFileReplacing(aPath);
        if (pListener) pListener->OnFilePlacing(aPath, aTemp);
        int fd = open(aTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) continue;
        if (write(fd, aText.data(), aText.size()) != ssize_t(aText.size())) {
            close(fd);
            continue;
        }
        close(fd);
        if (rename(aTemp.c_str(), aPath.c_str()) != 0) continue;
        if (pListener) pListener->OnFileCopied(aSource, aPath, aText.size(), bReplaced, aKept);
    }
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
    uint32_t nBytes = FileStat(Payload(pEnv->aSourceInstallDir)).GetSize();
    if (ChangeListener* pListener = GetChangeListener()) {
        const std::string aSource = pEnv->aSourceInstallDir.ToStd();
        pListener->OnFileCounted(aSource + "/fake/payload", nBytes);
        if (Mode() == "big") {
            const uint64_t nBig = (uint64_t(5) << 30) + 3;
            pListener->OnFileCounted(aSource + "/fake/big", nBig);
            nBytes += uint32_t(nBig);  // wraps, as the plug-in's sums do
        }
        if (Mode() == "huge") pListener->OnFileCounted(aSource + "/fake/huge", uint64_t(1) << 50);
        if (Mode() == "many")
            for (const std::string& rName : ManyFiles(aSource + "/fake/many")) {
                struct stat aStat {};
                stat((aSource + "/fake/many/" + rName).c_str(), &aStat);
                pListener->OnFileCounted(aSource + "/fake/many/" + rName, uint64_t(aStat.st_size));
                nBytes += uint32_t(aStat.st_size);
            }
    }
    return nBytes;
}
#endif

TAM_PLUGIN_API uint32_t Execute() {
    SiEnvironment* pEnv = Env();
    if (!pEnv || !bAlive) return 0;
    const std::string aSourceDir = pEnv->aSourceInstallDir.ToStd();
    const std::string aTargetDir = pEnv->aTargetInstallDir.ToStd();
    if (Mode() == "many") {
        PlaceMany(aSourceDir, aTargetDir);
        return 0;
    }
    if (Mode() == "stray-write") {
        const int fd = open((aTargetDir + "/stray").c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) close(fd);
    }
    if (ChangeListener* pListener = GetChangeListener()) {
        if (Mode() == "fail-copy")
            pListener->OnFileNotCopied(aSourceDir + "/fake/payload", aTargetDir + "/fake/denied",
                                       FileStat(Payload(pEnv->aSourceInstallDir)).GetSize(),
                                       EACCES);
        if (Mode() == "skip")
            pListener->OnFileSkipped(aSourceDir + "/fake/none", aTargetDir + "/fake/none",
                                     "no source file");
    }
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
