// SPDX-License-Identifier: Apache-2.0
// Where and as whom the runtime's writers put a new file or directory into
// place, under the run's policy (see run_policy.h). Internal to the runtime
// library.
#ifndef TAM_PLATFORM_RUN_PLACEMENT_H
#define TAM_PLATFORM_RUN_PLACEMENT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/run/run_state.h"

namespace tam_platform {

// rPath made absolute against the working directory and normalised; empty
// when the working directory cannot be told.
std::string Absolute(const std::string& rPath);

// Whether the policy guards rPath: a privileged run, and rPath (made
// absolute) lies in the target installation or is its root.
bool IsGuardedTarget(std::string_view aPath);

// A descriptor of the directory rDir to create files in, opened from the
// target root without following any link below it when IsGuardedTarget;
// -1 with errno set (ELOOP for a link) otherwise. The caller closes it.
int OpenGuardedDir(const std::string& rDir);

// The owner a new entry at rPath is to get: true and the target owner for a
// guarded path of a process that holds the privilege; false when it stays
// the process's (a run the host handed on is the target owner's already).
bool OwnerForNew(std::string_view aPath, uid_t& rUid, gid_t& rGid);

// Whether a copy's source, opened as nFd, may be read under the policy:
// always without privilege; with it, only when the file lies inside the
// source installation.
bool IsReadableSource(int nFd);
// The same for a directory nDirFd: whether it is the source installation
// or lies in it, as its opened path now says.
bool IsSourceDir(int nDirFd);
// A file to read, opened for reading (without blocking, no controlling
// terminal, closed on exec) as the run's policy allows; -1 with errno set
// otherwise. Without privilege, as the system resolves rPath. In a
// privileged run, a path in the target is opened from the target root with
// no link on the way or at its end (ELOOP), and a path in the source only
// when what it leads to lies inside the source installation (EACCES for a
// link that leads out); what is no regular file there is not opened at all
// (EINVAL), so that no device is opened with the run's rights. Other paths
// (the host's own files) as the system resolves them. The caller closes it.
int OpenToRead(const std::string& rPath);

// Creates the directory rDir and every missing ancestor, top down, each new
// one told to the listener (OnDirectoryCreated), the one that could not be
// made too (OnDirectoryNotCreated); 0 when rDir is a directory afterwards,
// else the errno. Guarded paths are made without following links and get
// the target owner. Refused quietly (ECANCELED) after a stop request.
uint32_t MakeDirs(const std::string& rDir);

// A short name for a temporary entry beside a target, rPrefix and six
// random letters; the caller tries again when it is taken.
std::string TempName(std::string_view aPrefix);

// rDir's text with rName appended, for the listener.
std::string Beside(const std::string& rDir, const std::string& rName);

}  // namespace tam_platform

#endif
