// SPDX-License-Identifier: Apache-2.0
#include "framework/installation.h"

#include "host/si_environment.h"

// Derives every path afresh from the two directory names in the host's environment record and
// keeps no state of its own. The functions that build paths do not test for an empty name, so
// HasInstallations() has to be asked before them.
bool HasInstallations(const SiEnvironment& rEnv) {
    return !rEnv.aSourceInstallDir.IsEmpty() && !rEnv.aTargetInstallDir.IsEmpty();
}

DirEntry SourceInstallation(const SiEnvironment& rEnv) {
    return DirEntry(rEnv.aSourceInstallDir, FSYS_STYLE_HOST);
}

DirEntry TargetInstallation(const SiEnvironment& rEnv) {
    return DirEntry(rEnv.aTargetInstallDir, FSYS_STYLE_HOST);
}

DirEntry SourceProfile(const SiEnvironment& rEnv) {
    return SourceInstallation(rEnv) + DirEntry(String("tamlynerc"), FSYS_STYLE_HOST);
}

DirEntry TargetProfile(const SiEnvironment& rEnv) {
    DirEntry aProfile = TargetInstallation(rEnv);
    aProfile += DirEntry(String("user"), FSYS_STYLE_HOST);
    aProfile += DirEntry(String("tamlynerc"), FSYS_STYLE_HOST);
    return aProfile;
}

String FullPath(const DirEntry& rEntry) {
    // The cap of 0xFFF7 is 65527 characters, 8 below the largest uint16_t value.
    return rEntry.GetFull(FSYS_STYLE_HOST, false, MAX_PATH_CHARS);
}
