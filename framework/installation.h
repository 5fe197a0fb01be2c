// SPDX-License-Identifier: Apache-2.0
// Where the tasks find things: the two installations named by the host's
// environment record, and the profile file of each.
//
//   source profile  <source installation>/tamlynerc
//   target profile  <target installation>/user/tamlynerc
#ifndef TAM_FRAMEWORK_INSTALLATION_H
#define TAM_FRAMEWORK_INSTALLATION_H

#include "platform/dir_entry.h"
#include "platform/string.h"

struct SiEnvironment;

// The longest text of a path that the tasks hand on to a file or profile.
inline constexpr uint16_t MAX_PATH_CHARS = 0xFFF7;

// Whether the host named both installations. An empty name would make
// every path relative to the working directory, which belongs to neither,
// so without both a task does nothing.
bool HasInstallations(const SiEnvironment& rEnv);

DirEntry SourceInstallation(const SiEnvironment& rEnv);
DirEntry TargetInstallation(const SiEnvironment& rEnv);
DirEntry SourceProfile(const SiEnvironment& rEnv);
DirEntry TargetProfile(const SiEnvironment& rEnv);

// The full text of a path, without a trailing delimiter.
String FullPath(const DirEntry& rEntry);

#endif
